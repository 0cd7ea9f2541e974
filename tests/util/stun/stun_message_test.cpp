// STUN codec: known answers for requests and address attributes, and decoding
// of hostile bytes (truncated, oversized, random) without reading out of bounds.
#include "util/stun/stun_message.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace zarvo::stun;
using Bytes = std::vector<uint8_t>;
using boost::asio::ip::make_address;

// Builds the 20-byte STUN header by hand, independently of the encoder: type and length in network
// byte order, the fixed magic cookie 0x2112A442, then the 12-byte transaction id. The length is
// whatever the caller passes and is not checked against the body, which lets tests announce a
// wrong one.
Bytes header(uint16_t type, uint16_t length, const TransactionId& id)
{
    Bytes bytes = {uint8_t(type >> 8), uint8_t(type), uint8_t(length >> 8), uint8_t(length),
                   0x21, 0x12, 0xA4, 0x42};
    bytes.insert(bytes.end(), id.bytes.begin(), id.bytes.end());
    return bytes;
}

void append(Bytes& to, const Bytes& bytes)
{
    to.insert(to.end(), bytes.begin(), bytes.end());
}

// The body is one attribute of type 3 with a four-byte value, so the header length is 4 + 4 = 8.
// Changing the port sets 2 and changing the address sets 4 in the last byte; both together give 6.
TEST(StunMessageTest, BindingRequestEncodesItsChangeFlags)
{
    struct Row { bool changePort; bool changeIp; uint8_t value; };
    for (const Row& row : {Row{false, false, 0}, Row{true, false, 2}, Row{false, true, 4},
                           Row{true, true, 6}}) {
        const StunMessage request = StunMessageBindingRequest::create(row.changePort, row.changeIp);
        // The id is new for each request, so the expected bytes have to borrow it from the request
        // itself.
        Bytes expected = header(0x0001, 8, request.transactionId_);
        append(expected, {0x00, 0x03, 0x00, 0x04, 0, 0, 0, row.value});
        EXPECT_EQ(request.encode(), expected) << "flags " << int(row.value);
    }
}

TEST(StunMessageTest, RequestsHaveFreshIdsAndAnEmptyMessageIsAHeader)
{
    EXPECT_FALSE(StunMessageBindingRequest::create(false, false).transactionId_ ==
                 StunMessageBindingRequest::create(false, false).transactionId_);
    StunMessage empty;
    EXPECT_EQ(empty.type_, 0);
    // The header length counts only the attributes, so without any it is 0 and not 20.
    EXPECT_EQ(empty.encode(), header(0, 0, empty.transactionId_));
}

TEST(StunMessageTest, FiveByteAttributeIsPaddedAndDecodesBack)
{
    StunMessage message;
    message.attributes_.push_back(StunAttribute{0x1234, {1, 2, 3, 4, 5}});
    const Bytes bytes = message.encode();
    // Five value bytes are padded to eight, which with the four-byte attribute header makes 12.
    // The attribute's own length field stays 5, and that is how decoding knows to drop the three
    // padding bytes.
    Bytes expected = header(0, 12, message.transactionId_);
    append(expected, {0x12, 0x34, 0x00, 0x05, 1, 2, 3, 4, 5, 0, 0, 0});
    EXPECT_EQ(bytes, expected);

    StunMessage decoded;
    ASSERT_TRUE(decoded.decode(bytes));
    ASSERT_EQ(decoded.attributes_.size(), 1u);
    EXPECT_EQ(decoded.attributes_[0].value_, (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(decoded.transactionId_, message.transactionId_);
}

TEST(StunMessageTest, DecodeKeepsAttributesBeforeATruncatedOneAndReadsTrailingZeros)
{
    TransactionId id;
    // The header announces length 0 although attributes follow. They are decoded all the same: the
    // walk goes by the bytes that are there, not by the announced length.
    Bytes bytes = header(0x0101, 0, id);
    append(bytes, {0x00, 0x01, 0x00, 0x01, 7, 0, 0, 0});      // one byte, padded
    append(bytes, {0, 0, 0, 0, 0, 0, 0, 0});                  // two type-0 attributes
    StunMessage trailing;
    ASSERT_TRUE(trailing.decode(bytes));
    // One real attribute plus two: every four zero bytes read as type 0 with length 0, so the
    // eight trailing zeros make two empty attributes.
    ASSERT_EQ(trailing.attributes_.size(), 3u);
    EXPECT_EQ(trailing.attributes_[1].type_, 0);
    EXPECT_TRUE(trailing.attributes_[2].value_.empty());

    append(bytes, {0x00, 0x20, 0xFF, 0xFF, 1, 2});            // runs past the end
    StunMessage truncated;
    // An attribute claiming 65535 bytes with only two left ends the walk but does not fail the
    // decode. The three attributes before it are kept, and the broken one is not added.
    ASSERT_TRUE(truncated.decode(bytes));
    EXPECT_EQ(truncated.attributes_.size(), 3u);
    EXPECT_EQ(truncated.type_, 0x0101);
}

TEST(StunMessageTest, ShortDatagramsDoNotDecode)
{
    // Covers every size below a full header, the empty datagram included.
    for (size_t size = 0; size < StunMessage::headerSize; ++size) {
        StunMessage message;
        EXPECT_FALSE(message.decode(Bytes(size, 0xAB))) << size << " bytes";
    }
}

TEST(StunMessageTest, FirstOfTwoMappedAddressesIsFound)
{
    StunMessage message;
    message.attributes_.push_back(StunAttribute{attributeMappedAddress, {0, 1, 0, 1, 1, 1, 1, 1}});
    message.attributes_.push_back(StunAttribute{attributeMappedAddress, {0, 1, 0, 2, 2, 2, 2, 2}});
    // Byte 3 is the low byte of the port, 1 in the first attribute and 2 in the second, so it
    // tells which one was found. A type that does not occur gives an empty result.
    EXPECT_EQ(message.findAttribute(attributeMappedAddress)->value_[3], 1);
    EXPECT_FALSE(message.findAttribute(attributeChangedAddress));
}

TEST(StunMessageTest, AddressAttributes)
{
    StunMessage message; // standard cookie
    // A null expected text means that parsing must refuse the value.
    struct Row { const char* name; Bytes value; bool xored; const char* expected; };
    // A value is one ignored byte, the family (1 for IPv4, 2 for IPv6), the port and the address.
    // 0x1F90 is 8080. In the XOR rows the port is combined with the first two cookie bytes, 0x3E82
    // ^ 0x2112 = 0x1F90, and the address with all four: E1 BA A5 40 ^ 21 12 A4 42 = C0 A8 01 02,
    // which is 192.168.1.2.
    const Row rows[] = {
        {"plain ipv4", {0, 1, 0x1F, 0x90, 0xC0, 0xA8, 1, 2}, false, "192.168.1.2:8080"},
        {"trailing bytes ignored", {9, 1, 0x1F, 0x90, 0xC0, 0xA8, 1, 2, 5, 5}, false, "192.168.1.2:8080"},
        {"family 3", {0, 3, 0x1F, 0x90, 0xC0, 0xA8, 1, 2}, false, nullptr},
        {"short ipv4", {0, 1, 0x1F, 0x90, 0xC0, 0xA8, 1}, false, nullptr},
        {"short header", {0, 1, 0x1F}, false, nullptr},
        {"short ipv6", {0, 2, 0x1F, 0x90, 1, 2, 3, 4}, false, nullptr},
        {"plain ipv6", {0, 2, 0, 80, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false,
         "[2001:db8::1]:80"},
        {"xor ipv4", {0, 1, 0x3E, 0x82, 0xE1, 0xBA, 0xA5, 0x40}, true, "192.168.1.2:8080"},
        {"xor family 3", {0, 3, 0x3E, 0x82, 0xE1, 0xBA, 0xA5, 0x40}, true, nullptr},
    };
    for (const Row& row : rows) {
        const StunAttribute attribute{attributeMappedAddress, row.value};
        // Both parsers get an attribute of the plain mapped type, so it is the parser called, not
        // the attribute's type, that decides whether the XOR is undone.
        const auto parsed = row.xored ? StunAttributeXorAddress::parse(attribute, message)
                                      : StunAttributeAddress::parse(attribute);
        if (!row.expected) {
            EXPECT_FALSE(parsed) << row.name;
            continue;
        }
        ASSERT_TRUE(parsed) << row.name;
        std::ostringstream text;
        text << *parsed;
        EXPECT_EQ(text.str(), row.expected) << row.name;
    }
}

TEST(StunMessageTest, XorIpv6DependsOnTheTransactionId)
{
    const StunAttribute attribute{attributeXorMappedAddress,
                                  {0, 2, 0x3E, 0x82, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
    StunMessage first;
    StunMessage second;
    // Flips the last id byte, so the two keys would differ even if both messages had started with
    // the same id.
    second.transactionId_.bytes[11] ^= 0xFF;
    const auto a = StunAttributeXorAddress::parse(attribute, first);
    const auto b = StunAttributeXorAddress::parse(attribute, second);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->address().is_v6());
    EXPECT_NE(a->address(), b->address());
    // The port is XORed with the cookie alone, so it does not depend on the id.
    EXPECT_EQ(a->port(), 8080);
    // Undoing the XOR with the same key gives the original bytes.
    const auto bytes = a->address().to_v6().to_bytes();
    // The 16-byte key is the four cookie bytes followed by the twelve id bytes. Address byte 0
    // therefore meets 0x21, and byte 15 meets the last id byte.
    EXPECT_EQ(bytes[0], 1 ^ 0x21);
    EXPECT_EQ(bytes[15], 16 ^ first.transactionId_.bytes[11]);
}

// Hostile datagrams: every prefix of a real answer, a huge attribute length,
// oversized and random datagrams. Under ASan any out-of-bounds read fails.
TEST(StunMessageTest, HostileBytesNeverReadOutOfBounds)
{
    StunMessage answer;
    answer.type_ = StunMessage::bindingSuccessResponse;
    answer.attributes_.push_back(StunAttribute{attributeMappedAddress, {0, 1, 0x1F, 0x90, 1, 2, 3, 4}});
    // Claims IPv6 but carries only two address bytes. It is well formed for decode, so the length
    // check has to happen in the parsers.
    answer.attributes_.push_back(StunAttribute{attributeXorMappedAddress, {0, 2, 0x3E, 0x82, 1, 2}});
    const Bytes full = answer.encode();
    for (size_t size = 0; size <= full.size(); ++size) {
        StunMessage message;
        // Copies each prefix into a vector of exactly that size, so a read past it leaves the
        // allocation, where ASan sees it. The full answer is 20 + 12 + 12 = 44 bytes.
        const bool decoded = message.decode(Bytes(full.begin(), full.begin() + long(size)));
        EXPECT_EQ(decoded, size >= StunMessage::headerSize);
        for (const StunAttribute& attribute : message.attributes_) {
            // The results are dropped on purpose: here only the reads matter, not what they yield.
            StunAttributeAddress::parse(attribute);
            StunAttributeXorAddress::parse(attribute, message);
        }
    }
    // Both the header and the attribute announce 65535 bytes while four follow. Decoding succeeds
    // on the header but must yield no attribute.
    Bytes huge = header(0x0101, 0xFFFF, answer.transactionId_);
    append(huge, {0x00, 0x01, 0xFF, 0xFF, 0, 1, 0, 0});
    StunMessage hugeMessage;
    EXPECT_TRUE(hugeMessage.decode(huge));
    EXPECT_TRUE(hugeMessage.attributes_.empty());

    // A fixed seed gives the same datagrams in every run, so a failure can be repeated.
    std::mt19937 random(4242);
    for (int round = 0; round < 2000; ++round) {
        Bytes bytes(random() % 1600);
        // About a quarter of the bytes become 0xFF, which makes overlong attribute lengths far
        // more frequent than uniform bytes would. Sizes run from 0 to 1599, so some datagrams are
        // shorter than a header.
        for (uint8_t& byte : bytes)
            byte = uint8_t(random() % 4 == 0 ? 0xFF : random());
        StunMessage message;
        message.decode(bytes);
        for (const StunAttribute& attribute : message.attributes_) {
            StunAttributeAddress::parse(attribute);
            StunAttributeXorAddress::parse(attribute, message);
        }
    }
}

} // namespace
