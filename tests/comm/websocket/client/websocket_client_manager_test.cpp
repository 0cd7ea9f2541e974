// The websocket client against a real websocket server (python3-websockets)
// on loopback: one packet per message both ways, the receive buffer's
// bounds, local and remote close, stop with open and connecting
// connections, and a reader that pauses while the peer floods it.
#include "comm/websocket/client/websocket_client_manager.h"

#include "comm/websocket/client/read_backpressure.h"
#include "framework/automatalist.h"
#include "framework/wschannelclient.h"
#include "support/black_hole.h"
#include "support/channels_test_util.h"
#include "support/framework_test_util.h"
#include "support/log_capture.h"
#include "support/packet_log_level.h"
#include "support/queued_messages.h"
#include "support/threads_test_util.h"
#include "support/websocket_peer.h"
#include "support/zarvo_error_code.h"
#include "util/zarvo_error.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

namespace zarvo {
namespace {

using zarvo::test::zarvoError;

using boost::system::error_code;
typedef boost::shared_ptr<WebsocketClientConnection> Connection;

// Holds the outcome of one receive. The bytes are cut to the length the callback reports, so a
// failure reported with length 0 leaves them empty.
struct Received
{
    error_code error;
    std::string bytes;
};

class WebsocketClientTest : public ::testing::Test
{
protected:
    // A skip returns before the manager exists, and gtest still runs TearDown afterwards, which is
    // why TearDown checks manager_ for null.
    void SetUp() override
    {
        framework_test::configure();
        if (WebsocketPeer::python().empty())
            GTEST_SKIP() << "python3-websockets is not installed";
        manager_ = WebsocketClientManager::create();
        ASSERT_TRUE(manager_);
    }
    // Several tests have already stopped the manager when this runs, so they also rely on stop()
    // being repeatable.
    void TearDown() override
    {
        if (manager_)
            manager_->stop();
    }

    // Turns the asynchronous connect into a blocking call: the callback fills a promise and the
    // caller waits on its future. The promise lives on this stack frame and is captured by
    // reference, which holds because get() does not return before the value is set. An error_code
    // that converts to false means success.
    static error_code connect(const Connection& connection)
    {
        std::promise<error_code> result;
        connection->asyncConnect([&](const error_code& error) { result.set_value(error); });
        auto future = result.get_future();
        EXPECT_EQ(std::future_status::ready, future.wait_for(test::boundedWait));
        return future.get();
    }

    // Waits for the completion in the same way as connect(). Waiting also keeps the caller's
    // string alive until the send has reported back, since the connection is handed a bare pointer
    // into it.
    static error_code send(const Connection& connection, const std::string& bytes)
    {
        std::promise<error_code> result;
        connection->asyncSendPacket(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                    [&](const error_code& error) { result.set_value(error); });
        auto future = result.get_future();
        EXPECT_EQ(std::future_status::ready, future.wait_for(test::boundedWait));
        return future.get();
    }

    // Starts a receive and returns at once, so a test can close or stop the connection while the
    // receive is pending. The buffer and the promise are shared with the callback because this
    // function's frame is gone when the packet arrives; with locals the callback would write into
    // dead memory.
    static std::future<Received> armReceive(const Connection& connection, std::size_t capacity)
    {
        auto buffer = std::make_shared<std::string>(capacity, '\0');
        auto result = std::make_shared<std::promise<Received>>();
        connection->asyncRecvPacket(reinterpret_cast<unsigned char*>(&(*buffer)[0]), capacity,
                                    [buffer, result](const error_code& error, std::size_t length) {
                                        result->set_value(Received{error, buffer->substr(0, length)});
                                    });
        return result->get_future();
    }

    // The blocking form of armReceive(), for tests that expect a packet or an error straight away.
    static Received receive(const Connection& connection, std::size_t capacity)
    {
        auto future = armReceive(connection, capacity);
        EXPECT_EQ(std::future_status::ready, future.wait_for(test::boundedWait));
        return future.get();
    }

    // Creates and connects in one step. Creating a connection does not connect it, so tests that
    // need a connect to fail or hang call createConnection() themselves.
    Connection open(const WebsocketPeer& peer)
    {
        Connection connection = manager_->createConnection(peer.url());
        EXPECT_TRUE(connection);
        EXPECT_FALSE(connect(connection));
        return connection;
    }

    boost::shared_ptr<WebsocketClientManager> manager_;
};

TEST_F(WebsocketClientTest, CreatesConnectionsOnlyForPlainWsUrls)
{
    // Nothing listens at these addresses as far as the test cares: createConnection() is judged on
    // the URL alone and no connect follows. A refused URL yields a null connection and a log line
    // that ends with the address.
    LogCapture log;
    PacketLogLevel errors(Log::DEFAULT, LogMask::error);
    EXPECT_TRUE(manager_->createConnection("ws://127.0.0.1:1/relay"));
    EXPECT_TRUE(manager_->createConnection("ws://[::1]:8080/"));
    EXPECT_FALSE(manager_->createConnection("wss://127.0.0.1/x"));
    EXPECT_TRUE(log.contains("Websocket connection could not be created: endpoint not secure, address: wss://127.0.0.1/x"));
    EXPECT_FALSE(manager_->createConnection("no url at all"));
    EXPECT_TRUE(log.contains(", address: no url at all"));
    manager_->stop();
    // Clears the earlier refusals, so the empty log below shows that a stopped manager turns down
    // even a valid URL without logging anything.
    log.clear();
    EXPECT_FALSE(manager_->createConnection("ws://127.0.0.1:1/relay"));
    EXPECT_TRUE(log.lines().empty());
    manager_->stop();
}

TEST_F(WebsocketClientTest, CarriesOnePacketPerMessageWithinTheBuffer)
{
    WebsocketPeer peer;
    ASSERT_TRUE(peer.start("echo"));
    Connection connection = open(peer);
    // Each message is echoed into a 100-byte buffer. Sizes 0 and 100 fit, 101 is one too many and
    // gives error 5 with no bytes, and the 7-byte message after it shows that the oversized one
    // was dropped whole and the connection still works.
    struct Row
    {
        std::size_t size;
        error_code expected;
    } rows[] = {{0, error_code()}, {100, error_code()}, {101, zarvoError(5)}, {7, error_code()}};
    for (const Row& row : rows) {
        // The fill letter depends on the size, so a stale buffer from another row would not
        // compare equal: 100 % 26 is 22, giving 'w', while 7 gives 'h'.
        const std::string message(row.size, char('a' + row.size % 26));
        EXPECT_FALSE(send(connection, message));
        const Received received = receive(connection, 100);
        EXPECT_EQ(row.expected, received.error) << row.size;
        EXPECT_EQ(row.expected ? std::string() : message, received.bytes) << row.size;
    }
    // All four sends count as writes. The 101-byte echo counts neither as a read nor in the bytes,
    // which leaves 0 + 100 + 7 = 107.
    EXPECT_EQ(4u, connection->getConnectionStats().numwrite);
    EXPECT_EQ(3u, connection->getConnectionStats().numread) << "only delivered packets count";
    EXPECT_EQ(107u, connection->getConnectionStats().readbytes);

    // Until here a receive could be waiting before its echo came. Waiting for three queued
    // messages forces the other path, in which packets arrive with no receive pending and must be
    // kept in order.
    QueuedMessages queued;
    for (const char* message : {"one", "two", "three"})
        send(connection, message);
    ASSERT_TRUE(queued.waitFor(3)) << "the echoes are queued before the receive";
    for (const char* message : {"one", "two", "three"})
        EXPECT_EQ(message, receive(connection, 100).bytes) << "queued before the receive, delivered in order";

    // The peer answers with what follows the TEXT: prefix, sent as a text frame, so the prefix is
    // absent from the expected bytes.
    send(connection, "TEXT:plain text");
    EXPECT_EQ("plain text", receive(connection, 100).bytes) << "a text frame counts as a packet";
}

TEST_F(WebsocketClientTest, LocalCloseReachesTheServerAsOk)
{
    WebsocketPeer peer;
    ASSERT_TRUE(peer.start("echo"));
    Connection connection = open(peer);
    // The receive has to be pending before the close, because the first check is that closing
    // completes it with error 2 and does not leave it waiting.
    auto pending = armReceive(connection, 100);
    connection->close();
    // A second close must change nothing: the peer still records a single close.
    connection->close();
    ASSERT_EQ(std::future_status::ready, pending.wait_for(test::boundedWait));
    EXPECT_EQ(zarvoError(2), pending.get().error);
    EXPECT_TRUE(test::waitUntil([&] { return peer.closes().size() == 1; }));
    EXPECT_EQ(std::vector<std::string>{"1000 ok"}, peer.closes());
    // A closed connection stays closed. A new receive ends with the same error 2 as the pending
    // one did, and a new connect fails with 7.
    EXPECT_EQ(zarvoError(2), receive(connection, 100).error) << "a receive after the close";
    EXPECT_EQ(zarvoError(7), connect(connection));
    EXPECT_TRUE(send(connection, "late")) << "refused by the library";
}

TEST_F(WebsocketClientTest, RemoteCloseEndsAPendingReceive)
{
    WebsocketPeer peer;
    ASSERT_TRUE(peer.start("echo"));
    Connection connection = open(peer);
    auto pending = armReceive(connection, 100);
    // The peer takes this message as an order to close with code 4000. The pending receive ends
    // with error 2, the same as after a local close, so the reader cannot tell the two apart by
    // the error.
    send(connection, "CLOSE:4000");
    ASSERT_EQ(std::future_status::ready, pending.wait_for(test::boundedWait));
    EXPECT_EQ(zarvoError(2), pending.get().error);
}

TEST_F(WebsocketClientTest, FailedConnectCompletesOnceWithSeven)
{
    // The endpoint only carries the port number out of the block. The peer is destroyed at the
    // block's end, which leaves a port that was just in use and now has no listener.
    boost::asio::ip::tcp::endpoint closed;
    {
        WebsocketPeer gone;
        ASSERT_TRUE(gone.start("echo"));
        closed.port(gone.port());
    }
    Connection connection = manager_->createConnection("ws://127.0.0.1:" + std::to_string(closed.port()) + "/");
    // Counts each call but fills the promise on the first one only, since a second set_value()
    // would throw inside the callback instead of showing up in the count.
    std::atomic<int> calls{0};
    std::promise<error_code> result;
    connection->asyncConnect([&](const error_code& error) {
        if (++calls == 1)
            result.set_value(error);
    });
    auto future = result.get_future();
    ASSERT_EQ(std::future_status::ready, future.wait_for(test::boundedWait));
    EXPECT_EQ(zarvoError(7), future.get());
    // Nothing signals that no second callback comes; one would follow the
    // first on loopback within milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1, calls.load());
}

TEST_F(WebsocketClientTest, StopDetachesOpenAndConnectingConnections)
{
    WebsocketPeer peer;
    ASSERT_TRUE(peer.start("echo"));
    // Keeps the connections alive for the whole test, so that the receives end because of stop()
    // and not because a last reference was dropped.
    std::vector<Connection> connections;
    std::vector<std::future<Received>> receives;
    for (int i = 0; i < 3; ++i) {
        connections.push_back(open(peer));
        receives.push_back(armReceive(connections.back(), 100));
    }
    // The black hole keeps the connect from finishing, so stop() meets a connection that is still
    // connecting beside three that are open. The open ones end their receives with error 2, while
    // the unfinished connect reports 7.
    BlackHole hole;
    Connection hanging = manager_->createConnection("ws://127.0.0.1:" + std::to_string(hole.endpoint().port()) + "/");
    std::promise<error_code> connectResult;
    hanging->asyncConnect([&](const error_code& error) { connectResult.set_value(error); });

    manager_->stop();
    for (auto& pending : receives) {
        ASSERT_EQ(std::future_status::ready, pending.wait_for(test::boundedWait));
        EXPECT_EQ(zarvoError(2), pending.get().error);
    }
    // The future may be taken after the callback has already run, as a promise keeps its value
    // until then.
    auto connect = connectResult.get_future();
    ASSERT_EQ(std::future_status::ready, connect.wait_for(test::boundedWait));
    EXPECT_EQ(zarvoError(7), connect.get());
    EXPECT_TRUE(test::waitUntil([&] { return peer.closes().size() == 3; })) << "the server sees each end";
    manager_->stop();
}

// A peer that sends faster than its reader takes: the connection stops
// reading while it holds too much, and every message still arrives in order.
TEST_F(WebsocketClientTest, FloodIsHeldBackAndArrivesInOrder)
{
    WebsocketPeer peer;
    ASSERT_TRUE(peer.start("echo"));
    Connection connection = open(peer);
    // The flood is 300 messages of 60000 bytes, 18 million in all, and each fits the 65536-byte
    // buffer used below.
    constexpr int count = 300;
    constexpr int size = 60000;
    QueuedMessages queued;
    send(connection, "FLOOD:" + std::to_string(count) + ":" + std::to_string(size));
    // The flood piles up before the reader takes any, until the message
    // that takes the connection over its bound pauses its reading.
    ASSERT_TRUE(queued.waitFor(ReadBackpressure::defaultLimit / size + 1));
    for (int i = 0; i < count; ++i) {
        const Received received = receive(connection, 65536);
        ASSERT_FALSE(received.error) << i;
        ASSERT_EQ(std::size_t(size), received.bytes.size());
        // The index is in bytes 2 and 3, high byte first: 299 arrives as 1 and 43, and 1 * 256 +
        // 43 is 299. The casts to uint8_t keep a byte of 128 or more from turning negative where
        // char is signed.
        const int index = (uint8_t(received.bytes[2]) << 8) | uint8_t(received.bytes[3]);
        ASSERT_EQ(i, index);
    }
}

// The websocket network channel over a real connection: what it sends
// reaches the peer, and what the peer sends comes back as messages.
TEST_F(WebsocketClientTest, FeedsTheWebsocketChannel)
{
    WebsocketPeer peer;
    ASSERT_TRUE(peer.start("echo"));
    std::shared_ptr<AutomataList> list = AutomataList::create("websocket channel");
    boost::shared_ptr<channels_test::RecordingFactory> factory(new channels_test::RecordingFactory(AutomataId('c', 7, 0)));
    boost::shared_ptr<WSChannelClient> channel = WSChannelClient::create(list, factory);
    Connection connection = open(peer);
    // The channel must be receiving before anything is sent, since the packets it sends come back
    // as echoes and the factory is where they are counted.
    channel->startReceiveMessages(connection);
    // The endpoint holds weak references, so the local connection and channel are what keep both
    // alive while messages are in flight.
    const Endpoint peerEndpoint{boost::weak_ptr<WebsocketConnection>(connection),
                                boost::weak_ptr<NetworkChannel>(channel)};
    const std::string packets[] = {"first packet", "second packet"};
    for (const std::string& packet : packets)
        EXPECT_TRUE(channel->sendMessage(peerEndpoint, reinterpret_cast<const unsigned char*>(packet.data()), packet.size()));
    ASSERT_TRUE(test::waitUntil([&] { return factory->count() == 2; }));
    const std::vector<channels_test::Received> received = factory->received();
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(packets[i], std::string(received[i].bytes.begin(), received[i].bytes.end()));
    connection->close();
}

// Traces one bound of 100 through a full cycle. The held amount goes 60, 100, 110 and 120: exactly
// 100 does not pause, 110 does, and 120 reports nothing new because reading is already paused.
TEST(ReadBackpressure, PausesAboveTheLimitAndResumesBelowHalf)
{
    ReadBackpressure bound(100);
    int pauses = 0;
    int resumes = 0;
    const auto pause = [&pauses] { ++pauses; };
    const auto resume = [&resumes] { ++resumes; };
    EXPECT_FALSE(bound.received(60, pause));
    EXPECT_FALSE(bound.received(40, pause)) << "at the limit";
    EXPECT_TRUE(bound.received(10, pause)) << "above it: pause";
    EXPECT_FALSE(bound.received(10, pause)) << "already paused";
    // Taking 60 leaves 60, and taking 20 more leaves 40. Resuming waits for less than half the
    // limit, here 50, so reading does not switch on and off around a single threshold.
    EXPECT_FALSE(bound.taken(60, resume)) << "60 left, not below half";
    EXPECT_TRUE(bound.taken(20, resume)) << "below half: resume";
    // Takes more than the 40 still held. The count must not wrap below zero: the next 100 is
    // accepted without a pause, which a huge wrapped value or the leftover 40 would prevent.
    EXPECT_FALSE(bound.taken(1000, resume)) << "not paused";
    EXPECT_FALSE(bound.received(100, pause));
    EXPECT_EQ(pauses, 1);
    EXPECT_EQ(resumes, 1);
}

} // namespace
} // namespace zarvo
