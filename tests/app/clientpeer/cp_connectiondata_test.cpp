// The client's connect record: its fresh state and the device links it records.
#include "app/clientpeer/cp_connectiondata.h"
#include "support/opaque_reference.h"

#include <gtest/gtest.h>

namespace zarvo {
namespace {

ClientPeerConnectData freshRecord() { return ClientPeerConnectData(boost::make_shared<uint32_t>(0)); }

TEST(ClientPeerConnectData, StartsWithoutADeviceLink)
{
    const auto handle = boost::make_shared<uint32_t>(0);
    ClientPeerConnectData data(handle);
    EXPECT_EQ(handle, data.handle());
    EXPECT_EQ(ClientPeerConnectData::U_NONE, data.state());
    EXPECT_FALSE(data.transceiver());
    EXPECT_FALSE(data.legacyLink());
    EXPECT_FALSE(data.cryptoHelper());
    EXPECT_TRUE(data.hasNullCrypto());
    EXPECT_EQ(-1, data.reason());
    EXPECT_EQ("", data.text());
    EXPECT_TRUE(data.deviceInfo().empty());
    EXPECT_EQ(PeerCapability::P2P_ENCRYPTED, data.encryption());
}

TEST(ClientPeerConnectData, AMicroDeviceIsDirectOnlyWithATransceiver)
{
    ClientPeerConnectData data = freshRecord();
    data.connectedToUDevice(boost::shared_ptr<Transceiver>());
    EXPECT_EQ(ClientPeerConnectData::U_REMOTE, data.state());
    EXPECT_FALSE(data.transceiver());

    const auto udp = opaqueReference<Transceiver>();
    data.connectedToUDevice(udp);
    EXPECT_EQ(ClientPeerConnectData::U_DIRECT, data.state());
    EXPECT_EQ(udp, data.transceiver());

    // A later report without one keeps the transceiver held.
    data.connectedToUDevice(boost::shared_ptr<Transceiver>());
    EXPECT_EQ(ClientPeerConnectData::U_REMOTE, data.state());
    EXPECT_EQ(udp, data.transceiver());
}

TEST(ClientPeerConnectData, ALegacyLinkMakesItLocal)
{
    ClientPeerConnectData data = freshRecord();
    const auto link = opaqueReference<UZarvoConnection>();
    data.connectedToLegacyDevice(link);
    EXPECT_EQ(ClientPeerConnectData::U_LOCAL, data.state());
    EXPECT_EQ(link, data.legacyLink());
}

} // namespace
} // namespace zarvo
