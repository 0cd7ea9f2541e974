// Fuzz target: a STUN answer as the NAT analysis receives it. A datagram
// decodes when it holds a whole header; its attributes then lie back to back
// inside it, and encoding the message again gives the datagram's own bytes
// (padding zeroed, the length field recomputed, a last padding cut short by
// the datagram's end written whole), which decode to the same message. The
// address getters agree with the address layout. Any broken promise aborts.
#include "util/stun/stun_message.h"
#include "fuzz_check.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using zarvo::stun::StunAttribute;
using zarvo::stun::StunMessage;
typedef std::vector<uint8_t> Bytes;

constexpr size_t attributeHeadLength = 4;
constexpr uint8_t familyIpv4 = 1;
constexpr uint8_t familyIpv6 = 2;
// Reserved byte, family, port; then the address.
constexpr size_t addressAt = 4;

using zarvo_fuzz::check;

size_t padded(size_t length) { return (length + 3) & ~size_t(3); }

uint16_t u16At(const Bytes& bytes, size_t at) { return uint16_t(bytes[at] << 8 | bytes[at + 1]); }

bool sameMessage(const StunMessage& a, const StunMessage& b)
{
    if (a.type_ != b.type_ || a.magicCookie_ != b.magicCookie_ || !(a.transactionId_ == b.transactionId_) ||
        a.attributes_.size() != b.attributes_.size())
        return false;
    for (size_t i = 0; i < a.attributes_.size(); ++i)
        if (a.attributes_[i].type_ != b.attributes_[i].type_ || a.attributes_[i].value_ != b.attributes_[i].value_)
            return false;
    return true;
}

// Each attribute's head and value sit at their place in the datagram, and its
// padding stays inside it or is cut by the datagram's end.
void checkLayout(const StunMessage& message, const Bytes& input, const Bytes& encoded)
{
    check(u16At(encoded, 0) == u16At(input, 0));
    check(u16At(encoded, 2) == encoded.size() - StunMessage::headerSize);
    for (size_t i = 4; i < StunMessage::headerSize; ++i)
        check(encoded[i] == input[i]);
    size_t at = StunMessage::headerSize;
    for (const StunAttribute& attribute : message.attributes_) {
        const size_t valueEnd = at + attributeHeadLength + attribute.value_.size();
        check(valueEnd <= input.size());
        for (size_t i = at; i < valueEnd; ++i)
            check(encoded[i] == input[i]);
        at += attributeHeadLength + padded(attribute.value_.size());
        for (size_t i = valueEnd; i < at; ++i)
            check(encoded[i] == 0);
    }
    check(at == encoded.size());
    check(encoded.size() <= padded(input.size()));
}

// The family byte and the value's length alone decide whether an address is
// read; the port and an IPv4 address are XOR-ed with the cookie's bytes.
void checkAddressGetters(const StunMessage& message, const StunAttribute& attribute)
{
    const Bytes& value = attribute.value_;
    const auto plain = zarvo::stun::StunAttributeAddress::parse(attribute);
    const auto xored = zarvo::stun::StunAttributeXorAddress::parse(attribute, message);
    const bool ipv4 = value.size() >= addressAt + 4 && value[1] == familyIpv4;
    const bool ipv6 = value.size() >= addressAt + 16 && value[1] == familyIpv6;
    check(bool(plain) == (ipv4 || ipv6));
    check(bool(xored) == bool(plain));
    if (!plain)
        return;
    check(plain->address().is_v4() == ipv4 && xored->address().is_v4() == ipv4);
    check(plain->port() == u16At(value, 2));
    check((plain->port() ^ xored->port()) == uint16_t(message.magicCookie_ >> 16));
    if (ipv4)
        check((plain->address().to_v4().to_uint() ^ xored->address().to_v4().to_uint()) == message.magicCookie_);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Bytes input(data, data + size);
    StunMessage message;
    const bool decoded = message.decode(input);
    check(decoded == (size >= StunMessage::headerSize));
    if (!decoded)
        return 0;
    const Bytes encoded = message.encode();
    checkLayout(message, input, encoded);

    StunMessage again;
    check(again.decode(encoded));
    check(sameMessage(message, again));

    for (const StunAttribute& attribute : message.attributes_) {
        const auto first = message.findAttribute(attribute.type_);
        check(first && first->type_ == attribute.type_);
        checkAddressGetters(message, attribute);
    }
    return 0;
}
