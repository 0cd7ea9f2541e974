/*
 * Turns messages into bytes and back, and extracts endpoints from address attributes. Encoding
 * sums the padded attribute sizes first, so that the buffer and the length field are known before
 * anything is written. Decoding reads the fixed header and then attributes until one is
 * incomplete. Plain and XOR-ed addresses share one parser and differ only in the key passed to it.
 */
#include "util/stun/stun_message.h"

#include "base/log.h"
#include "util/buffer.h"

#include <openssl/rand.h>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {
namespace stun {

namespace {

constexpr uint8_t familyIpv4 = 1;
constexpr uint8_t familyIpv6 = 2;
constexpr uint32_t changePortFlag = 0x02;
constexpr uint32_t changeIpFlag = 0x04;

size_t paddedLength(size_t length)
{
    // Rounds up to a multiple of 4: 5 becomes 8, while 8 stays 8.
    return (length + 3) & ~size_t(3);
}

// Zero bytes until the position counted from the writer's start is a multiple of 4.
bool writePadding(OBuffer& out)
{
    bool written = true;
    // A failed write ends the loop, which would otherwise never finish on a full buffer.
    while (written && out.used() % 4 != 0)
        written = out.write(uint8_t(0));
    return written;
}

void skipPadding(const IBuffer& in)
{
    uint8_t ignored = 0;
    // Running out of input also ends the loop, so a last attribute without its padding is
    // accepted.
    while (in.used() % 4 != 0 && in.read(ignored)) {
    }
}

using Key = std::array<uint8_t, 16>;

// The XOR key of an address: the cookie as stored, then the transaction id.
Key xorKey(const StunMessage& message)
{
    // The 4 cookie bytes and 12 id bytes fill the key exactly. An IPv4 address uses just the
    // cookie part, an IPv6 address all 16.
    Key key{};
    OBuffer writer(key.data(), key.size());
    writer.write(message.magicCookie_);
    writer.write(message.transactionId_.bytes.data(), message.transactionId_.bytes.size());
    return key;
}

// The address bytes XOR-ed with the key bytes at the same index.
template <typename Address>
boost::optional<UdpEndpoint> readAddress(const IBuffer& in, const Key& key, uint16_t port)
{
    typename Address::bytes_type bytes{};
    // A value too short for its family gives no endpoint; bytes beyond the address are ignored.
    if (!in.read(bytes.data(), bytes.size()))
        return boost::none;
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] ^= key[i];
    return UdpEndpoint(Address(bytes), port);
}

// An all-zero key reads a plain address.
boost::optional<UdpEndpoint> parseAddress(const std::vector<uint8_t>& value, const Key& key)
{
    IBuffer in(value);
    uint8_t reserved = 0;
    uint8_t family = 0;
    std::array<uint8_t, 2> port{};
    if (!in.read(reserved) || !in.read(family) || !in.read(port.data(), port.size()))
        return boost::none;
    // The port is XOR-ed with the first two key bytes: with 21 12 in hex there, stored bytes 2C 84
    // become 0D 96, port 3478.
    const uint16_t portNumber = uint16_t(((port[0] ^ key[0]) << 8) | (port[1] ^ key[1]));
    if (family == familyIpv4)
        return readAddress<boost::asio::ip::address_v4>(in, key, portNumber);
    if (family == familyIpv6)
        return readAddress<boost::asio::ip::address_v6>(in, key, portNumber);
    return boost::none;
}

} // namespace

void TransactionId::init()
{
    RAND_bytes(bytes.data(), int(bytes.size()));
}

bool StunAttribute::encode(OBuffer& out) const
{
    out.write(type_);
    // The length excludes the padding. The field has 16 bits, so a value must not exceed 65535
    // bytes.
    out.write(uint16_t(value_.size()));
    out.write(value_);
    return writePadding(out);
}

bool StunAttribute::decode(const IBuffer& in)
{
    uint16_t length = 0;
    // Stops at the first short read, possibly leaving the attribute partly filled; the caller
    // discards it.
    return in.read(type_) && in.read(length) && in.read(value_, length);
}

StunMessage::StunMessage()
{
    // Each new message gets a random id; decode() replaces it with the received one.
    transactionId_.init();
}

std::vector<uint8_t> StunMessage::encode() const
{
    // Counts 4 bytes of type and length plus the padded value, without the message header. A
    // request with one 4-byte attribute has length 8 and takes 28 bytes in all.
    size_t attributesLength = 0;
    for (const StunAttribute& attribute : attributes_)
        attributesLength += 4 + paddedLength(attribute.value_.size());
    OBufferOwner out(headerSize + attributesLength);
    out.write(type_);
    out.write(uint16_t(attributesLength));
    out.write(magicCookie_);
    out.write(transactionId_.bytes.data(), transactionId_.bytes.size());
    for (const StunAttribute& attribute : attributes_)
        attribute.encode(out);
    return out.toVector();
}

bool StunMessage::decode(std::vector<uint8_t> bytes)
{
    // With this check passed, the 2 + 2 + 4 + 12 header bytes are present and the reads below
    // cannot run short.
    if (bytes.size() < headerSize)
        return false;
    IBuffer in(bytes);
    uint16_t length = 0; // not checked: the attributes run to the end of the bytes
    in.read(type_);
    in.read(length);
    in.read(magicCookie_);
    in.read(transactionId_.bytes.data(), transactionId_.bytes.size());
    for (;;) {
        StunAttribute attribute;
        if (!attribute.decode(in))
            return true;
        // Appends to what is there, so decode into a message that has no attributes yet.
        attributes_.push_back(std::move(attribute));
        // Positions count from the message start; the 20-byte header is a multiple of 4, so this
        // also aligns each attribute.
        skipPadding(in);
    }
}

boost::optional<StunAttribute> StunMessage::findAttribute(uint16_t type) const
{
    // If a type occurs more than once, the first occurrence is returned, as a copy.
    for (const StunAttribute& attribute : attributes_)
        if (attribute.type_ == type)
            return attribute;
    return boost::none;
}

StunMessage StunMessageBindingRequest::create(bool changePort, bool changeIp)
{
    StunMessage message;
    message.type_ = StunMessage::bindingRequest;
    message.attributes_.push_back(StunAttributeChangeRequest::create(changePort, changeIp));
    return message;
}

StunAttribute StunAttributeChangeRequest::create(bool changePort, bool changeIp)
{
    // The flags combine: port alone gives 2, address alone 4, both 6. They all fit in the last of
    // the four value bytes.
    const uint32_t flags = (changePort ? changePortFlag : 0) | (changeIp ? changeIpFlag : 0);
    StunAttribute attribute;
    attribute.type_ = attributeChangeRequest;
    attribute.value_ = {0, 0, 0, uint8_t(flags)};
    return attribute;
}

boost::optional<UdpEndpoint> StunAttributeAddress::parse(StunAttribute attribute)
{
    return parseAddress(attribute.value_, Key{});
}

boost::optional<UdpEndpoint> StunAttributeXorAddress::parse(StunAttribute attribute,
                                                             const StunMessage& message)
{
    // The key must come from the message that carried the attribute, as its id is part of it.
    return parseAddress(attribute.value_, xorKey(message));
}

} // namespace stun
} // namespace zarvo
