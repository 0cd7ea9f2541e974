// The STUN wire format as the NAT analysis uses it: a message with its
// attributes, the Binding Request it sends, and the parsers of the address
// attributes of an answer. Decoding never reads past the given bytes.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/optional.hpp>

#include <array>
#include <cstdint>
#include <vector>

namespace zarvo {

class IBuffer;
class OBuffer;

namespace stun {

using UdpEndpoint = boost::asio::ip::udp::endpoint;

struct TransactionId
{
    static constexpr size_t size = 12;

    // Fills the bytes from the crypto library's random generator.
    void init();
    bool operator<(const TransactionId& other) const { return bytes < other.bytes; }
    bool operator==(const TransactionId& other) const { return bytes == other.bytes; }

    std::array<uint8_t, size> bytes{};
};

struct StunAttribute
{
    uint16_t type_ = 0;
    std::vector<uint8_t> value_; // unpadded

    bool encode(OBuffer& out) const;
    bool decode(const IBuffer& in);
};

class StunMessage
{
public:
    static constexpr uint32_t magicCookie = 0x2112A442;
    static constexpr size_t headerSize = 20;
    static constexpr uint16_t bindingRequest = 0x0001;
    static constexpr uint16_t bindingSuccessResponse = 0x0101;

    StunMessage();

    std::vector<uint8_t> encode() const;
    // False only for fewer bytes than a header; a truncated attribute ends
    // decoding and keeps the attributes before it.
    bool decode(std::vector<uint8_t> bytes);
    boost::optional<StunAttribute> findAttribute(uint16_t type) const;

    uint32_t magicCookie_ = magicCookie;
    TransactionId transactionId_;
    uint16_t type_ = 0;
    std::vector<StunAttribute> attributes_;
};

// Attribute types in use.
enum : uint16_t {
    attributeMappedAddress = 0x0001,
    attributeChangeRequest = 0x0003,
    attributeChangedAddress = 0x0005,
    attributeXorMappedAddress = 0x0020,
    attributeOtherAddress = 0x802C,
};

struct StunMessageBindingRequest
{
    static StunMessage create(bool changePort, bool changeIp);
};

struct StunAttributeChangeRequest
{
    static StunAttribute create(bool changePort, bool changeIp);
};

struct StunAttributeAddress
{
    static boost::optional<UdpEndpoint> parse(StunAttribute attribute);
};

// XOR-ed with the cookie and transaction id of the message it came in.
struct StunAttributeXorAddress
{
    static boost::optional<UdpEndpoint> parse(StunAttribute attribute, const StunMessage& message);
};

} // namespace stun
} // namespace zarvo
