// The connection factory and its pending requests: the login checks, the
// abort table, and connects through a client peer whose race gets scripted
// outcomes (those run in a private network namespace only, since a race's
// LAN attempt broadcasts).
#include "app/common/connection/connection_factory.h"

#include "app/clientpeer/clientpeer.h"
#include "app/clientpeer/cp_root_automata.h"
#include "app/clientpeer/cp_connect_automata.h"
#include "app/common/connection/abstract_connection.h"
#include "app/common/connection/pending_connection.h"
#include "base/log.h"
#include "comm/fallback/fb_connection_cache.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/handshake/facadecontextconnect.h"
#include "crypto/cryptocontext.h"
#include "framework/automatalist.h"
#include "support/black_hole.h"
#include "support/connecting_client_peer.h"
#include "support/framework_test_util.h"
#include "support/fallback_fakes.h"
#include "support/log_capture.h"
#include "support/netns_guard.h"
#include "support/packet_log_level.h"
#include "support/private_hosts.h"
#include "support/test_file_selection.h"
#include "support/test_session.h"
#include "support/threads_test_util.h"
#include "support/topic_counter.h"
#include "util/event.h"
#include "util/topic/zarvo_topic_service.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <set>
#include <thread>

namespace zarvo {
namespace {

using namespace std::chrono_literals;

// The portal host, which the reachability probe aims at, is 127.0.0.1 here.
ZARVO_TEST_FILE_ENVIRONMENT(new PrivateHosts("127.0.0.1 webservice.zarvo.invalid\n"));

// A connection the factory must leave alone.
class UntouchedConnection : public AbstractConnection
{
public:
    // The overrides only satisfy the abstract interface. The check on this object is by identity:
    // after a refused connect the caller's pointer must still refer to it.
    status_t getReceiveStatus(int) override { return CONN_ERROR; }
    status_t receive(char*, unsigned long, unsigned long&, uint16_t*, std::ostream*) override { return CONN_ERROR; }
    int send(const char*, int, uint16_t*) override { return -1; }
    bool forceClose() override { return true; }
    bool closeRead() override { return true; }
    bool closeWrite() override { return true; }
    bool isClosed() override { return false; }
    bool isWriteable() override { return false; }
    bool sendAndReceive(char*, unsigned long, unsigned long, unsigned long&, unsigned long, unsigned long, int&,
                        int&) override
    {
        return false;
    }
};

// Base fixture: every test gets its own session and its own log capture. Much of what these tests
// check shows only in log lines, so SetUp raises both log categories to trace before any factory
// code runs.
class FactoryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Log::enableEnum(Log::BROWSER, LogMask::trace, __FILE__, __LINE__);
        Log::enableEnum(Log::CONNECTION, LogMask::trace, __FILE__, __LINE__);
    }

    std::shared_ptr<TestSession> session_ = TestSession::create();
    LogCapture log_;
};

// Both rows must end the same way: the call returns false with NOT_LOGGED_IN, and no pending
// request is left registered. In the second row the session reports a login but has no client peer
// to hand out, so the refusal has to come from that later step.
TEST_F(FactoryTest, RefusesWithoutALogin)
{
    struct Row
    {
        const char* what;
        bool scriptedLogin; // logged in by script, yet without a client peer
    };
    for (const Row& row : {Row{"not logged in", false}, Row{"logged out before the client peer is taken", true}}) {
        SCOPED_TRACE(row.what);
        session_->setLoggedIn(row.scriptedLogin);
        auto factory = std::make_shared<FramingConnectionAdapterFactory>(session_);
        // The out parameter goes in non-null, so that a refusal which reset or replaced the
        // caller's connection would show in the comparison below.
        const std::shared_ptr<AbstractConnection> before = std::make_shared<UntouchedConnection>();
        std::shared_ptr<AbstractConnection> connection = before;
        int errorCode = 0;
        EXPECT_FALSE(factory->createConnectionToHost(connection, "device.example.invalid", errorCode));
        EXPECT_EQ(Event::NOT_LOGGED_IN, errorCode);
        EXPECT_EQ(before, connection);
        EXPECT_EQ(0u, factory->impl().pendingRequests());
        EXPECT_TRUE(log_.contains("Tried to establish data connection on a closed Zarvo connection"));
    }
}

TEST_F(FactoryTest, IdleFactoryAbortsNothing)
{
    FramingConnectionAdapterFactory factory(session_);
    // With nothing pending the abort counts as successful. False is kept for a request that could
    // not be aborted, as SuccessAfterAnUnheardAbortIsDiscarded shows.
    EXPECT_TRUE(factory.abortPendingConnectionRequests());
    EXPECT_TRUE(log_.contains("No pending connection requests to abort"));
}

// Runs a single pending request without a factory or a race. The test itself writes the handle
// that a client peer would write, so each state in which an abort can find the request is set up
// directly.
TEST_F(FactoryTest, PendingRequestAbortTable)
{
    struct Row
    {
        const char* what;
        bool loggedIn;
        bool completed;
        uint32_t handle; // what the client peer wrote; 0: not yet
        bool sessionAborts;
        bool result;
        bool flagged;
        // Handles the session was asked to abort, in order. Empty means that the abort ended
        // before it reached the session.
        std::vector<uint32_t> asked;
        int handleWaits; // lines of waiting for the handle
    };
    // A completed request reports success without being flagged or asking the session. In the
    // other rows the request is flagged even when the abort returns false, so the connect can
    // still notice it later. With handle 0 and a login, abort() waits five rounds, logs a line for
    // each, then gives up: result false, flagged true, nothing asked. Without a login it returns
    // false at once, although handle 7 is there.
    const Row rows[] = {
        {"completed", true, true, 7, true, true, false, {}, 0},
        {"not logged in", false, false, 7, true, false, true, {}, 0},
        {"handle written", true, false, 7, true, true, true, {7}, 0},
        {"session refuses", true, false, 7, false, false, true, {7}, 0},
        {"handle not yet written", true, false, 0, true, false, true, {}, 5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The capture is shared by all rows and the waiting lines are counted exactly, so lines of
        // an earlier row must not remain.
        log_.clear();
        // A new session per row starts with an empty list of aborted handles, so the comparison
        // with asked sees this row's calls only.
        auto session = TestSession::create();
        session->setLoggedIn(row.loggedIn);
        session->setAbortResult(row.sessionAborts);
        PendingConnectionRequest request(session);
        *request.getConnectionHandle() = row.handle;
        if (row.completed)
            request.complete();
        EXPECT_EQ(row.result, request.abort());
        EXPECT_EQ(row.flagged, request.isAbortRequested());
        EXPECT_EQ(row.asked, session->abortedHandles());
        EXPECT_EQ(size_t(row.handleWaits),
                  log_.linesContaining("Abort was requested before connection handle was initialized").size());
    }
}

// A successful abort uses the handle up: getConnectionHandle() is null afterwards. A second abort
// therefore takes the path of a handle that was never written, waits its full five rounds and
// fails, and the session is asked just once, for 9.
TEST_F(FactoryTest, SecondAbortFindsNoHandle)
{
    session_->setLoggedIn(true);
    PendingConnectionRequest request(session_);
    *request.getConnectionHandle() = 9;
    EXPECT_TRUE(request.abort());
    EXPECT_FALSE(request.getConnectionHandle());
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(request.abort());
    // Only a lower bound is checked, because scheduling can stretch the five waits but not shorten
    // them.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 5 * PendingConnectionRequest::HANDLE_WAIT);
    EXPECT_EQ(5u, log_.linesContaining("Abort was requested before connection handle was initialized").size());
    EXPECT_TRUE(log_.contains("Could not abort as connection handle was never initialized"));
    EXPECT_EQ(std::vector<uint32_t>{9}, session_->abortedHandles());
}

// Connects through a client peer in a private namespace. The race's remote
// attempt sends nothing and its LAN attempt finds no device for long, so
// every outcome is the one the test posts.
class FactoryConnectTest : public FactoryTest
{
protected:
    void SetUp() override
    {
        FactoryTest::SetUp();
        const std::string& missing = zarvo_test::loopbackOnlyNamespaceMissing();
        if (!missing.empty())
            GTEST_SKIP() << missing;
        // A closed port on the portal host: the probe fails at once.
        portalPort_ = freeTcpPort();
        // Discovery may run for 20000 and the whole connect for 25000, so neither limit ends a
        // race before the test posts its outcome. The probe is on here; tests that do not look at
        // it switch it off before they connect.
        clientPeer_ = startConnectingClientPeer(
            {"disableUDPHandshake=true", "disableWebsocketHandshake=true", "localDiscoveryTimeout=20000",
             "maxConnectTimeCP=25000", "clientWebServicePort=0", "clientPeerWorkers=3", "stunServerDNS=127.0.0.1",
             "probeServicePort=" + std::to_string(portalPort_),
             "disableReachabilityProbe=false"});
        ASSERT_TRUE(clientPeer_);
        session_->setClientPeer(clientPeer_);
        factory_ = std::make_shared<FramingConnectionAdapterFactory>(session_);
    }

    // GoogleTest runs TearDown even when SetUp skipped or failed, so the client peer may be null
    // here.
    void TearDown() override
    {
        if (clientPeer_)
            clientPeer_->stop(false);
    }

    // Port 0 lets the system choose a free port. The acceptor closes on return, so nothing listens
    // on that port and a connect to it is refused.
    static uint16_t freeTcpPort()
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor acceptor(
            io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        return acceptor.local_endpoint().port();
    }

    // One connect call running on its own thread, with its results. The thread writes into these
    // fields through a raw pointer, so read them only after joining, and keep the object on the
    // heap at a fixed address.
    struct Connect
    {
        std::shared_ptr<AbstractConnection> connection;
        int errorCode = 0;
        bool result = false;
        std::thread thread;
        // A failed ASSERT can leave the test before its own join. Destroying a joinable
        // std::thread would terminate the program, and the thread still writes to this object, so
        // the destructor waits for it.
        ~Connect()
        {
            if (thread.joinable())
                thread.join();
        }
    };

    // Starts a connect; returns once its race runs, with the race's NSI part.
    std::unique_ptr<Connect> start(uint32_t& nsi, const std::set<uint32_t>& known = {})
    {
        auto connect = std::make_unique<Connect>();
        Connect* raw = connect.get();
        const auto factory = factory_;
        connect->thread = std::thread([raw, factory] {
            raw->result = factory->createConnectionToHost(raw->connection, "127.0.0.1", raw->errorCode);
        });
        // Races already seen are passed as known, so a test that connects repeatedly gets the NSI
        // of the new race and not that of an earlier one.
        nsi = awaitNewRace(*clientPeer_, known);
        EXPECT_NE(0u, nsi);
        return connect;
    }

    // A remote success on relays; micro: capability bit 3.
    void postRemoteSuccess(uint32_t nsi, bool micro, const boost::shared_ptr<FakeFallbackConnection>& relay)
    {
        // The report is addressed by the race's NSI, and the context carries the same value in its
        // first part. It is delivered as a message, so callers join the connect thread before they
        // look at the outcome.
        const auto report = CpRemoteConnectEnded::create(AutomataId('n', nsi, 0));
        const auto context = boost::make_shared<FacadeContextCP_SP>(nsi, 2, true);
        context->nsi_ = NSI{nsi, 5, 6};
        context->peerCapabilities_.setCapability(3, micro);
        context->cryptoContext_->dataCode_ = CryptoContext::CRYPT_W_NULL_DATA;
        report->setContext(context);
        report->setCryptoHelper(CryptoHelper::createHelper(context->cryptoContext_, context->nsi_, 2));
        report->setFallbackConnections({relay});
        clientPeer_->getAutomataList()->sendMessage(report);
    }

    static boost::shared_ptr<FakeFallbackConnection> relay()
    {
        return FakeFallbackConnection::create(ZarvoIoServiceSingleton::instance(), "relay");
    }

    uint16_t portalPort_ = 0;
    std::shared_ptr<ClientPeer> clientPeer_;
    std::shared_ptr<FramingConnectionAdapterFactory> factory_;
};

TEST_F(FactoryConnectTest, AbortReachesTheRaceByItsNsi)
{
    // With the probe on, a failed probe could replace the race's reason with NO_INTERNET_ACCESS
    // and hide the USER_ABORT expected below.
    framework_test::configure({"disableReachabilityProbe=true"});
    uint32_t nsi = 0;
    auto connect = start(nsi);
    EXPECT_EQ(1u, factory_->impl().pendingRequests());
    EXPECT_TRUE(factory_->abortPendingConnectionRequests());
    connect->thread.join();
    EXPECT_FALSE(connect->result);
    EXPECT_EQ(Event::USER_ABORT, connect->errorCode);
    EXPECT_FALSE(connect->connection);
    EXPECT_EQ(std::vector<uint32_t>{nsi}, session_->abortedHandles());
    EXPECT_EQ(0u, factory_->impl().pendingRequests());
}

// A failed connect is blamed on the missing internet only when the probe
// had already failed; a probe still running or switched off keeps the race's reason.
TEST_F(FactoryConnectTest, ProbeDecidesOnlyAfterItFailed)
{
    if (!PrivateHosts::missing().empty())
        GTEST_SKIP() << PrivateHosts::missing();
    // A gateway that takes no connection keeps the probe pending, which gives the row where it has
    // not ended when the connect does.
    const BlackHole blackHole;
    struct Row
    {
        const char* what;
        uint16_t port;
        bool disabled;
        // Whether the probe has failed before the connect ends.
        bool probeFails;
        int errorCode;
    };
    const Row rows[] = {
        {"probe failed first", portalPort_, false, true, Event::NO_INTERNET_ACCESS},
        {"probe still running", blackHole.endpoint().port(), false, false, Event::USER_ABORT},
        {"probe disabled", portalPort_, true, false, Event::USER_ABORT},
    };

    // The probe's end shows only in its debug line: the connect holds the probe.
    const PacketLogLevel probeEnds(Log::CONNECTION, LogMask::debug);
    const std::string probeFailure = "Failure probing reachability of ";
    std::set<uint32_t> known;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The log is not cleared between rows, so failures of earlier rows stay in it. Taking the
        // count before the connect starts lets the wait below ask for one more than that.
        const size_t failuresBefore = log_.linesContaining(probeFailure).size();
        framework_test::configure({"probeServicePort=" + std::to_string(row.port),
                                   std::string("disableReachabilityProbe=") + (row.disabled ? "true" : "false")});
        uint32_t nsi = 0;
        auto connect = start(nsi, known);
        known.insert(nsi);
        // The abort must not come before the probe's failure is logged; otherwise this row would
        // turn into the one with the probe still running.
        if (row.probeFails) {
            ASSERT_TRUE(test::waitUntil([&] { return log_.linesContaining(probeFailure).size() > failuresBefore; }));
        }
        // This goes to the client peer directly, past the factory's pending requests, so the race
        // alone supplies the USER_ABORT that a failed probe may replace.
        clientPeer_->abortConnection(nsi);
        connect->thread.join();
        EXPECT_EQ(row.errorCode, connect->errorCode);
    }
}

TEST_F(FactoryConnectTest, SuccessNamesTheConnectionAndPublishesOnce)
{
    framework_test::configure({"disableReachabilityProbe=true"});
    const auto topics = boost::make_shared<TopicCounter>();
    // Subscribed before the connect starts, so the publication cannot be missed.
    Singleton<ZarvoTopicService>::accessInstance(false)->subscribe(TOPIC_CONNECTED_TO_REMOTE, topics);
    uint32_t nsi = 0;
    auto connect = start(nsi);
    postRemoteSuccess(nsi, true, relay());
    connect->thread.join();
    ASSERT_TRUE(connect->result) << connect->errorCode;
    ASSERT_TRUE(connect->connection);
    EXPECT_EQ("(self)->ZarvoServer", connect->connection->getName());
    EXPECT_TRUE(test::waitUntil([&topics] { return !topics->data().empty(); }));
    // Nothing signals that no second topic follows; one would be published
    // right after the first.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, topics->data());
    // The topic service is a singleton that outlives this test, so the counter has to be taken off
    // it again.
    Singleton<ZarvoTopicService>::accessInstance(false)->unsubscribe(TOPIC_CONNECTED_TO_REMOTE, topics);
}

// The race itself succeeds, but without capability bit 3 no adapter is made from it. The caller
// gets CONNECTION_ERROR, and the relay that came with the success must be closed, as nobody else
// will take it over.
TEST_F(FactoryConnectTest, SuccessWithoutAMicroDeviceIsAConnectionError)
{
    framework_test::configure({"disableReachabilityProbe=true"});
    uint32_t nsi = 0;
    auto connect = start(nsi);
    const auto relayOnly = relay();
    postRemoteSuccess(nsi, false, relayOnly);
    connect->thread.join();
    EXPECT_FALSE(connect->result);
    EXPECT_EQ(Event::CONNECTION_ERROR, connect->errorCode);
    EXPECT_TRUE(log_.contains("Could not create Zarvo Connection"));
    EXPECT_TRUE(relayOnly->isClosed());
}

TEST_F(FactoryConnectTest, SuccessAfterAnUnheardAbortIsDiscarded)
{
    framework_test::configure({"disableReachabilityProbe=true"});
    uint32_t nsi = 0;
    auto connect = start(nsi);
    // Logging out makes the abort flag the request without reaching the race, as in the "not
    // logged in" row of the abort table. The abort returns false, the race goes on, and its later
    // success meets a flagged request: the caller gets USER_ABORT and the relay is closed.
    session_->setLoggedIn(false);
    EXPECT_FALSE(factory_->abortPendingConnectionRequests());
    const auto late = relay();
    postRemoteSuccess(nsi, true, late);
    connect->thread.join();
    EXPECT_FALSE(connect->result);
    EXPECT_EQ(Event::USER_ABORT, connect->errorCode);
    EXPECT_FALSE(connect->connection);
    EXPECT_TRUE(late->isClosed());
}

// Several threads connect through one factory while another aborts at
// random: every call returns with an abort or the race's limit, and nothing
// stays registered.
TEST_F(FactoryConnectTest, ConcurrentConnectsWithRandomAborts)
{
    framework_test::configure({"disableReachabilityProbe=true", "maxConnectTimeCP=300"});
    const int THREADS = 4;
    const int CONNECTS = 3;
    std::atomic<int> finished{0};
    // Each call has its own slot, so the threads need no lock: thread 2 with its connect 1 writes
    // index 2 * 3 + 1 = 7. The codes are read only after all threads are joined.
    std::vector<int> codes(THREADS * CONNECTS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([this, t, &codes, &finished] {
            for (int c = 0; c < CONNECTS; ++c) {
                std::shared_ptr<AbstractConnection> connection;
                int errorCode = 0;
                EXPECT_FALSE(factory_->createConnectionToHost(connection, "127.0.0.1", errorCode));
                codes[t * CONNECTS + c] = errorCode;
            }
            ++finished;
        });
    // The fixed seed repeats the same delays, 0 to 149 ms, in each run; how they fall against the
    // threads still varies.
    std::mt19937 random(4711);
    // The deadline stops only the aborting. The joins below still wait for every connect to return
    // by itself.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (finished.load() < THREADS && std::chrono::steady_clock::now() < end) {
        // The abort's moment is what the loop varies.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 150));
        // The result is ignored, because an abort may find nothing pending or a request whose
        // handle is not yet written.
        factory_->abortPendingConnectionRequests();
    }
    for (auto& thread : threads)
        thread.join();
    for (const int code : codes)
        EXPECT_TRUE(code == Event::USER_ABORT || code == Event::CONNECT_TIMEOUT) << code;
    // After the joins nothing may be left at any level: no request in the factory, no waiting
    // connect in the client peer, no cached relay.
    EXPECT_EQ(0u, factory_->impl().pendingRequests());
    EXPECT_EQ(0u, clientPeer_->rootAutomata()->waitingConnects());
    EXPECT_EQ(0u, FallbackConnectionCacheAsJson().size());
}

} // namespace
} // namespace zarvo
