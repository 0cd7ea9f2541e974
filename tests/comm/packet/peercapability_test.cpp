// The capability set and the CAPABILITY payload: bits, merge, print and the
// decoding of short, long and inconsistent bodies.
#include "comm/packet/peercapability.h"

#include "comm/packet/payloadcapability.h"
#include "support/log_capture.h"
#include "support/packet_log_level.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace zarvo {
namespace {

typedef std::vector<uint8_t> Bytes;

std::string printed(const PeerCapability& set)
{
    std::ostringstream os;
    set.print(os);
    return os.str();
}

// Runs a body through the payload's constructor and copies out whatever set it holds. The state
// check is an EXPECT, so a body that fails to decode still returns its set, and callers can count
// the codes kept before or despite the error.
PeerCapability decoded(const Bytes& body, int expectedState)
{
    IBuffer in(body);
    PayloadCapability payload(in);
    EXPECT_EQ(payload.state(), expectedState);
    PeerCapability set;
    payload.getCapabilities(set);
    return set;
}

// Type 0, bits 0x63, mask 0x63.
const Bytes setHead = {0, 0, 0, 0, 0x63, 0, 0, 0, 0x63};

// Appends to the nine fixed bytes. A tail normally starts with a two-byte count, high byte first,
// so {0, 1, 0x23, 0x0A} means one code, 0x230A.
Bytes body(std::initializer_list<uint8_t> tail)
{
    Bytes all = setHead;
    all.insert(all.end(), tail);
    return all;
}

TEST(PeerCapabilityBits, DefinedAndUndefinedIndices)
{
    PeerCapability set;
    // 0x10 is bit 4, on in the bits but absent from the mask. Only the mask decides whether a
    // capability is defined, so the getter must refuse and leave its output alone.
    set.set(0, 0x10, 0);
    bool value = true;
    EXPECT_FALSE(set.getCapability(4, value));
    EXPECT_TRUE(value) << "left as it was";
    EXPECT_FALSE(set.hasCapability(4)) << "bit on but not defined";

    set.setCapability(PeerCapability::DIRECT_UDP, false);
    EXPECT_TRUE(set.getCapability(4, value));
    EXPECT_FALSE(value);
    // 36 % 32 is 4, so this turns on the same bit that was just defined as off.
    set.setCapability(36, true);
    EXPECT_TRUE(set.hasCapability(4)) << "indices are taken modulo 32";
    set.unsetCapability(PeerCapability::DIRECT_UDP);
    EXPECT_FALSE(set.getCapability(4, value));
    set.setCapability(PeerCapability::DIRECT_UDP, true);
    EXPECT_TRUE(set.hasCapability(4));
}

TEST(PeerCapabilityMerge, OtherSetWinsWhereItDefines)
{
    PeerCapability own;
    // Bit 0 is defined as off and bit 1 as on. The other set defines bit 0 alone, so the merge
    // turns bit 0 on and keeps bit 1, giving 0x3. The type stays that of the set being updated,
    // and a code both sets hold is kept once, at its first position.
    own.set(3, 0x2, 0x3);
    own.addEncryptionCode(0x000A);
    own.addEncryptionCode(0x230A);
    PeerCapability other;
    other.set(0, 0x1, 0x1);
    other.addEncryptionCode(0x230A);
    other.addEncryptionCode(0x0002);
    own.update(other);
    EXPECT_EQ(own.bits(), 0x3u);
    EXPECT_EQ(own.mask(), 0x3u);
    EXPECT_EQ(own.type(), 3);
    EXPECT_EQ(own.encryptionCodes(), (std::vector<uint16_t>{0x000A, 0x230A, 0x0002}));

    PeerCapability cleared;
    cleared.set(0, 0xFF, 0xFF);
    PeerCapability off;
    // Defines the low four bits as off: they are cleared and the high four survive, 0xFF to 0xF0.
    off.set(0, 0x00, 0x0F);
    cleared.update(off);
    EXPECT_EQ(cleared.bits(), 0xF0u);
}

TEST(PeerCapabilityPrint, OpeningPartNamesAndCodes)
{
    PeerCapability set;
    EXPECT_EQ(printed(set), "(0:0x0/0x0)");
    // Names are printed for defined bits only, so sixteen bits without a mask add none.
    set.set(0, 0xFFFF, 0);
    EXPECT_EQ(printed(set), "(0:0xffff/0x0)");

    set.set(0, 0x63, 0x63);
    set.addEncryptionCode(0x230A);
    std::ostringstream os;
    // Chaining 10 after the hex output shows that print returns the stream and puts it back to
    // decimal; left in hex, it would end in "a".
    set.print(os) << " " << 10;
    EXPECT_EQ(os.str(), "(0:0x63/0x63) Dir Fb Tag FrC Code: 0x230a 10");

    PeerCapability all;
    // Thirteen defined bits but twelve names: bit 12 has none and prints as "?".
    all.set(7, 0x1FFF, 0x1FFF);
    EXPECT_EQ(printed(all), "(7:0x1fff/0x1fff) Dir Fb -Cr UD Udp Tag FrC Prx Asy FbU ClU Fp ?");
}

TEST(PayloadCapabilityCodec, LengthFollowsTheCodes)
{
    PayloadCapability payload;
    EXPECT_EQ(payload.length(), 13u);
    EXPECT_EQ(payload.flags(), 0x80);
    PeerCapability set;
    set.addEncryptionCode(0x230A);
    // Adding does not drop repeats, unlike merging. Both copies count: 13 + 2 for the count + 2 *
    // 2 for the codes is 19.
    set.addEncryptionCode(0x230A);
    payload.setCapability(set);
    EXPECT_EQ(payload.length(), 19u);
    Bytes storage(19);
    OBuffer out(storage.data(), storage.size());
    ASSERT_TRUE(payload.encode(out));
    EXPECT_EQ(Bytes(storage.begin() + 13, storage.end()), (Bytes{0, 2, 0x23, 0x0A, 0x23, 0x0A}));

    PayloadCapability empty;
    Bytes small(13);
    OBuffer emptyOut(small.data(), small.size());
    ASSERT_TRUE(empty.encode(emptyOut));
    EXPECT_EQ(emptyOut.used(), 13u) << "no count field without codes";
}

TEST(PayloadCapabilityCodec, BodiesOfEveryShape)
{
    PacketLogLevel user1(Log::PROTOCOL, LogMask::user1);
    LogCapture capture;
    struct Case
    {
        const char* what;
        Bytes bytes;
        int state;
        // Codes the set holds afterwards, including after a decode error.
        size_t codes;
        const char* line;
    };
    // A lone tail byte is too short for a count and is only reported as surplus. Otherwise the
    // codes present are read whatever the count says: count 2 with three codes keeps all three,
    // yet the mismatch is an error. An odd byte after a matching count is logged but still
    // decodes.
    const Case cases[] = {
        {"nine bytes", setHead, Payload::DECODED, 0, nullptr},
        {"ten bytes", body({0}), Payload::DECODED, 0, "Unexpected bytes after encryption codes"},
        {"count 0", body({0, 0}), Payload::DECODED, 0, nullptr},
        {"count 2, one code", body({0, 2, 0x23, 0x0A}), Payload::DECODE_ERROR, 1,
         "Illegal encryption capability encoding"},
        {"count 2, three codes", body({0, 2, 0, 1, 0, 2, 0, 3}), Payload::DECODE_ERROR, 3,
         "Illegal encryption capability encoding"},
        {"count 1, one code, a byte more", body({0, 1, 0x23, 0x0A, 7}), Payload::DECODED, 1,
         "Unexpected bytes after encryption codes"},
        {"eight bytes", Bytes(setHead.begin(), setHead.end() - 1), Payload::DECODE_ERROR, 0,
         "Can't read capabilities"},
    };
    for (const Case& c : cases) {
        // Without this, a line logged by an earlier case could satisfy or spoil the check of a
        // later one.
        capture.clear();
        PeerCapability set = decoded(c.bytes, c.state);
        EXPECT_EQ(set.encryptionCodes().size(), c.codes) << c.what;
        if (c.line)
            EXPECT_TRUE(capture.contains(c.line)) << c.what;
        else
            EXPECT_TRUE(capture.linesContaining("capabilit").empty() &&
                        capture.linesContaining("encryption").empty())
                << c.what;
    }
}

TEST(PayloadCapabilityCodec, UnknownSetTypeClearsTheMask)
{
    LogCapture capture;
    // The body carries a full mask, but its meaning depends on a known type. For type 5 the bits
    // are kept and the mask becomes 0, so no capability counts as defined; the log line shows the
    // mask after clearing.
    PeerCapability set = decoded({5, 0, 0, 0, 0x63, 0xFF, 0xFF, 0xFF, 0xFF}, Payload::DECODED);
    EXPECT_EQ(set.type(), 5);
    EXPECT_EQ(set.bits(), 0x63u);
    EXPECT_EQ(set.mask(), 0u);
    EXPECT_FALSE(set.hasCapability(0));
    EXPECT_TRUE(capture.contains("Unknown capability flags: 5:0x63/0x0"));
}

TEST(PayloadCapabilityCodec, PrintsTheSet)
{
    PeerCapability set;
    set.set(0, 0x63, 0x63);
    set.addEncryptionCode(0x230A);
    PayloadCapability payload;
    payload.setCapability(set);
    std::ostringstream os;
    payload.print(os);
    EXPECT_EQ(os.str(), "---- Payload : CAPABILITY l=17 f=O s=ENCODABLE\n"
                        "Capabilities : (0:0x63/0x63) Dir Fb Tag FrC Code: 0x230a\n");
}

} // namespace
} // namespace zarvo
