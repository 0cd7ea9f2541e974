/*
 * Checks the 20-byte connection id: generating it, reading it from and writing it to buffers, and
 * printing it. Reads and writes are all or nothing, so a call that fails leaves both the id and
 * the buffer position as they were.
 */
#include "util/gateway_connection_id.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace zarvo;

namespace {

std::vector<uint8_t> bytesFrom(uint8_t first, size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

GatewayConnectionId decoded(const std::vector<uint8_t>& bytes)
{
    GatewayConnectionId id;
    IBuffer in(bytes);
    EXPECT_TRUE(id.decode(in));
    return id;
}

TEST(GatewayConnectionId, DecodeNeedsTwentyBytes)
{
    std::vector<uint8_t> bytes = bytesFrom(0, 20);
    IBuffer cut(bytes.data(), 19);
    GatewayConnectionId id;
    EXPECT_FALSE(cut.read(id));
    EXPECT_EQ(0u, cut.used());
    EXPECT_TRUE(id.id().empty());

    IBuffer whole(bytes);
    EXPECT_TRUE(whole.read(id));
    EXPECT_EQ(bytes, id.id());
    EXPECT_EQ(20u, whole.used());
}

TEST(GatewayConnectionId, EncodeWritesAllOrNothing)
{
    GatewayConnectionId id;
    id.generateId();
    ASSERT_EQ(20u, id.id().size());

    // One marker byte plus the 20 of the id fill the 21 exactly, so the id is also tried at an
    // offset other than 0.
    OBufferOwner room(21);
    ASSERT_TRUE(room.write(uint8_t(0x7E)));
    ASSERT_TRUE(room.write(id));
    GatewayConnectionId back;
    IBuffer in(room);
    ASSERT_TRUE(in.skip(1));
    ASSERT_TRUE(in.read(back));
    EXPECT_EQ(id, back);

    OBufferOwner tooSmall(20);
    ASSERT_TRUE(tooSmall.write(uint8_t(0x7E)));
    EXPECT_FALSE(tooSmall.write(id));
    EXPECT_EQ(1u, tooSmall.used());
    // After the marker 19 bytes are left, one too few. They must still be zero, which shows that
    // no part of the id was written.
    EXPECT_EQ(std::vector<uint8_t>(19, 0), std::vector<uint8_t>(tooSmall.start() + 1, tooSmall.end()));
}

TEST(GatewayConnectionId, FreshIdsDiffer)
{
    GatewayConnectionId first, second;
    first.generateId();
    second.generateId();
    EXPECT_NE(first, second);
    // Generating again replaces the old bytes; appending would give 40.
    second.generateId();
    EXPECT_EQ(20u, second.id().size());
}

TEST(GatewayConnectionId, PrintsUpperCaseTextAndADump)
{
    GatewayConnectionId id = decoded(bytesFrom(0, 20));
    EXPECT_EQ("000102030405060708090A0B0C0D0E0F10111213", id.toString());

    std::ostringstream os;
    os << id;
    // The second row has 4 of 16 bytes, so spaces fill the hex column up to the text.
    EXPECT_EQ("GatewayConnectionId "
              "0000:  00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f  ........ ........\n"
              "0010:  10 11 12 13" + std::string(38, ' ') + " ....\n",
              os.str());
    EXPECT_EQ("", GatewayConnectionId().toString());
}

} // namespace
