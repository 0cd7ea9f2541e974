// The TIME payload: a time type and a time in seconds since the epoch.
#pragma once

#include "comm/packet/payload.h"

namespace zarvo {

class PayloadTime : public Payload
{
public:
    // Time type 0 and the current time.
    PayloadTime();
    explicit PayloadTime(const IBuffer& body);

    // Stamps the payload with the time of the encoding.
    bool encode(OBuffer& out) const override;
    bool getTimeType(int& type) const override;
    // Only time type 0 carries seconds.
    bool getTime(int64_t& seconds) const override;
    std::ostream& print(std::ostream& os) const override;

private:
    static uint32_t now();

    uint8_t timeType_ = 0;
    // The encoder stamps it although encoding does not change the payload otherwise.
    mutable uint32_t seconds_ = 0;
};

} // namespace zarvo
