// The TCP relay against the test relay gateway and a socat echo on
// 127.0.0.1: both handshakes, the failure table row by row, membership in
// the relay set and the registry, and the lifetime of a relay whose owners
// let go while its operations are pending.
#include "comm/fallback/fb_connection_tcp.h"

#include "comm/fallback/fb_connection_cache.h"
#include "comm/fallback/fb_connection_manager.h"
#include "crypto/certificate.h"
#include "crypto/cryptocontext.h"
#include "support/crypto_fixtures.h"
#include "support/framework_test_util.h"
#include "support/log_capture.h"
#include "support/packet_log_level.h"
#include "support/relay_gateway.h"
#include "support/startup_external_peer.h"
#include "support/threads_test_util.h"
#include "support/zarvo_error_code.h"
#include "util/zarvo_error.h"
#include "util/zarvo_io_service.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <thread>

namespace zarvo {
namespace {

using zarvo::test::zarvoError;

using boost::system::error_code;

// Runs real TCP relays on a one-thread io service and checks them through completion codes, state
// strings, log lines and the registry. The fixture creates relays in a shared manager and turns
// their callbacks into futures, so most tests read as a plain sequence: create, connect, send,
// receive, stop. Tests that need operations to overlap call the async methods themselves. A relay
// can leave the manager's set while its object lives on, so the tests check set membership by
// calling close_all and the registry by its size.
boost::shared_ptr<CryptoContext> tcpRelayCrypto()
{
    const CryptoFixtures& fx = CryptoFixtures::get();
    boost::shared_ptr<CryptoContext> crypto = CryptoContext::create();
    // Only the local certificate is loaded with its key. The remote one is the device's
    // certificate, whose key the scripted gateway gets from answering().
    crypto->localCertificate_ = Certificate::createFromFileWithKey(fx.userCert, fx.userKey, "", true);
    crypto->remoteCertificate_ = Certificate::createFromFile(fx.deviceCert, true);
    return crypto;
}

// Builds a script for the given answer. The device key is set for plain relays too, so one script
// serves both handshakes. Tests change further fields, such as wrongId or resetAfterAnswer, before
// they build the gateway from it.
RelayGateway::Script answering(RelayGateway::Script::Answer answer)
{
    RelayGateway::Script script;
    script.answer = answer;
    script.keyPemPath = CryptoFixtures::get().deviceKey;
    return script;
}

class TcpRelayTest : public ::testing::Test
{
protected:
    ~TcpRelayTest() override
    {
        // Relays still in the set are closed while the io service is running, and the service is
        // stopped after that. A relay that a test has already stopped can still be around here,
        // which is harmless because stop may be repeated.
        manager_->close_all();
        io_->stop();
    }

    // Creates a relay with a newly generated gateway id and registers it with the fixture's
    // manager. It does not connect yet, so a test can look at the initial state or change the
    // gateway first.
    boost::shared_ptr<FallbackConnectionTCP> relay(const boost::asio::ip::tcp::endpoint& gateway, bool encrypted = false)
    {
        GatewayConnectionId id;
        id.generateId();
        auto context = FallbackConnectionContext::createTcpContext(NSI{7, 8, 9}, id, gateway, FB_PEER_CLIENT,
                                                                   encrypted ? tcpRelayCrypto() : nullptr);
        // createTcpContext takes no encryption flag, so it is set here and has to agree with the
        // crypto context passed above: present for true, null for false.
        context->encrypted = encrypted;
        return FallbackConnectionTCP::create(io_, context, manager_);
    }

    // The connect's result, and whether it ran on an io thread.
    error_code connect(const boost::shared_ptr<FallbackConnectionTCP>& connection)
    {
        // The callback refers to this promise and to onIoThread on the stack, so the method must
        // not return before the callback has run. The blocking get() at the end ensures this even
        // when the bounded wait has expired.
        std::promise<error_code> result;
        const std::thread::id caller = std::this_thread::get_id();
        bool onIoThread = false;
        connection->asyncConnect([&, caller](const error_code& error) {
            // Written before set_value, so the write is visible to the caller once the future is
            // ready. A callback run inline from asyncConnect would see the caller's own thread id
            // and leave the flag false.
            onIoThread = std::this_thread::get_id() != caller;
            result.set_value(error);
        });
        auto future = result.get_future();
        EXPECT_EQ(std::future_status::ready, future.wait_for(test::boundedWait));
        EXPECT_TRUE(onIoThread) << "posted to the relay's io thread";
        return future.get();
    }

    // Blocks until the completion has run, so the packet need only outlive this call and a test
    // that sends through it has one send outstanding at a time. Tests of overlapping sends must
    // call asyncSendPacket directly.
    error_code send(const boost::shared_ptr<FallbackConnectionTCP>& connection, const RelayBytes& packet)
    {
        std::promise<error_code> result;
        connection->asyncSendPacket(packet.data(), packet.size(), [&](const error_code& error) { result.set_value(error); });
        auto future = result.get_future();
        EXPECT_EQ(std::future_status::ready, future.wait_for(test::boundedWait));
        return future.get();
    }

    // Returns the bytes of one packet, cut to the length the completion reports, and passes its
    // code out through error. The error is stored before the promise is fulfilled, so the caller
    // reads it only after it was written.
    RelayBytes receive(const boost::shared_ptr<FallbackConnectionTCP>& connection, error_code& error)
    {
        // One byte more than the largest 16-bit length, 65535, so the biggest packet sent in these
        // tests fits.
        RelayBytes buffer(65536);
        std::promise<std::size_t> result;
        connection->asyncRecvPacket(buffer.data(), buffer.size(), [&](const error_code& e, std::size_t n) {
            error = e;
            result.set_value(n);
        });
        auto future = result.get_future();
        EXPECT_EQ(std::future_status::ready, future.wait_for(test::boundedWait));
        buffer.resize(future.get());
        return buffer;
    }

    // Whether the relay is still in the set: close_all would close it.
    static std::size_t registered() { return FallbackConnectionCacheAsJson().size(); }

    // Threads read the configuration, so it comes first.
    const bool configured_ = (framework_test::configure(), true);
    std::shared_ptr<ZarvoIoService> io_ = ZarvoIoService::createStarted("CP_FB", 1);
    boost::shared_ptr<FallbackConnectionManager> manager_ = FallbackConnectionManager::create();
};

TEST_F(TcpRelayTest, BothHandshakesReachTheDataPhaseAndCarryPackets)
{
    for (bool encrypted : {false, true}) {
        RelayGateway gateway(answering(RelayGateway::Script::gwConnU));
        // The capture and the info level must be in place before the relay stops, because the
        // closing line is counted from this log.
        LogCapture log;
        PacketLogLevel info(Log::FALLBACK, LogMask::info);
        auto connection = relay(gateway.tcpEndpoint(), encrypted);
        EXPECT_EQ("FB_INIT", connection->stateString());
        EXPECT_EQ("", connection->name());
        EXPECT_EQ(Endpoint(), connection->local());
        EXPECT_EQ(Endpoint(endpoint::TcpAddress(gateway.tcpEndpoint())), connection->endpoint());
        // Creation alone registers the relay, before any connect. The count of 1 also shows that
        // the relay of the previous round is gone.
        EXPECT_EQ(1u, registered());

        ASSERT_FALSE(connect(connection)) << "encrypted " << encrypted;
        EXPECT_EQ("FB_DATA", connection->stateString());
        EXPECT_TRUE(connection->isOpen());
        EXPECT_EQ(!encrypted, connection->isMicroTcpFallback());
        EXPECT_EQ(!encrypted, connection->isReliable()) << "only GW_CONN_U gives remote flags";
        EXPECT_EQ(1, gateway.answered());
        EXPECT_EQ(0, gateway.rejected());

        const RelayBytes packet = plainPacket(1200, 0x5A);
        EXPECT_FALSE(send(connection, packet));
        error_code error;
        EXPECT_EQ(packet, receive(connection, error));
        EXPECT_FALSE(error);
        // A snapshot taken before the stop. The handshake counts as one write and one read and the
        // echoed packet as another of each, which gives 2 and 2; the byte totals must reappear in
        // the closing line.
        const ConnectionStats stats = connection->getConnectionStats();
        EXPECT_EQ(2u, stats.numwrite);
        EXPECT_EQ(2u, stats.numread);

        EXPECT_TRUE(connection->stop());
        EXPECT_TRUE(connection->isClosed());
        EXPECT_TRUE(connection->stop()) << "a second stop is harmless";
        // Counted after both stops, so a second closing line would give 2. The local field is
        // empty, in line with the default endpoint that local() returned.
        EXPECT_EQ(1u, log.linesContaining(" FB CLOSED: sent=" + std::to_string(stats.writebytes) +
                                          ", received=" + std::to_string(stats.readbytes) + ", local=, remote=Tcp:127.0.0.1:")
                          .size());
        connection.reset();
        // The gateway closes its side once its script ends, so the completion
        // of the cancelled receive may still hold the connection a moment.
        EXPECT_TRUE(test::waitUntil([] { return registered() == 0; })) << "the deleter unregisters";
    }
}

TEST_F(TcpRelayTest, RefusedConnectLeavesTheSetAndKeepsItsState)
{
    boost::asio::ip::tcp::endpoint closed;
    {
        // The peer is created only to obtain a loopback port. It is destroyed at the end of this
        // block, so nothing listens there when the relay connects.
        ScriptedTcpPeer gone([](ScriptedTcpPeer::Socket&) {});
        closed = gone.endpoint();
    }
    auto connection = relay(closed);
    EXPECT_EQ(error_code(boost::asio::error::connection_refused), connect(connection));
    EXPECT_EQ("FB_CONNECTING", connection->stateString());
    // If the failed connect had left the relay in the set, this call would close it and the state
    // would turn to FB_CLOSED. The unchanged state is the evidence that it is out.
    manager_->close_all();
    EXPECT_EQ("FB_CONNECTING", connection->stateString()) << "no longer in the set";
    connection.reset();
    EXPECT_TRUE(test::waitUntil([] { return registered() == 0; }));
}

TEST_F(TcpRelayTest, UnbuildableHandshakeGivesEightAndLeavesTheSet)
{
    RelayGateway gateway(answering(RelayGateway::Script::gwConnU));
    auto context = FallbackConnectionContext::createTcpContext(NSI{1, 2, 3}, GatewayConnectionId(),
                                                               gateway.tcpEndpoint(), FB_PEER_CLIENT, tcpRelayCrypto());
    context->encrypted = true;
    // The encrypted handshake cannot be built without the local certificate. The gateway itself is
    // reachable, so the TCP connect succeeds and the failure comes only in FB_HANDSHAKE.
    context->cryptoContext->localCertificate_.reset();
    auto unbuildable = FallbackConnectionTCP::create(io_, context, manager_);
    EXPECT_EQ(zarvoError(8), connect(unbuildable));
    EXPECT_EQ("FB_HANDSHAKE", unbuildable->stateString());
    // This failure takes the relay out of the set without closing it, unlike the failures in
    // HandshakeFailuresStopTheRelay, which end in FB_CLOSED.
    manager_->close_all();
    EXPECT_EQ("FB_HANDSHAKE", unbuildable->stateString()) << "no longer in the set";
}

// Both rows fail after the request has gone out, while the relay expects the answer. Such a
// failure closes the relay by itself; the test never calls stop.
TEST_F(TcpRelayTest, HandshakeFailuresStopTheRelay)
{
    struct Row
    {
        const char* what;
        RelayGateway::Script script;
        error_code expected;
    } rows[] = {
        {"answer with another id", answering(RelayGateway::Script::gwConnU), zarvoError(9)},
        {"gateway closes instead of answering", answering(RelayGateway::Script::hangUp), boost::asio::error::eof},
    };
    // The first row needs a well-formed answer that differs only in its id, so the flag is added
    // to the script that answering() built.
    rows[0].script.wrongId = true;
    for (const Row& row : rows) {
        RelayGateway gateway(row.script);
        auto connection = relay(gateway.tcpEndpoint());
        EXPECT_EQ(row.expected, connect(connection)) << row.what;
        EXPECT_EQ("FB_CLOSED", connection->stateString()) << row.what;
        EXPECT_TRUE(test::waitUntil([&] { return gateway.ended() == 1; })) << row.what;
    }
}

TEST_F(TcpRelayTest, SecondSendIsRefusedOnTheIoThread)
{
    RelayGateway gateway(answering(RelayGateway::Script::gwConnU));
    auto connection = relay(gateway.tcpEndpoint());
    ASSERT_FALSE(connect(connection));
    const RelayBytes packet = plainPacket(16000, 1);
    std::promise<error_code> first;
    std::promise<std::pair<error_code, bool>> second;
    const std::thread::id caller = std::this_thread::get_id();
    // The io thread waits, so that the first send is still outstanding.
    test::Latch release;
    // With the only io thread parked here, no write completion can be handled between the two
    // sends below. The overlap is therefore certain and does not depend on timing.
    boost::asio::post(io_->getIoService(), [&] { release.wait(); });
    connection->asyncSendPacket(packet.data(), packet.size(), [&](const error_code& error) { first.set_value(error); });
    connection->asyncSendPacket(packet.data(), packet.size(), [&, caller](const error_code& error) {
        second.set_value({error, std::this_thread::get_id() != caller});
    });
    release.open();
    // Both futures are waited for before either is read, because the callbacks refer to promises
    // on this stack frame.
    auto refused = second.get_future();
    auto sent = first.get_future();
    ASSERT_EQ(std::future_status::ready, refused.wait_for(test::boundedWait));
    ASSERT_EQ(std::future_status::ready, sent.wait_for(test::boundedWait));
    EXPECT_EQ(zarvoError(6), refused.get().first);
    // The refusal of the second send leaves the first untouched: it completes without error and
    // its packet comes back whole.
    EXPECT_FALSE(sent.get());
    error_code error;
    EXPECT_EQ(packet, receive(connection, error));
}

TEST_F(TcpRelayTest, SendErrorInTheDataPhaseClosesAndLeavesTheSet)
{
    RelayGateway::Script script = answering(RelayGateway::Script::gwConnU);
    script.resetAfterAnswer = true;
    RelayGateway gateway(script);
    auto connection = relay(gateway.tcpEndpoint());
    ASSERT_FALSE(connect(connection));
    // Once the script has ended, the gateway has done its part, so the sends below run against a
    // connection that is being reset.
    ASSERT_TRUE(test::waitUntil([&] { return gateway.ended() == 1; }));
    LogCapture log;
    PacketLogLevel info(Log::FALLBACK, LogMask::info);
    const RelayBytes packet = plainPacket(20000, 1);
    error_code error;
    // A write can still succeed locally before the reset is noticed, so a single send would prove
    // nothing. Up to 50 sends with 10 ms between them give it about half a second, and the loop
    // ends at the first error.
    for (int i = 0; i < 50 && !error; ++i) {
        error = send(connection, packet);
        // Paces the writes so that the reset can arrive between two.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(error) << "the reset reaches a write";
    // The failed send closed the relay without a call to stop, which is why one closing line is
    // already in the log before the stop below.
    EXPECT_EQ("FB_CLOSED", connection->stateString());
    EXPECT_EQ(1u, log.linesContaining(" FB CLOSED: sent=").size());
    EXPECT_TRUE(connection->stop());
    EXPECT_EQ(1u, log.linesContaining(" FB CLOSED: sent=").size()) << "a later stop does nothing";
}

TEST_F(TcpRelayTest, EchoedGwConnURequestPassesAgainstSocat)
{
    const std::string socat = ExternalPeer::findProgram("socat");
    if (socat.empty())
        GTEST_SKIP() << "socat is not installed";
    const uint16_t port = ExternalPeer::freeLoopbackPort(ExternalPeer::Protocol::tcp);
    ExternalPeer echo;
    // PIPE makes socat return the bytes it reads, so the relay receives its own request, with its
    // own id, as the answer. The fork option keeps the listener up after a connection has been
    // taken.
    ASSERT_TRUE(echo.start({socat, "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"},
                           "socat.log", ExternalPeer::Protocol::tcp, port));
    auto connection = relay(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    ASSERT_FALSE(connect(connection));
    EXPECT_TRUE(connection->isMicroTcpFallback());
    // Covers a small packet, a middle one and the largest 16-bit length. The second argument of
    // plainPacket is the size cut to 8 bits, 16, 176 and 255, so it differs between the packets.
    for (uint16_t size : {uint16_t(16), uint16_t(1200), uint16_t(65535)}) {
        const RelayBytes packet = plainPacket(size, uint8_t(size));
        EXPECT_FALSE(send(connection, packet));
        error_code error;
        EXPECT_EQ(packet, receive(connection, error)) << size;
    }
    connection->stop();
}

// A relay whose every owner lets go while its receive is pending: the
// receive completion keeps it alive until the cancelled read has run.
TEST_F(TcpRelayTest, PendingReceiveKeepsTheRelayAlive)
{
    RelayGateway gateway(answering(RelayGateway::Script::gwConnU));
    auto connection = relay(gateway.tcpEndpoint());
    ASSERT_FALSE(connect(connection));
    auto buffer = std::make_shared<RelayBytes>(65536);
    std::promise<error_code> done;
    // The callback owns a share of the buffer, so the memory the read writes to lasts as long as
    // the operation, whatever the test lets go of.
    connection->asyncRecvPacket(buffer->data(), buffer->size(), [&done, buffer](const error_code& error, std::size_t) {
        done.set_value(error);
    });
    connection->stop();
    connection.reset();
    auto future = done.get_future();
    ASSERT_EQ(std::future_status::ready, future.wait_for(test::boundedWait));
    const error_code ended = future.get();
    // The shutdown before the close may end the read first.
    EXPECT_TRUE(ended == boost::asio::error::operation_aborted || ended == boost::asio::error::eof) << ended;
    // The completion can fulfil the promise before its own reference to the relay is released, so
    // the registry is polled and not read once.
    EXPECT_TRUE(test::waitUntil([] { return registered() == 0; }));
}

TEST_F(TcpRelayTest, StopFromAnotherThreadWhileTrafficRuns)
{
    RelayGateway gateway(answering(RelayGateway::Script::gwConnU));
    for (int round = 0; round < 5; ++round) {
        auto connection = relay(gateway.tcpEndpoint());
        ASSERT_FALSE(connect(connection));
        const RelayBytes packet = plainPacket(1200, 3);
        auto buffer = std::make_shared<RelayBytes>(65536);
        std::atomic<int> sends{0};
        std::atomic<int> receives{0};
        std::atomic<bool> sendEnded{false};
        std::atomic<bool> recvEnded{false};
        // The two chains lock this pointer for each new operation and stop when the relay is gone,
        // so they add no lasting owner that would keep it in the registry.
        boost::weak_ptr<FallbackConnectionTCP> weak = connection;
        std::function<void()> sendNext = [&] {
            auto self = weak.lock();
            if (!self)
                return;
            self->asyncSendPacket(packet.data(), packet.size(), [&](const error_code& error) {
                ++sends;
                // Each completion starts the next send, so one send is outstanding at a time. The
                // cap ends the chain at the 100001st completion if no error has come by then.
                if (error || sends > 100000)
                    sendEnded = true;
                else
                    sendNext();
            });
        };
        std::function<void()> recvNext = [&] {
            auto self = weak.lock();
            if (!self)
                return;
            self->asyncRecvPacket(buffer->data(), buffer->size(), [&, buffer](const error_code& error, std::size_t) {
                ++receives;
                if (error)
                    recvEnded = true;
                else
                    recvNext();
            });
        };
        sendNext();
        recvNext();
        // The stop is held back until more than 20 packets have come back, so it hits a relay with
        // traffic in both directions.
        EXPECT_TRUE(test::waitUntil([&] { return receives > 20; }));
        std::thread stopper([&] { connection->stop(); });
        stopper.join();
        // The stop makes the pending send and receive complete with an error, which ends their
        // chains. Their callbacks refer to this round's locals, so the round must not end before
        // both flags are set.
        EXPECT_TRUE(test::waitUntil([&] { return sendEnded && recvEnded; }));
        connection.reset();
        EXPECT_TRUE(test::waitUntil([] { return registered() == 0; }));
    }
}

} // namespace
} // namespace zarvo
