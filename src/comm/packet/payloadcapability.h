// The CAPABILITY payload: carries one peer capability set.
#pragma once

#include "comm/packet/payload.h"
#include "comm/packet/peercapability.h"

namespace zarvo {

class PayloadCapability : public Payload
{
public:
    // An empty set, ready to send.
    PayloadCapability();
    // Reads the body; a body of the first nine bytes alone is a set without codes.
    explicit PayloadCapability(const IBuffer& body);

    // Carries a copy of the whole set.
    void setCapability(const PeerCapability& capabilities);

    bool encode(OBuffer& out) const override;
    bool getCapabilities(PeerCapability& capabilities) const override;
    std::ostream& print(std::ostream& os) const override;

private:
    static size_t lengthFor(const PeerCapability& capabilities);

    PeerCapability capabilities_;
};

} // namespace zarvo
