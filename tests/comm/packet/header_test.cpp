// The packet header: wire decoding and encoding, built headers, fields,
// names, version checks and the printed line.
#include "comm/packet/header.h"

#include "base/configuration.h"
#include "support/configuration_test_dir.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace zarvo {
namespace {

// cp 7, sp 9, type, version 2, retrans, flags, sequence 5, total length.
std::vector<uint8_t> fixedPart(uint8_t type, uint8_t retrans, uint8_t flags, uint16_t total)
{
    // Multi-byte fields go high byte first, so a total of 26 ends up as 0, 26 in bytes 14 and 15.
    // The result is 16 bytes long whatever total says; callers append or resize to make that claim
    // true or false.
    return {0, 0, 0, 7, 0, 0, 0, 9, type, 2, retrans, flags, 0, 5, uint8_t(total >> 8),
            uint8_t(total)};
}

std::vector<uint8_t> encoded(const Header& header)
{
    // 64 bytes leave ample room, since the longest header in these tests takes 26: 16 fixed, 8 for
    // co and 2 for the tag. Only the bytes written come back, so callers can compare sizes.
    std::vector<uint8_t> storage(64);
    OBuffer out(storage.data(), storage.size());
    // EXPECT rather than ASSERT, because the fatal form can't be used in a function that returns a
    // value.
    EXPECT_TRUE(header.encode(out));
    return out.toVector();
}

std::string printed(const Header& header)
{
    std::ostringstream os;
    os << header;
    return os.str();
}

TEST(HeaderDecode, RefusesShortOrMismatchedInputWithReaderUnchanged)
{
    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // The total also says 15, so it agrees with the input and only the missing sixteenth byte can
    // cause the refusal.
    std::vector<uint8_t> fifteen = fixedPart(Header::U_CONNECT, 0, 0, 15);
    fifteen.pop_back();
    // 19 bytes arrive here and in the next case, once with a total of 20 and once with 18; both
    // directions of mismatch must be refused.
    std::vector<uint8_t> oneTooMany = fixedPart(Header::U_CONNECT, 0, 0, 20);
    oneTooMany.resize(19);
    std::vector<uint8_t> oneTooFew = fixedPart(Header::U_CONNECT, 0, 0, 18);
    oneTooFew.resize(19);
    // Flag 0x80 announces 8 bytes of co, but 23 - 16 leaves 7. The total matches the input, so
    // that check can't be what fails.
    std::vector<uint8_t> coCut = fixedPart(Header::CP_REQ_SP, 0, 0x80, 23);
    coCut.resize(23);
    // 0xC0 announces co and a tag, which need 16 + 8 + 2 = 26 bytes; one byte of the tag is
    // absent.
    std::vector<uint8_t> tagCut = fixedPart(Header::DATA, 0, 0xC0, 25);
    tagCut.resize(25);
    const Case cases[] = {{"15 bytes", fifteen},
                          {"total length one too many", oneTooMany},
                          {"total length one too few", oneTooFew},
                          {"co flag with 7 bytes left", coCut},
                          {"tag cut after co", tagCut}};
    for (const Case& c : cases) {
        IBuffer in(c.bytes);
        Header header;
        EXPECT_FALSE(header.decode(in)) << c.what;
        EXPECT_EQ(in.used(), 0u) << c.what;
    }
}

TEST(HeaderDecode, EveryTailCutFails)
{
    // With co and tag announced, the 10 bytes pushed below complete the header at exactly 26
    // bytes.
    std::vector<uint8_t> bytes = fixedPart(Header::DATA, 0, 0xC0, 26);
    for (int k = 0; k < 10; ++k)
        bytes.push_back(uint8_t(k + 1));
    // Stops at 25, because the full 26 bytes would decode.
    for (size_t n = 0; n < bytes.size(); ++n) {
        IBuffer in(bytes.data(), n);
        Header header;
        EXPECT_FALSE(header.decode(in)) << n;
        EXPECT_EQ(in.used(), 0u) << n;
    }
}

TEST(HeaderDecode, ReadsCoBeforeTagAndReencodesIdentically)
{
    // 0xF9 carries a retransmission count of 1 in its low bits below reserved ones. 0xC5 is 0x80
    // for co, 0x40 for the tag and 0x05 besides, and all of it has to survive the round trip.
    std::vector<uint8_t> bytes = fixedPart(Header::DATA, 0xF9, 0xC5, 26);
    const uint8_t tail[] = {1, 2, 3, 4, 5, 6, 7, 8, 0x01, 0x03};
    bytes.insert(bytes.end(), tail, tail + sizeof tail);
    IBuffer in(bytes);
    Header header;
    ASSERT_TRUE(header.decode(in));
    EXPECT_EQ(in.free(), 0u);
    EXPECT_EQ(header.nsi().cp, 7u);
    EXPECT_EQ(header.nsi().sp, 9u);
    EXPECT_EQ(header.nsi().co, 0x0102030405060708u);
    EXPECT_EQ(header.tag(), 0x0103);
    EXPECT_EQ(header.calculateHeaderLength(), 26u);
    EXPECT_EQ(header.getRetrans(), 1);
    EXPECT_EQ(encoded(header), bytes) << "reserved retrans bits and meaningless flags stay";
}

TEST(HeaderDecode, ExactPacketWithPayloadBytes)
{
    // A total of 20 covers the 16 header bytes and 4 payload bytes. Decoding consumes just the
    // header and leaves the payload in the reader.
    std::vector<uint8_t> bytes = fixedPart(Header::U_CONNECT, 0, 0, 20);
    bytes.resize(20, 0xAA);
    IBuffer in(bytes);
    Header header;
    ASSERT_TRUE(header.decode(in));
    EXPECT_EQ(in.used(), 16u);
    EXPECT_EQ(header.length(), 20);
}

TEST(HeaderBuild, OptionalFieldsFollowTheTypeRules)
{
    struct Case
    {
        Header::type_t type;
        uint16_t tag;
        uint8_t flags;
        size_t headerLength;
        uint16_t storedTag;
    };
    // A DATA header gets flag 0x40 and 2 more bytes only for a nonzero tag. STATS and PROBE drop
    // the tag they are given. The types with 0x80 reserve 8 bytes for co even though it is still
    // 0, and type 0 yields the bare 16 bytes.
    const Case cases[] = {
        {Header::DATA, 0, 0x00, 16, 0},          {Header::DATA, 0x0103, 0x40, 18, 0x0103},
        {Header::STATS, 9, 0x00, 16, 0},         {Header::CP_CONN_SP, 0, 0x80, 24, 0},
        {Header::U_CONNECT, 0, 0x00, 16, 0},     {Header::PROBE, 5, 0x80, 24, 0},
        {Header::SP_ATTACH, 0, 0x80, 24, 0},     {Header::GW_CONN_U, 0, 0x80, 24, 0},
        {Header::U_CONNECT_PSK, 0, 0x00, 16, 0}, {0, 0, 0x00, 16, 0},
    };
    for (const Case& c : cases) {
        Header header(c.type, 3, 2, c.tag);
        EXPECT_EQ(header.flags(), c.flags) << int(c.type);
        EXPECT_EQ(header.calculateHeaderLength(), c.headerLength) << int(c.type);
        // No payload has been added, so the total length equals the header length.
        EXPECT_EQ(header.length(), c.headerLength) << int(c.type);
        EXPECT_EQ(header.tag(), c.storedTag) << int(c.type);
        EXPECT_EQ(encoded(header).size(), c.headerLength) << int(c.type);
    }
}

TEST(HeaderBuild, EncodeFailsWhenTheWriterIsShort)
{
    Header header(Header::CP_CONN_SP, 1, 2, 0);
    // One byte less than the 24 this type needs.
    std::vector<uint8_t> storage(23);
    OBuffer out(storage.data(), storage.size());
    EXPECT_FALSE(header.encode(out));
}

TEST(HeaderFields, RetransFlagsAndNames)
{
    std::vector<uint8_t> bytes = fixedPart(Header::U_CONNECT, 0xF9, 0, 16);
    IBuffer in(bytes);
    Header header;
    ASSERT_TRUE(header.decode(in));
    // Only the count bits change: 0xF9 with count 3 becomes 0xFB. The reserved bits stay in the
    // raw byte but are masked out of retrans().
    header.setRetrans(3);
    EXPECT_EQ(header.retransByte(), 0xFB);
    EXPECT_EQ(header.retrans(), 3);

    Header flags(Header::CP_REQ_SP, 0, 2, 0);
    // The first argument sets bits and the second clears them. The type already brought 0x80, so
    // setting 0x01 gives 0x81, and that low bit is what makes it a response.
    flags.modifyFlags(0x01, 0);
    EXPECT_EQ(flags.flags(), 0x81);
    EXPECT_STREQ(flags.strreqrsp(), "Response");
    flags.modifyFlags(0, 0x80);
    EXPECT_EQ(flags.flags(), 0x01);
    // Replaces the whole flag byte, unlike modifyFlags.
    flags.resetFlags(0);
    EXPECT_STREQ(flags.strreqrsp(), "Request");

    EXPECT_STREQ(Header::typeName(134), "Unknown");
    EXPECT_STREQ(Header::typeName(135), "Unknown");
    EXPECT_STREQ(Header::typeName(0), "Unknown");
    EXPECT_STREQ(Header::typeName(22), "DATA");
    EXPECT_STREQ(Header::typeName(133), "U_PUSH");
}

TEST(HeaderVersions, FollowTheConfiguration)
{
    // The configured values can be read once a configuration file is located.
    ConfigurationTestDir dir;
    Configuration& config = *Configuration::instance;
    ASSERT_TRUE(config.readConfigFile(dir.path(), true, ""));
    // With the setting at 0 only version 2 passes; 1 and 3 on either side of it are refused.
    ASSERT_TRUE(config.updateItem(0, "protocolInitiatorVersion=0"));
    ASSERT_TRUE(config.updateItem(0, "protocolResponderVersion=0"));
    EXPECT_TRUE(Header::isVersionValidInitiator(2));
    EXPECT_FALSE(Header::isVersionValidInitiator(1));
    EXPECT_FALSE(Header::isVersionValidInitiator(3));
    EXPECT_TRUE(Header::isVersionValidResponder(2));
    EXPECT_FALSE(Header::isVersionValidResponder(0));

    ASSERT_TRUE(config.updateItem(0, "protocolInitiatorVersion=2"));
    EXPECT_TRUE(Header::isVersionValidInitiator(2));
    EXPECT_FALSE(Header::isVersionValidInitiator(0));
    // The configuration is one shared instance, so the setting goes back to 0 for whatever runs
    // next.
    config.updateItem(0, "protocolInitiatorVersion=0");

    EXPECT_TRUE(Header::isVersionCurrent(2));
    EXPECT_FALSE(Header::isVersionCurrent(1));
}

TEST(HeaderPrint, LongLine)
{
    Header request(Header::CP_REQ_SP, 5, 2, 0);
    request.nsi().cp = 7;
    // L prints this stored total even though no payload exists, while l is worked out from the
    // header itself: 16 + 8 = 24.
    request.setTotalLength(120);
    EXPECT_EQ(printed(request),
              "==== Packet  : CP_REQ_SP Request L=120 (7.0.0) l=24 v=2 s=5 f=N");

    Header data(Header::DATA, 1, 2, 0);
    // DATA shows its tag even when it is 0, and no r field appears while the retransmission byte
    // is 0.
    EXPECT_EQ(printed(data), "==== Packet  : DATA Request L=16 (0.0.0) l=16 v=2 s=1 f= t=0x0");

    Header tagged(Header::DATA, 1, 2, 0x01AB);
    tagged.setRetrans(2);
    tagged.modifyFlags(0x03, 0);
    EXPECT_EQ(printed(tagged),
              "==== Packet  : DATA Response L=18 (0.0.0) l=18 v=2 s=1 r=2 f=RET t=0x1ab");

    Header odd(Header::U_CONNECT, 0, 2, 0);
    // A flag bit without a letter is printed as a hex number after the letters.
    odd.resetFlags(0x04);
    std::ostringstream os;
    os << odd << " " << 10;
    EXPECT_EQ(os.str(), "==== Packet  : U_CONNECT Request L=16 (0.0.0) l=16 v=2 s=0 f= 0x4 10")
        << "the stream is back in decimal";
}

} // namespace
} // namespace zarvo
