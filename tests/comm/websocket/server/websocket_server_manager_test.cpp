// The websocket server with real websocket clients: the project's own client
// and python3-websockets. Accept order, packets both ways, the receive
// buffer's bound, a reader that pauses while a client floods it, the
// inactivity monitor, close and stop.
#include "comm/websocket/server/websocket_server_manager.h"

#include "comm/websocket/client/read_backpressure.h"
#include "comm/websocket/client/websocket_client_manager.h"
#include "support/framework_test_util.h"
#include "support/queued_messages.h"
#include "support/startup_external_peer.h"
#include "support/threads_test_util.h"
#include "support/websocket_peer.h"
#include "support/zarvo_error_code.h"
#include "util/zarvo_error.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <future>
#include <thread>

namespace zarvo {
namespace {

using zarvo::test::zarvoError;

using boost::system::error_code;
typedef boost::shared_ptr<WebsocketServerConnection> ServerConnection;
typedef boost::shared_ptr<WebsocketClientConnection> ClientConnection;

// Outcome of one receive on either side. An error that delivers nothing leaves the bytes empty.
struct Received
{
    error_code error;
    std::string bytes;
};

// A template, so that the same helper serves client and server connections. The callback shares
// ownership of the buffer and the promise, because it may run long after this function has
// returned, even after a caller has given up waiting.
template <typename Connection> std::future<Received> armReceive(const Connection& connection, std::size_t capacity)
{
    auto buffer = std::make_shared<std::string>(capacity, '\0');
    auto result = std::make_shared<std::promise<Received>>();
    connection->asyncRecvPacket(reinterpret_cast<unsigned char*>(&(*buffer)[0]), capacity,
                                [buffer, result](const error_code& error, std::size_t length) {
                                    result->set_value(Received{error, buffer->substr(0, length)});
                                });
    return result->get_future();
}

// A receive that never completes fails the test instead of hanging it.
template <typename Connection> Received receive(const Connection& connection, std::size_t capacity)
{
    auto future = armReceive(connection, capacity);
    if (future.wait_for(test::boundedWait) != std::future_status::ready) {
        // Returning an error here matters because get() on an unfinished future would block for
        // good. The late callback still has its own buffer to write to.
        ADD_FAILURE() << "the receive did not complete";
        return Received{make_error_code(boost::system::errc::timed_out), {}};
    }
    return future.get();
}

// Does not wait for completion and ignores the result, which lets a test issue hundreds of sends
// in a row. A send that fails shows up as a missing message at the receiving end.
template <typename Connection> void send(const Connection& connection, const std::string& bytes)
{
    connection->asyncSendPacket(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                [](const error_code&) {});
}

class WebsocketServerTest : public ::testing::Test
{
protected:
    // The server object is created before the possible skip and the client manager after it, so
    // TearDown may use server_ without a check but must test clients_.
    void SetUp() override
    {
        framework_test::configure();
        port_ = ExternalPeer::freeLoopbackPort(ExternalPeer::Protocol::tcp);
        server_ = boost::make_shared<WebsocketServerManager>(port_);
        if (!server_->start())
            GTEST_SKIP() << "no IPv6 wildcard listener here";
        clients_ = WebsocketClientManager::create();
    }
    // The clients go first and the server second, with cleanup() following stop(). Tests that have
    // already stopped the server come through here again.
    void TearDown() override
    {
        if (clients_)
            clients_->stop();
        server_->stop();
        server_->cleanup();
    }

    // Takes the next connection the server has to offer. It can be called after the client has
    // connected, as most tests do, so the server has to hold opened connections until somebody
    // accepts them.
    ServerConnection accept()
    {
        std::promise<ServerConnection> result;
        server_->asyncAccept([&](const error_code& error, const ServerConnection& connection) {
            EXPECT_FALSE(error);
            result.set_value(connection);
        });
        auto future = result.get_future();
        EXPECT_EQ(std::future_status::ready, future.wait_for(test::boundedWait));
        return future.get();
    }

    // Returns only when the connect has completed, so two calls in a row fix the order in which
    // the server sees the connections.
    ClientConnection connectClient()
    {
        ClientConnection client = clients_->createConnection("ws://127.0.0.1:" + std::to_string(port_) + "/");
        std::promise<error_code> connected;
        client->asyncConnect([&](const error_code& error) { connected.set_value(error); });
        auto future = connected.get_future();
        EXPECT_EQ(std::future_status::ready, future.wait_for(test::boundedWait));
        EXPECT_FALSE(future.get());
        return client;
    }

    uint16_t port_ = 0;
    boost::shared_ptr<WebsocketServerManager> server_;
    boost::shared_ptr<WebsocketClientManager> clients_;
};

TEST_F(WebsocketServerTest, AcceptsInOpeningOrderAndCarriesPacketsBothWays)
{
    // Both clients are open before the first accept. Each accepted connection then sends its own
    // text, and a swapped order would deliver the text to the wrong client.
    ClientConnection first = connectClient();
    ClientConnection second = connectClient();
    ServerConnection acceptedFirst = accept();
    ServerConnection acceptedSecond = accept();
    send(acceptedFirst, "to first");
    send(acceptedSecond, "to second");
    EXPECT_EQ("to first", receive(first, 100).bytes);
    EXPECT_EQ("to second", receive(second, 100).bytes);

    // 70000 bytes exceed the 65536-byte buffer, so that receive fails with error 5. The message is
    // dropped whole and the following receive gets the next one, not the remainder.
    send(first, std::string(70000, 'x'));
    send(first, "next");
    EXPECT_EQ(zarvoError(5), receive(acceptedFirst, 65536).error);
    EXPECT_EQ("next", receive(acceptedFirst, 65536).bytes);
    // One write, "to first", and one read, "next". The dropped message does not count as a read.
    EXPECT_EQ(2u, acceptedFirst->getConnectionStats().numread + acceptedFirst->getConnectionStats().numwrite);
}

TEST_F(WebsocketServerTest, ReceivesFromThePythonClient)
{
    if (WebsocketPeer::python().empty())
        GTEST_SKIP() << "python3-websockets is not installed";
    // The client runs on its own thread while this one accepts and receives. The checks up to
    // join() are non-fatal for a reason: an ASSERT would return early and destroy a joinable
    // thread, which terminates the program.
    std::thread client([&] {
        WebsocketPeer::runClient("ws://127.0.0.1:" + std::to_string(port_) + "/", 3, 100, 20, 200);
    });
    ServerConnection accepted = accept();
    for (int i = 0; i < 3; ++i) {
        const Received received = receive(accepted, 65536);
        EXPECT_FALSE(received.error);
        EXPECT_EQ(100u, received.bytes.size());
        // The client numbers its messages, and the low byte of the number is at index 3. With
        // three messages the values are 0, 1 and 2.
        EXPECT_EQ(i, received.bytes[3]);
    }
    EXPECT_EQ(zarvoError(2), receive(accepted, 65536).error) << "the client closed";
    client.join();
}

// A client that sends faster than the server's reader takes: the server
// stops reading while it holds too much, the connection stays open while
// paused, and every message arrives in order once the reader catches up.
TEST_F(WebsocketServerTest, FloodIsHeldBackAndArrivesInOrder)
{
    ClientConnection client = connectClient();
    ServerConnection accepted = accept();
    // 300 messages of 60000 bytes each stay below the 65536-byte receive buffer, so only the
    // amount held, not the size of one message, is under test.
    constexpr int count = 300;
    constexpr std::size_t size = 60000;
    QueuedMessages queued;
    for (int i = 0; i < count; ++i) {
        std::string message(size, 'f');
        // Writes the index high byte first: 299 becomes 1 and 43, and the reader below puts them
        // together again as 1 * 256 + 43.
        message[0] = char(i >> 8);
        message[1] = char(i);
        send(client, message);
    }
    // The division rounds down, so adding one gives the first count whose total is above the
    // limit. With a limit of 100 and messages of 30 that is 4, since three make 90 and four make
    // 120. Receiving earlier could drain the queue before the bound is ever reached.
    ASSERT_TRUE(queued.waitFor(ReadBackpressure::defaultLimit / size + 1));
    for (int i = 0; i < count; ++i) {
        const Received received = receive(accepted, 65536);
        ASSERT_FALSE(received.error) << i;
        ASSERT_EQ(size, received.bytes.size());
        ASSERT_EQ(i, (uint8_t(received.bytes[0]) << 8) | uint8_t(received.bytes[1]));
    }
}

TEST_F(WebsocketServerTest, InactivityClosesOnlyTheQuietConnection)
{
    ClientConnection busy = connectClient();
    ClientConnection quiet = connectClient();
    ServerConnection busyServer = accept();
    ServerConnection quietServer = accept();
    // Armed before the monitors start, so the moment the quiet connection ends can be seen from
    // the loop.
    auto quietEnd = armReceive(quiet, 100);
    busyServer->startInactivityMonitor(100);
    quietServer->startInactivityMonitor(100);
    // Zero means the end has not been seen yet, so the loop stores i + 1: an end noticed after the
    // third tick is recorded as 3. The tick count tells a close during the traffic from one that
    // came after it.
    int ticksBeforeQuietEnded = 0;
    for (int i = 0; i < 8; ++i) {
        send(busyServer, "tick");
        // The busy side's traffic, a tick every 50 ms, is what the test scripts.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // A wait of zero seconds only polls, which keeps the ticks evenly spaced.
        if (ticksBeforeQuietEnded == 0 && quietEnd.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            ticksBeforeQuietEnded = i + 1;
    }
    ASSERT_EQ(std::future_status::ready, quietEnd.wait_for(test::boundedWait));
    EXPECT_EQ(zarvoError(2), quietEnd.get().error);
    EXPECT_GT(ticksBeforeQuietEnded, 0) << "the quiet one closes while the busy one still talks";
    // No receive was pending on the busy client during the loop, so its ticks were queued. Reading
    // all eight shows that none was lost and that sending alone kept the connection from counting
    // as inactive.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ("tick", receive(busy, 100).bytes) << "the busy one stays open";
}

TEST_F(WebsocketServerTest, StopEndsPendingAcceptsAndConnections)
{
    ClientConnection client = connectClient();
    ServerConnection accepted = accept();
    auto clientEnd = armReceive(client, 100);
    auto serverEnd = armReceive(accepted, 100);
    // No further client connects, so this accept stays pending until stop(). It must then complete
    // with error 2 and a null connection.
    std::promise<error_code> pendingAccept;
    server_->asyncAccept([&](const error_code& error, const ServerConnection& connection) {
        EXPECT_FALSE(connection);
        pendingAccept.set_value(error);
    });
    // Closing the accepted connection ends the pending receives on both sides with error 2 while
    // the server itself keeps running. The second close must have no effect.
    accepted->close();
    accepted->close();
    ASSERT_EQ(std::future_status::ready, serverEnd.wait_for(test::boundedWait));
    EXPECT_EQ(zarvoError(2), serverEnd.get().error);
    ASSERT_EQ(std::future_status::ready, clientEnd.wait_for(test::boundedWait));
    EXPECT_EQ(zarvoError(2), clientEnd.get().error);

    server_->stop();
    // Only stop() can have completed this accept, as the connection closed above had already been
    // accepted.
    auto acceptResult = pendingAccept.get_future();
    ASSERT_EQ(std::future_status::ready, acceptResult.wait_for(test::boundedWait));
    EXPECT_EQ(zarvoError(2), acceptResult.get());
    server_->stop();
}

TEST(WebsocketServerManager, StopAfterAFailedStartIsQuiet)
{
    framework_test::configure();
    const uint16_t port = ExternalPeer::freeLoopbackPort(ExternalPeer::Protocol::tcp);
    // The first server has to keep running while the second tries the same port, because that is
    // what makes the second start fail.
    auto first = boost::make_shared<WebsocketServerManager>(port);
    if (!first->start())
        GTEST_SKIP() << "no IPv6 wildcard listener here";
    auto second = boost::make_shared<WebsocketServerManager>(port);
    EXPECT_FALSE(second->start()) << "the port is taken";
    // The second server never started, and stop() must cope with that twice over. The first is
    // stopped, cleaned up and stopped again, so stop() must also work after cleanup().
    second->stop();
    second->stop();
    first->stop();
    first->cleanup();
    first->stop();
}

} // namespace
} // namespace zarvo
