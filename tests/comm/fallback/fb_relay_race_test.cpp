// Relays racing under the relay transceiver: the first relay that connects
// wins, and a relay whose gateway is black-holed never holds the race up.
#include "comm/fallback/fb_connection_cache.h"
#include "comm/fallback/fb_connection_tcp.h"
#include "comm/fallback/fb_manager.h"
#include "comm/framing/framingpacket.h"
#include "comm/framing/transceiverFB.h"
#include "comm/handshake/cryptohelper.h"
#include "crypto/cryptocontext.h"
#include "comm/packet/packet.h"
#include "support/black_hole.h"
#include "support/framework_test_util.h"
#include "support/packet_fixtures.h"
#include "support/relay_gateway.h"
#include "support/threads_test_util.h"
#include "support/websocket_peer.h"
#include "util/zarvo_error.h"

#include <gtest/gtest.h>

#include <future>

namespace zarvo {
namespace {

using boost::system::error_code;

// Sets a relay that can connect against one aimed at a black hole, and checks through timing and
// states that the transceiver goes on with the first alone. Each race builds two relays from one
// manager, hands them to a TransceiverFB, connects it and sends a packet that the winner's gateway
// echoes. The last two tests leave a black-holed relay without a rival and check what ends the
// attempt: the websocket library's own limit, or that of the packet framing above the relay.
FallbackConnectionContext::Ptr tcpContext(const boost::asio::ip::tcp::endpoint& gateway, const GatewayConnectionId& id)
{
    return FallbackConnectionContext::createTcpContext(NSI{1, 2, 3}, id, gateway, FB_PEER_CLIENT, nullptr);
}

FallbackConnectionContext::Ptr websocketContext(const std::string& url, const GatewayConnectionId& id)
{
    return FallbackConnectionContext::createUnencryptedWebsocketContext(NSI{1, 2, 3}, id, url, FB_PEER_CLIENT,
                                                                        nullptr);
}

class RelayRaceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The check sits in SetUp, so without the Python package the tests that start no websocket
        // gateway are skipped too.
        if (WebsocketPeer::python().empty())
            GTEST_SKIP() << "python3-websockets is not installed";
        id_.generateId();
    }

    static std::future<error_code> armConnect(const boost::shared_ptr<Transceiver>& transceiver)
    {
        // Shared with the callback, because this method returns before the connect has finished.
        auto result = std::make_shared<std::promise<error_code>>();
        transceiver->asyncConnect([result](const error_code& error) { result->set_value(error); });
        return result->get_future();
    }

    const bool configured_ = (framework_test::configure(), true);
    FallbackManager manager_{"CP", 1};
    // Both relays of a race carry this one id; only the way to the gateway differs.
    GatewayConnectionId id_;
};

TEST_F(RelayRaceTest, WebsocketRelayWinsWithoutWaitingForABlackHoledTcpRelay)
{
    BlackHole hole;
    WebsocketPeer gateway;
    ASSERT_TRUE(gateway.start("gateway"));
    boost::shared_ptr<FallbackConnection> tcp = manager_.createFallbackConnectionTCP(tcpContext(hole.endpoint(), id_));
    boost::shared_ptr<FallbackConnection> websocket =
        manager_.createFallbackConnectionWebsocket(websocketContext(gateway.url(), id_));
    ASSERT_TRUE(tcp && websocket);
    boost::shared_ptr<TransceiverFB> transceiver = TransceiverFB::create("race", {tcp, websocket}, false);

    // A black-holed TCP connect stays pending far longer than 3 seconds: the framing test below
    // still finds one in FB_CONNECTING after 15. Finishing under the bound therefore shows that
    // the transceiver did not wait for it.
    const auto started = std::chrono::steady_clock::now();
    auto connected = armConnect(transceiver);
    ASSERT_EQ(std::future_status::ready, connected.wait_for(test::boundedWait));
    EXPECT_FALSE(connected.get());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << "no wait for the TCP connect";
    EXPECT_TRUE(websocket->isOpen());
    // Polled, since the loser may be stopped shortly after the connect callback has run.
    EXPECT_TRUE(test::waitUntil([&] { return tcp->isClosed(); })) << "the loser is stopped at once";

    const std::shared_ptr<Packet> packet = encodedDataPacket(7);
    std::vector<unsigned char> buffer(65536);
    std::promise<std::size_t> received;
    // The receive is armed before the packet is sent, so the echo finds a buffer waiting. The
    // callback refers to received on the stack, and the wait below holds the test until it has
    // been set.
    transceiver->asyncRecvPacket(buffer.data(), buffer.size(), [&](const error_code& error, unsigned long length) {
        EXPECT_FALSE(error);
        received.set_value(length);
    });
    EXPECT_EQ(0, transceiver->trSendPacket(packet));
    auto length = received.get_future();
    ASSERT_EQ(std::future_status::ready, length.wait_for(test::boundedWait));
    EXPECT_EQ(packet->getOBuffer()->used(), length.get()) << "the gateway echoes through the winner";

    transceiver->trClose();
    // The transceiver and the local pointer both own the TCP relay, so both must go before it can
    // leave the registry. The websocket relay is still held here and does not count, because it is
    // not in that registry.
    transceiver.reset();
    tcp.reset();
    EXPECT_TRUE(test::waitUntil([] { return FallbackConnectionCacheAsJson().size() == 0; }))
        << "the TCP relay leaves the registry once its last owner lets go";
}

TEST_F(RelayRaceTest, TcpRelayWinsAndCarriesPackets)
{
    RelayGateway gateway(RelayGateway::Script{});
    boost::shared_ptr<FallbackConnection> tcp = manager_.createFallbackConnectionTCP(tcpContext(gateway.tcpEndpoint(), id_));
    BlackHole hole;
    // The URL names the black hole's port, so the websocket never opens and the TCP relay is the
    // only possible winner. This is the reverse of the race above.
    boost::shared_ptr<FallbackConnection> websocket = manager_.createFallbackConnectionWebsocket(
        websocketContext("ws://127.0.0.1:" + std::to_string(hole.endpoint().port()) + "/", id_));
    boost::shared_ptr<TransceiverFB> transceiver = TransceiverFB::create("race", {tcp, websocket}, false);
    auto connected = armConnect(transceiver);
    ASSERT_EQ(std::future_status::ready, connected.wait_for(test::boundedWait));
    EXPECT_FALSE(connected.get());
    EXPECT_TRUE(tcp->isOpen());

    const std::shared_ptr<Packet> packet = encodedDataPacket(9);
    std::vector<unsigned char> buffer(65536);
    std::promise<std::size_t> received;
    transceiver->asyncRecvPacket(buffer.data(), buffer.size(), [&](const error_code& error, unsigned long length) {
        EXPECT_FALSE(error);
        received.set_value(length);
    });
    EXPECT_EQ(0, transceiver->trSendPacket(packet));
    auto length = received.get_future();
    ASSERT_EQ(std::future_status::ready, length.wait_for(test::boundedWait));
    // The gateway returns what it was sent, so equal lengths show that the packet went out and
    // came back through the TCP relay.
    EXPECT_EQ(packet->getOBuffer()->used(), length.get());
    transceiver->trClose();
}

// With the websocket library's 5 s connect limit, a websocket relay to a
// black-holed gateway fails on its own.
TEST_F(RelayRaceTest, WebsocketRelayToABlackHoleFailsWithinTheLibraryLimit)
{
    BlackHole hole;
    boost::shared_ptr<FallbackConnection> websocket = manager_.createFallbackConnectionWebsocket(
        websocketContext("ws://127.0.0.1:" + std::to_string(hole.endpoint().port()) + "/", id_));
    std::promise<error_code> result;
    const auto started = std::chrono::steady_clock::now();
    websocket->asyncConnect([&](const error_code& error) { result.set_value(error); });
    auto future = result.get_future();
    // Waits past the 6.5 second bound checked below, so a completion after, say, 7 seconds is
    // reported as late and still has its code compared, instead of counting as missing.
    ASSERT_EQ(std::future_status::ready, future.wait_for(std::chrono::seconds(8)));
    // The same code as for a port with no listener: the relay does not tell a refused websocket
    // from one that timed out.
    EXPECT_EQ(error_code(7, ZarvoErrorCategoryContainer::category()), future.get());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(6500));
}

// A packet framing over one relay whose gateway is black-holed gives up at
// its 15 s connect limit; closing the framing then stops the relay at once.
TEST_F(RelayRaceTest, PacketFramingOverABlackHoledRelayFailsAtItsConnectLimit)
{
    BlackHole hole;
    boost::shared_ptr<FallbackConnection> tcp = manager_.createFallbackConnectionTCP(tcpContext(hole.endpoint(), id_));
    boost::shared_ptr<TransceiverFB> transceiver = TransceiverFB::create("blackhole", {tcp}, true);
    // Read before the framing is created, because the test makes no separate connect call:
    // creating the framing sets the attempt going.
    const auto started = std::chrono::steady_clock::now();
    boost::shared_ptr<PacketFraming> framing = PacketFraming::create(
        "blackhole", true, CryptoHelper::createHelper(CryptoContext::createNullCrypto(), NSI{1, 2, 3}, 2), nullptr,
        transceiver, nullptr);
    // Serves as the sign that the framing has given up: it becomes true once the test holds the
    // only reference, and the pending connect no longer keeps one.
    ASSERT_TRUE(test::waitUntil([&] { return framing->isUnique(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    EXPECT_FALSE(framing->isOpen());
    // Giving up does not stop the relay, whose TCP connect is still under way. The framingClose
    // below is what ends it, so an owner that skips that call leaves the attempt running.
    EXPECT_EQ("FB_CONNECTING", tcp->stateString()) << "the connect goes on";

    framing->framingClose();
    EXPECT_TRUE(test::waitUntil([&] { return tcp->isClosed(); })) << "closing the framing stops the relay";
}

} // namespace
} // namespace zarvo
