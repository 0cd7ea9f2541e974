// The VERIFY payload: reserves room at the end of a packet for the keyed
// hash over the encoded packet, and carries it on receipt.
#pragma once

#include "comm/packet/payload.h"

#include <vector>

namespace zarvo {

class PayloadVerify : public Payload
{
public:
    // n zero bytes to be filled later; with n 0 it cannot be sent.
    explicit PayloadVerify(size_t n);
    // Every byte of the body is the value.
    explicit PayloadVerify(const IBuffer& body);

    // Writes the head only: the packet appends the value after encoding.
    bool encode(OBuffer& out) const override;
    bool getVerification(const uint8_t** bytes, size_t* n) const override;
    // Only a value of exactly the reserved size is taken.
    bool insertVerification(const uint8_t* bytes, size_t n) override;
    std::ostream& print(std::ostream& os) const override;

private:
    std::vector<uint8_t> value_;
};

} // namespace zarvo
