// The PING payload: a timestamped request, or the response that echoes it.
#pragma once

#include "comm/packet/payload.h"

#include <memory>
#include <vector>

namespace zarvo {

class PayloadPing : public Payload
{
public:
    // A request stamped with the current time.
    PayloadPing(uint16_t first, uint16_t second);
    // A response carrying the request's timestamp.
    PayloadPing(uint16_t first, uint16_t second, uint64_t timestamp);
    // Reads the body of a payload whose head announced length bytes.
    PayloadPing(const IBuffer& body, uint16_t length);

    static std::shared_ptr<PayloadPing> createPingRequest(uint16_t first, uint16_t second);
    static std::shared_ptr<PayloadPing> createPingResponse(
        const std::shared_ptr<PayloadPing>& request);

    bool encode(OBuffer& out) const override;
    // Prints nothing: a PING shows only in the decoder's own line.
    std::ostream& print(std::ostream& os) const override;

    uint16_t firstNumber() const { return first_; }
    uint16_t secondNumber() const { return second_; }
    bool isResponse() const { return (pingFlags_ & responseFlag) != 0; }
    // Nanoseconds since 1970-01-01 00:00:00 UTC, in whole microseconds.
    uint64_t timestamp() const { return timestamp_; }
    const std::vector<uint8_t>& trailingData() const { return trailing_; }

    // The head and the fixed fields before the trailing data.
    static constexpr size_t fixedLength = headLength + 13;

private:
    static constexpr uint8_t responseFlag = 0x01;

    static uint64_t now();

    uint16_t first_ = 0;
    uint16_t second_ = 0;
    uint8_t pingFlags_ = 0;
    uint64_t timestamp_ = 0;
    std::vector<uint8_t> trailing_;
};

} // namespace zarvo
