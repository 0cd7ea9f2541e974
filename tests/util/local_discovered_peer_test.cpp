// The discovered-device record: defaults, copies and the order by id.
#include "util/local_discovered_peer.h"

#include <gtest/gtest.h>

#include <set>

namespace zarvo {
namespace {

using boost::asio::ip::make_address;
using Udp = boost::asio::ip::udp::endpoint;

// Sets id, type and endpoint; deviceInfo and localAddress keep their defaults, so a test that
// needs them sets them itself.
LocalDiscoveredPeer record(const std::string& id, const char* address)
{
    LocalDiscoveredPeer peer;
    peer.deviceId = id;
    peer.peerType = LocalDiscoveredPeer::MicroDevice;
    peer.endpoint = Udp(make_address(address), 5570);
    return peer;
}

TEST(LocalDiscoveredPeer, StartsEmpty)
{
    LocalDiscoveredPeer peer;
    EXPECT_EQ("", peer.deviceId);
    EXPECT_EQ(0, peer.peerType);
    EXPECT_EQ(Udp(make_address("0.0.0.0"), 0), peer.endpoint);
    EXPECT_TRUE(peer.deviceInfo.empty());
    EXPECT_EQ(make_address("0.0.0.0"), peer.localAddress);
}

TEST(LocalDiscoveredPeer, ASetKeepsTheFirstRecordOfAnIdInIdOrder)
{
    std::set<LocalDiscoveredPeer> found;
    EXPECT_TRUE(found.insert(record("b.example", "192.0.2.1")).second);
    // The address plays no part in the ordering, so a second record with the same id counts as a
    // duplicate: insert returns false and the set keeps the first endpoint. Code that wants the
    // newer address has to replace the stored record itself.
    EXPECT_FALSE(found.insert(record("b.example", "192.0.2.2")).second);
    EXPECT_TRUE(found.insert(record("a.example", "192.0.2.3")).second);
    ASSERT_EQ(2u, found.size());
    EXPECT_EQ("a.example", found.begin()->deviceId);
    // The last element is b.example, and its address shows that the refused insert did not
    // overwrite the stored record.
    EXPECT_EQ(make_address("192.0.2.1"), found.rbegin()->endpoint.address());
}

TEST(LocalDiscoveredPeer, ACopyOwnsItsDeviceInfo)
{
    LocalDiscoveredPeer original = record("a.example", "192.0.2.1");
    original.deviceInfo[MicroInfo::microLOCAL_CONNECTION] = "1";
    original.localAddress = make_address("192.0.2.200");
    LocalDiscoveredPeer copy = original;
    EXPECT_EQ(original.localAddress, copy.localAddress);
    copy.deviceInfo[MicroInfo::microLOCAL_CONNECTION] = "0";
    // Adds a key that the original lacks. If the two records shared one map, the original would
    // report this key as well.
    copy.deviceInfo[MicroInfo::microFP] = "";
    EXPECT_EQ("1", original.deviceInfo.at(MicroInfo::microLOCAL_CONNECTION));
    EXPECT_FALSE(original.deviceInfo.hasInfo(MicroInfo::microFP));
}

} // namespace
} // namespace zarvo
