// The websocket relay against a scripted websocket gateway
// (python3-websockets): the states of a successful handshake, each row of the
// failure table, sends outside and inside the data phase, and the statistics.
#include "comm/fallback/fb_connection_websocket.h"

#include "comm/websocket/client/websocket_client_manager.h"
#include "support/framework_test_util.h"
#include "support/relay_packets.h"
#include "support/threads_test_util.h"
#include "support/websocket_peer.h"
#include "support/zarvo_error_code.h"
#include "util/zarvo_error.h"

#include <gtest/gtest.h>

#include <future>

namespace zarvo {
namespace {

using zarvo::test::zarvoError;

using boost::system::error_code;
// Drives websocket relays, built on connections from a client manager, against a gateway whose
// start options choose its answer. A relay begins in FB_INIT, goes through FB_CONNECTING and
// FB_HANDSHAKE and ends its connect in FB_DATA or FB_FAILED; the tests compare these states with
// the completion codes. The helpers turn callbacks into futures: connect, send and receive block,
// while armConnect returns at once so that a test can inspect or stop a relay during its
// handshake.
typedef boost::shared_ptr<FallbackConnectionWebsocket> Relay;

class WebsocketRelayTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        framework_test::configure();
        if (WebsocketPeer::python().empty())
            GTEST_SKIP() << "python3-websockets is not installed";
        manager_ = WebsocketClientManager::create();
    }
    void TearDown() override
    {
        // TearDown also runs after a skip in SetUp, and the manager has not been created then.
        if (manager_)
            manager_->stop();
    }

    Relay relay(const std::string& url)
    {
        GatewayConnectionId id;
        id.generateId();
        auto context = FallbackConnectionContext::createUnencryptedWebsocketContext(NSI{4, 5, 6}, id, url,
                                                                                    FB_PEER_CLIENT, nullptr);
        return FallbackConnectionWebsocket::create(context, manager_->createConnection(url));
    }

    // Starts the fixture's single gateway and returns an unconnected relay to it. The options take
    // effect at start, so a test that needs several answers creates its own WebsocketPeer for
    // each.
    Relay relayTo(const std::map<std::string, std::string>& options)
    {
        EXPECT_TRUE(gateway_.start("gateway", options));
        return relay(gateway_.url());
    }

    static std::future<error_code> armConnect(const Relay& relay)
    {
        // The callback shares ownership of the promise, because this method returns while the
        // connect is still pending.
        auto result = std::make_shared<std::promise<error_code>>();
        relay->asyncConnect([result](const error_code& error) { result->set_value(error); });
        return result->get_future();
    }

    static error_code connect(const Relay& relay)
    {
        auto future = armConnect(relay);
        EXPECT_EQ(std::future_status::ready, future.wait_for(test::boundedWait));
        return future.get();
    }

    static error_code send(const Relay& relay, const RelayBytes& packet)
    {
        // A promise on the stack is enough here, since get() below does not return before the
        // callback has run.
        std::promise<error_code> result;
        relay->asyncSendPacket(packet.data(), packet.size(), [&](const error_code& error) { result.set_value(error); });
        auto future = result.get_future();
        EXPECT_EQ(std::future_status::ready, future.wait_for(test::boundedWait));
        return future.get();
    }

    // Expects success inside the callback, so it suits only reads that must deliver a packet. The
    // result is cut to the reported length.
    static RelayBytes receive(const Relay& relay)
    {
        RelayBytes buffer(65536);
        std::promise<std::size_t> result;
        relay->asyncRecvPacket(buffer.data(), buffer.size(), [&](const error_code& error, std::size_t length) {
            EXPECT_FALSE(error);
            result.set_value(length);
        });
        auto future = result.get_future();
        EXPECT_EQ(std::future_status::ready, future.wait_for(test::boundedWait));
        buffer.resize(future.get());
        return buffer;
    }

    boost::shared_ptr<WebsocketClientManager> manager_;
    WebsocketPeer gateway_;
};

TEST_F(WebsocketRelayTest, HandshakeReachesTheDataPhase)
{
    Relay connection = relayTo({{"kind", "1"}, {"flags", "1"}});
    EXPECT_EQ(FallbackConnectionWebsocket::FB_INIT, connection->state());
    auto connected = armConnect(connection);
    EXPECT_EQ(FallbackConnectionWebsocket::FB_CONNECTING, connection->state());
    ASSERT_EQ(std::future_status::ready, connected.wait_for(test::boundedWait));
    EXPECT_FALSE(connected.get());
    EXPECT_EQ(FallbackConnectionWebsocket::FB_DATA, connection->state());
    EXPECT_TRUE(connection->isOpen());
    EXPECT_TRUE(connection->isReliable());
    EXPECT_TRUE(connection->isMicroTcpFallback());
    EXPECT_TRUE(connection->requiresKeepAlive()) << "local flags 3 carry KEEPALIVE";
    // close() does not end this relay: it returns false and leaves it open, so the sends below
    // still work. The test ends it with stop().
    EXPECT_FALSE(connection->close());
    EXPECT_FALSE(connection->isClosed());
    EXPECT_EQ("websocket", connection->name());
    // The handshake itself is counted, one request written and one answer read, before any packet
    // has been sent.
    EXPECT_EQ(1u, connection->getConnectionStats().numread);
    EXPECT_EQ(1u, connection->getConnectionStats().numwrite);

    const RelayBytes first = plainPacket(1024, 1);
    const RelayBytes second = plainPacket(40, 2);
    std::promise<void> bothSent;
    std::atomic<int> sent{0};
    // Both sends are started without waiting for the first, which this relay accepts while the TCP
    // relay refuses it with code 6. The sizes 1024 and 40 tell the echoes apart, so a swapped
    // order would show.
    for (const RelayBytes* packet : {&first, &second})
        connection->asyncSendPacket(packet->data(), packet->size(), [&](const error_code& error) {
            EXPECT_FALSE(error);
            // The completion that brings the count to 2 fulfils the promise, so it is set exactly
            // once. The callbacks refer to sent and bothSent, which the wait further down keeps in
            // scope until both have run.
            if (++sent == 2)
                bothSent.set_value();
        });
    EXPECT_EQ(first, receive(connection)) << "both sends go out, in call order";
    EXPECT_EQ(second, receive(connection));
    EXPECT_EQ(std::future_status::ready, bothSent.get_future().wait_for(test::boundedWait));
    EXPECT_TRUE(connection->stop());
}

TEST_F(WebsocketRelayTest, FailuresEndInFailedWithTheirCodes)
{
    struct Row
    {
        const char* answer;
        error_code expected;
    } rows[] = {{"big", zarvoError(5)}, {"badlen", zarvoError(4)}, {"wrongid", zarvoError(9)}};
    for (const Row& row : rows) {
        // Each row gets a fresh gateway and relay, since the answer is fixed when the gateway
        // starts and a relay in FB_FAILED is of no further use here.
        WebsocketPeer gateway;
        ASSERT_TRUE(gateway.start("gateway", {{"answer", row.answer}}));
        Relay connection = relay(gateway.url());
        EXPECT_EQ(row.expected, connect(connection)) << row.answer;
        EXPECT_EQ(FallbackConnectionWebsocket::FB_FAILED, connection->state()) << row.answer;
        EXPECT_FALSE(connection->isReliable());
        connection->stop();
    }
}

TEST_F(WebsocketRelayTest, WebsocketThatNeverOpensGivesSeven)
{
    uint16_t closedPort = 0;
    {
        // Started only to learn a port number and destroyed at the end of this block, so the
        // relay's connect finds no listener.
        WebsocketPeer gone;
        ASSERT_TRUE(gone.start("echo"));
        closedPort = gone.port();
    }
    Relay connection = relay("ws://127.0.0.1:" + std::to_string(closedPort) + "/");
    EXPECT_EQ(zarvoError(7), connect(connection));
    EXPECT_EQ(FallbackConnectionWebsocket::FB_FAILED, connection->state());
}

TEST_F(WebsocketRelayTest, StopDuringTheHandshakeReadGivesStopped)
{
    Relay connection = relayTo({{"answer", "silence"}});
    const RelayBytes packet = plainPacket(100, 3);
    auto connected = armConnect(connection);
    ASSERT_TRUE(test::waitUntil([&] {
        // The state alone could be seen before the request is written. With one write counted and
        // a gateway that stays silent, the relay can only be waiting for the answer.
        return connection->state() == FallbackConnectionWebsocket::FB_HANDSHAKE &&
               connection->getConnectionStats().numwrite == 1;
    })) << "the handshake is out";
    EXPECT_EQ(zarvoError(7), send(connection, packet)) << "outside the data phase";
    EXPECT_EQ(1u, connection->getConnectionStats().numwrite) << "the refused send never reached the websocket";
    connection->stop();
    ASSERT_EQ(std::future_status::ready, connected.wait_for(test::boundedWait));
    // The stop completes the pending connect with 2, which sets it apart from the 7 given when the
    // websocket never opens.
    EXPECT_EQ(zarvoError(2), connected.get());
    EXPECT_EQ(FallbackConnectionWebsocket::FB_FAILED, connection->state());
}

} // namespace
} // namespace zarvo
