// LAN discovery without sockets: the request bytes, the parsing of answers,
// and the record a one-device search hands over.
#include "util/discovery_utility.h"
#include "util/local_discovery.h"

#include <gtest/gtest.h>

namespace {

using zarvo::DiscoveryUtility;
using zarvo::LocalDiscoveredPeer;
using boost::asio::ip::make_address;
using UdpEndpoint = boost::asio::ip::udp::endpoint;
using Bytes = std::vector<uint8_t>;

TEST(DiscoveryRequestTest, Bytes)
{
    // Twelve header bytes come first, the word 1 and two zero words, then the id (0x2A is '*') and
    // its closing NUL, 14 bytes in all.
    EXPECT_EQ(DiscoveryUtility::buildRequest("*"), (Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x2A, 0}));
    const Bytes long300 = DiscoveryUtility::buildRequest(std::string(300, 'd'));
    // The id is cut to 255 characters: 12 header bytes + 255 + 1 NUL = 268, so index 266 holds the
    // last 'd' and 267 the NUL.
    ASSERT_EQ(long300.size(), 268u);
    EXPECT_EQ(long300[266], 'd');
    EXPECT_EQ(long300[267], 0);
}

// An answer header: the fixed words, the announced address and port, the type.
Bytes answer(uint32_t address, uint16_t port, uint8_t type, const Bytes& tail, uint32_t header = 0x00800001,
             uint32_t second = 0)
{
    Bytes bytes;
    // Words go out most significant byte first. Four words, the port and the type make 19 bytes
    // before the tail.
    for (uint32_t word : {header, second, uint32_t(0x12345678), address})
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(uint8_t(word >> shift));
    bytes.push_back(uint8_t(port >> 8));
    bytes.push_back(uint8_t(port));
    bytes.push_back(type);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

TEST(DiscoveryAnswerTest, Parsing)
{
    const UdpEndpoint source(make_address("10.0.0.7"), 5570);
    const auto local = make_address("10.0.0.2");
    struct Row
    {
        const char* name;
        Bytes bytes;
        bool accepted;
        std::string id;
        UdpEndpoint endpoint;
        std::map<unsigned char, std::string> items;
    };
    const Bytes dev{'d', 'e', 'v', 0};
    // After the 19 fixed bytes come the id up to a NUL, then items of one key byte and
    // NUL-terminated text. Without a NUL after the id, the 5 in {5, 'v'} is read as a key, and its
    // unterminated text is dropped. With address 0 the announced port 7000 is ignored too, so the
    // expected port is the source's 5570.
    const Row rows[] = {
        {"19 bytes", answer(0, 0, 1, {}), false, "", {}, {}},
        {"20 bytes ending in 0", answer(0, 0, 1, {0}), true, "", source, {}},
        {"bad header", answer(0, 0, 1, dev, 0x00800002), false, "", {}, {}},
        {"second word not 0", answer(0, 0, 1, dev, 0x00800001, 1), false, "", {}, {}},
        {"announced address", answer(0x0A000009, 7000, 1, dev), true, "dev", UdpEndpoint(make_address("10.0.0.9"), 7000), {}},
        {"address 0 means the source", answer(0, 7000, 1, dev), true, "dev", source, {}},
        {"items, later key replaces", answer(0, 0, 1, {'d', 0, 4, 'a', 0, 1, '2', '.', '1', 0, 4, 'b', 0}), true, "d",
         source, {{1, "2.1"}, {4, "b"}}},
        {"item without NUL ends the items", answer(0, 0, 1, {'d', 0, 4, 'a', 0, 6, 'x'}), true, "d", source, {{4, "a"}}},
        {"id without NUL stays empty, items read from there", answer(0, 0, 2, {5, 'v'}), true, "", source, {}},
    };
    for (const Row& row : rows) {
        const auto peer = DiscoveryUtility::parseAnswer(row.bytes.data(), row.bytes.size(), source, local, "*");
        ASSERT_EQ(bool(peer), row.accepted) << row.name;
        // A refused answer has no record, so the field checks below must not dereference it.
        if (!peer)
            continue;
        EXPECT_EQ(peer->deviceId, row.id) << row.name;
        EXPECT_EQ(peer->endpoint, row.endpoint) << row.name;
        EXPECT_EQ(peer->localAddress, local) << row.name;
        using Items = std::map<unsigned char, std::string>;
        // Copying into an ordered map makes the comparison independent of the order in which
        // deviceInfo yields its items.
        EXPECT_EQ(Items(peer->deviceInfo.begin(), peer->deviceInfo.end()), row.items) << row.name;
    }
}

TEST(LocalDiscoverOneTest, OutcomeIsTheSmallestIdOrDeviceNotFound)
{
    const auto none = zarvo::LocalDiscoverOne::outcome({});
    EXPECT_EQ(none.first.value(), 16);
    EXPECT_EQ(none.first.message(), "Device not found");
    EXPECT_TRUE(none.second.deviceId.empty());
    EXPECT_EQ(none.second.endpoint, UdpEndpoint(make_address("0.0.0.0"), 0));

    LocalDiscoveredPeer lower;
    lower.deviceId = "dev";
    LocalDiscoveredPeer upper;
    upper.deviceId = "DEV";
    // Ids compare by byte, and 'D' (0x44) sorts before 'd' (0x64). The winner is passed second, so
    // taking the first peer would fail here.
    const auto two = zarvo::LocalDiscoverOne::outcome({lower, upper});
    EXPECT_FALSE(two.first);
    EXPECT_EQ(two.second.deviceId, "DEV");
}

} // namespace
