// The tunnel's start, state and stop, on a test session whose connection
// cache is pre-filled or connects through a scripted connector.
#include "app/client/impl/proxy/simple_proxy.h"

#include "app/client/impl/proxy/local_proxy_server.h"
#include "app/client/impl/proxy/local_proxy_worker.h"
#include "app/client/impl/proxy/uzarvo_tunnel_manager.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "support/gated_connector.h"
#include "support/scoped_descriptor.h"
#include "support/scripted_framing.h"
#include "support/sockets_test_config.h"
#include "support/test_session.h"
#include "support/threads_test_util.h"
#include "util/event.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

namespace zarvo {
namespace {

using boost::asio::ip::tcp;

// A framing that is open but reports itself as not unique, which the tunnel shows as CONNECTING
// even though a connection is cached.
class UnsettledFraming : public ScriptedFraming
{
public:
    bool isUnique() override { return false; }
};

// Takes a plain int so that a test can loop over the framing types by number; the cast to
// connect_t happens here alone.
std::shared_ptr<::AbstractConnection> connectionOfType(int type)
{
    auto framing = boost::make_shared<ScriptedFraming>("device", static_cast<Framing::connect_t>(type));
    return std::make_shared<FramingConnectionAdapter>(framing, true);
}

// The connect is synchronous, so the answer is there on return. The socket closes as the function
// returns, so a tunnel that accepted it gets a client that leaves at once.
bool acceptsConnections(uint16_t port)
{
    tcp::socket socket(ZarvoIoServiceSingleton::instance());
    boost::system::error_code error;
    socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), error);
    return !error;
}

// A client of the tunnel's port made with plain sockets, so that the test
// controls every descriptor it takes.
class RawClient
{
public:
    // Blocks until the kernel answers. A listening port completes the connect from its backlog, so
    // connected() does not mean that the tunnel has accepted the client yet.
    explicit RawClient(uint16_t port) : socket_(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = socket_.fd() >= 0 &&
                     ::connect(socket_.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }

    bool connected() const { return connected_; }
    // True when the tunnel ended the connection (end of file or reset) within ms.
    bool endedWithin(int ms)
    {
        // A time-out makes poll return 0 and the result false. Data also wakes the poll, but then
        // recv returns 1 and the result is false too, with that byte consumed. An end of file
        // gives 0 and a reset gives -1, which both count as ended.
        pollfd ready = {socket_.fd(), POLLIN, 0};
        char byte;
        return ::poll(&ready, 1, ms) == 1 && ::recv(socket_.fd(), &byte, 1, 0) <= 0;
    }

private:
    ScopedDescriptor socket_;
    bool connected_ = false;
};

// Takes every descriptor below a lowered limit, so that the process runs out
// of them; hands them back one at a time.
class DescriptorFiller
{
public:
    // Lowers the hard limit along with the soft one, which an ordinary process cannot undo, so
    // this belongs in a child process. The loop stops at the first open that fails.
    explicit DescriptorFiller(rlim_t limit)
    {
        rlimit lowered = {limit, limit};
        setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
            taken_.push_back(fd);
    }
    ~DescriptorFiller()
    {
        while (!taken_.empty())
            giveBack();
    }
    // Frees exactly one descriptor, the one taken last, or does nothing once none is left.
    void giveBack()
    {
        if (taken_.empty())
            return;
        ::close(taken_.back());
        taken_.pop_back();
    }

private:
    std::vector<int> taken_;
};

// Gives each test a logged-in session whose connection manager connects through connector_. Its
// gate starts closed: a connect opens entered and then waits for release, so a test decides when
// the connect ends and, through failWith, how. A connection put in the cache beforehand avoids
// that connect altogether.
class SimpleProxyTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        zarvo_test::readTestConfiguration("");
        // The static makes the registration happen once per process, even when the suite's set-up
        // runs again for repeated tests.
        static const int registered = ZarvoThreadCache_RegisterMainThread("TunnelTestMain");
        (void)registered;
    }

    // The worker of a test client then gives up at once instead of waiting for a stream.
    void failNewConnects()
    {
        // The error is set before the gate opens, so a connect already waiting there finds it when
        // it goes on.
        connector_.failWith = Event::NOT_LOGGED_IN;
        connector_.release.open();
    }

    void SetUp() override
    {
        session_->setLoggedIn(true);
        session_->setTunnelManager(connections_);
    }

    // Port 0 asks for an ephemeral port, which getPort tells once the tunnel listens.
    std::shared_ptr<SimpleProxy> tunnel(uint16_t port = 0, const std::string& remoteHost = "127.0.0.1")
    {
        return std::make_shared<SimpleProxy>(session_, port, "dev1", remoteHost, 22);
    }

    // Declared before connections_, whose initializer calls maker() on it; members are built in
    // this order.
    GatedConnector connector_{[] { return connectionOfType(Framing::UDP_LOCAL); }};
    std::shared_ptr<UZarvoTunnelManager> connections_ = std::make_shared<UZarvoTunnelManager>(connector_.maker());
    std::shared_ptr<TestSession> session_ = TestSession::create();
};

// An empty host or a zero port leaves out its field. Other ports are written as they are, so -5
// becomes " port=-5".
TEST(TunnelCommandTest, BytesForHostAndPort)
{
    struct Row
    {
        const char* name;
        std::string host;
        int32_t port;
        std::string bytes;
    } rows[] = {
        {"neither", "", 0, "tunnel version=0 type=tcp\n"},
        {"host only", "127.0.0.1", 0, "tunnel version=0 type=tcp host=127.0.0.1\n"},
        {"port only", "", 22, "tunnel version=0 type=tcp port=22\n"},
        {"both", "printer.local", 631, "tunnel version=0 type=tcp host=printer.local port=631\n"},
        {"negative port", "h", -5, "tunnel version=0 type=tcp host=h port=-5\n"},
    };
    EXPECT_EQ(LocalProxyWorker::tunnelCommand("", 0).size(), 26u);
    for (const Row& row : rows) {
        EXPECT_TRUE(LocalProxyWorker::isValidRemoteHost(row.host)) << row.name;
        EXPECT_EQ(LocalProxyWorker::tunnelCommand(row.host, row.port), row.bytes) << row.name;
    }
}

TEST_F(SimpleProxyTest, HostThatWouldAddFieldsOrLinesIsRefused)
{
    // A space would begin another field and a newline another line, as "a\nport=1" shows. The
    // length 3 is needed for the last host: without it the string would end at the null and be the
    // harmless "a".
    const std::vector<std::string> hosts = {"a b", "a\rb", "a\nport=1", "a\x7f", "a\tb", std::string("a\0b", 3)};
    for (const std::string& host : hosts) {
        EXPECT_FALSE(LocalProxyWorker::isValidRemoteHost(host)) << host;
        std::shared_ptr<SimpleProxy> proxy = tunnel(0, host);
        EXPECT_FALSE(proxy->run()) << host;
        EXPECT_EQ(proxy->getLastError(), Event::TUNNEL_COULD_NOT_START) << host;
        EXPECT_FALSE(connector_.entered.isOpen()) << "a connect started for " << host;
    }
}

TEST_F(SimpleProxyTest, NotLoggedInStartsNothing)
{
    session_->setLoggedIn(false);
    std::shared_ptr<SimpleProxy> proxy = tunnel();
    // A last error of 1 stands for no error so far; a listening tunnel reads the same.
    EXPECT_EQ(proxy->getLastError(), 1);
    EXPECT_FALSE(proxy->run());
    EXPECT_EQ(proxy->getLastError(), Event::NOT_LOGGED_IN);
    // The refused tunnel still reads CONNECTING, so a caller has to go by run's result or the last
    // error. Stopping it succeeds although nothing was started.
    EXPECT_EQ(proxy->getProxyState(), ZARVO_TUNNEL_CONNECTING);
    EXPECT_EQ(proxy->getPort(), 0);
    EXPECT_FALSE(connector_.entered.isOpen());
    EXPECT_TRUE(proxy->stop());
}

TEST_F(SimpleProxyTest, CachedConnectionListensAtOnceOnAnEphemeralPort)
{
    // With a connection cached, run opens the listener before it returns, so state and port are
    // checked below without waiting.
    connections_->addConnection("dev1", connectionOfType(Framing::UDP_LOCAL));
    std::shared_ptr<SimpleProxy> proxy = tunnel();
    EXPECT_EQ(proxy->getPort(), 0);
    ASSERT_TRUE(proxy->run());
    EXPECT_EQ(proxy->getInitialConnectionStatus(), 0);
    EXPECT_NE(proxy->getPort(), 0);
    EXPECT_EQ(proxy->getLastError(), 1);
    EXPECT_EQ(proxy->getProxyState(), ZARVO_TUNNEL_LOCAL);
    // Once the cached connection is removed, the client's worker has to connect anew. Without this
    // call it would wait at the closed gate.
    failNewConnects();
    connections_->removeConnection("dev1");
    EXPECT_TRUE(acceptsConnections(proxy->getPort()));
    EXPECT_TRUE(proxy->stop());
    EXPECT_FALSE(acceptsConnections(proxy->getPort())) << "the port still accepts after stop";
}

TEST_F(SimpleProxyTest, StateFollowsTheConnectionsFraming)
{
    // Indexed by the number of the framing type, from 0 to NO_TRANSCEIVER, so the order here
    // follows that enum and must change along with it.
    const zarvo_tunnel_state states[] = {
        ZARVO_TUNNEL_REMOTE_P2P,          ZARVO_TUNNEL_REMOTE_RELAY, ZARVO_TUNNEL_LOCAL,
        ZARVO_TUNNEL_REMOTE_RELAY,        ZARVO_TUNNEL_REMOTE_P2P,   ZARVO_TUNNEL_LOCAL,
        ZARVO_TUNNEL_REMOTE_RELAY_MICRO,  ZARVO_TUNNEL_UNKNOWN_CONNECTION};
    for (int type = 0; type <= Framing::NO_TRANSCEIVER; ++type) {
        // Each round adds its connection under the same key without removing the last one, so the
        // new one has to take its place for the expected state to show.
        connections_->addConnection("dev1", connectionOfType(type));
        std::shared_ptr<SimpleProxy> proxy = tunnel();
        ASSERT_TRUE(proxy->run());
        EXPECT_EQ(proxy->getProxyState(), states[type]) << "framing type " << type;
        proxy->stop();
    }
}

TEST_F(SimpleProxyTest, UnsettledOrClosedConnectionsShowInTheState)
{
    failNewConnects();
    auto framing = boost::make_shared<UnsettledFraming>();
    connections_->addConnection("dev1", std::make_shared<FramingConnectionAdapter>(framing, true));
    std::shared_ptr<SimpleProxy> proxy = tunnel();
    ASSERT_TRUE(proxy->run());
    EXPECT_EQ(proxy->getProxyState(), ZARVO_TUNNEL_CONNECTING);
    // The framing is still not unique, yet closed takes precedence. The state is read from the
    // connection at each call, so it changes without another run.
    framing->markClosed();
    EXPECT_EQ(proxy->getProxyState(), ZARVO_TUNNEL_READY_FOR_RECONNECT);
    EXPECT_TRUE(acceptsConnections(proxy->getPort())) << "a tunnel without connection stops listening";
    proxy->stop();
}

TEST_F(SimpleProxyTest, PortInUseIsClosedWithTheAskedPort)
{
    // Stays open to the end of the test, so that the port remains taken while the tunnel tries to
    // bind it.
    tcp::acceptor taken(ZarvoIoServiceSingleton::instance(), tcp::endpoint(tcp::v4(), 0));
    uint16_t port = taken.local_endpoint().port();
    connections_->addConnection("dev1", connectionOfType(Framing::UDP_LOCAL));
    std::shared_ptr<SimpleProxy> proxy = tunnel(port);
    // A port in use does not make run fail; it shows in the state and the last error. getPort then
    // keeps the asked port instead of 0.
    ASSERT_TRUE(proxy->run());
    EXPECT_EQ(proxy->getProxyState(), ZARVO_TUNNEL_CLOSED);
    EXPECT_EQ(proxy->getLastError(), Event::PORT_ALREADY_IN_USE);
    EXPECT_EQ(proxy->getPort(), port);
    EXPECT_TRUE(proxy->stop());
}

TEST_F(SimpleProxyTest, ListenerRefusesPortsOutOfRange)
{
    // Cut to 16 bits these would be the usable ports 65535, 0 and 4464, so the listener has to
    // check the full 32-bit value first. The fixture's tunnel() takes a uint16_t and could not
    // pass them on.
    for (int32_t port : {-1, 65536, 70000}) {
        auto listener = std::make_shared<LocalProxyServer>(port, "dev1", "", 0, session_);
        boost::system::error_code error;
        EXPECT_FALSE(listener->start(error)) << port;
        EXPECT_EQ(error, boost::asio::error::invalid_argument) << port;
        listener->stop();
    }
}

TEST_F(SimpleProxyTest, FailedConnectIsClosedWithItsError)
{
    connector_.failWith = Event::NOT_LOGGED_IN;
    connector_.release.open();
    std::shared_ptr<SimpleProxy> proxy = tunnel();
    // Nothing is cached, so run returns true as soon as the connect thread is started, and the
    // failure arrives later through the state. The error has to be in place by the time CLOSED is
    // seen, as it is read without waiting.
    ASSERT_TRUE(proxy->run());
    EXPECT_TRUE(test::waitUntil([&] { return proxy->getProxyState() == ZARVO_TUNNEL_CLOSED; }));
    EXPECT_EQ(proxy->getLastError(), Event::NOT_LOGGED_IN);
    proxy->stop();
}

TEST_F(SimpleProxyTest, ConnectThreadThatSucceedsStartsTheListener)
{
    connector_.release.open();
    std::shared_ptr<SimpleProxy> proxy = tunnel();
    ASSERT_TRUE(proxy->run());
    // The port is read right after the state turns LOCAL, so the listener must be open before that
    // state shows.
    EXPECT_TRUE(test::waitUntil([&] { return proxy->getProxyState() == ZARVO_TUNNEL_LOCAL; }));
    EXPECT_NE(proxy->getPort(), 0);
    proxy->stop();
}

TEST_F(SimpleProxyTest, StopWhileConnectingNeverListens)
{
    std::shared_ptr<SimpleProxy> proxy = tunnel();
    ASSERT_TRUE(proxy->run());
    // Waits until the connect thread is inside the connector, so that stop surely comes in the
    // middle of a connect and not before it.
    ASSERT_TRUE(connector_.entered.wait());
    EXPECT_TRUE(proxy->stop());
    // The gate is still closed here, so stop has returned without waiting for the connect. The
    // state stays CONNECTING until the connect ends.
    EXPECT_EQ(proxy->getProxyState(), ZARVO_TUNNEL_CONNECTING);
    connector_.release.open();
    EXPECT_TRUE(test::waitUntil([&] { return proxy->getProxyState() == ZARVO_TUNNEL_CLOSED; }));
    EXPECT_EQ(proxy->getPort(), 0) << "a listener was started after stop";
    // Being stopped is no error: the value is still the initial 1.
    EXPECT_EQ(proxy->getLastError(), 1);
    // CLOSED can show slightly before the connect thread has ended, hence the wait.
    EXPECT_TRUE(test::waitUntil([] { return test::registeredThreads("SimpleProxy", "RUNNING").empty(); }))
        << "the connect thread was left running";
}

// In a child process that runs out of descriptors: a tunnel that cannot
// open its port reads CLOSED with 2000017; a listening tunnel whose accept
// fails for want of descriptors serves the waiting client once one is free,
// and stop still ends it.
TEST_F(SimpleProxyTest, RunningOutOfDescriptors)
{
    // The threadsafe style starts the test program afresh for the child instead of only forking a
    // process that has other threads. The child runs this test from its beginning, so the set-up
    // before EXPECT_EXIT happens there too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the undefined-behaviour sanitizer checks virtual calls through a pipe, which needs descriptors";
#endif
    connections_->addConnection("dev1", connectionOfType(Framing::UDP_LOCAL));
    failNewConnects();
    // Creates the I/O service while descriptors can still be had, as it needs some of its own.
    ZarvoIoServiceSingleton::instance();
    // The limit is lowered inside the statement and so in the child alone. The parent learns the
    // outcome from the exit code: 0 for success, 1 to 6 for the step that failed.
    EXPECT_EXIT(
        {
            DescriptorFiller filler(256);
            std::shared_ptr<SimpleProxy> unopened = tunnel();
            unopened->run();
            if (unopened->getProxyState() != ZARVO_TUNNEL_CLOSED ||
                unopened->getLastError() != Event::TUNNEL_COULD_NOT_START) {
                std::fprintf(stderr, "state %d error %d\n", unopened->getProxyState(), unopened->getLastError());
                std::_Exit(1);
            }
            // Descriptors come back one at a time, until the port opens and the
            // client connects: then none is left for the accept.
            std::shared_ptr<SimpleProxy> listening;
            for (int tries = 0; tries < 16 && !listening; ++tries) {
                // One descriptor more per try, since opening may need several. A candidate that
                // fails is stopped before the next try, so that it holds on to nothing.
                filler.giveBack();
                std::shared_ptr<SimpleProxy> candidate = tunnel();
                candidate->run();
                if (candidate->getProxyState() == ZARVO_TUNNEL_LOCAL)
                    listening = candidate;
                else
                    candidate->stop();
            }
            if (!listening)
                std::_Exit(2);
            // The client's worker then gives up at once, closing the client's connection.
            connections_->removeConnection("dev1");
            std::unique_ptr<RawClient> waiting;
            for (int tries = 0; tries < 16 && !(waiting && waiting->connected()); ++tries) {
                filler.giveBack();
                // The connect succeeds from the listener's backlog as soon as the client itself
                // has a descriptor. The tunnel then has none for its accept, so the client must
                // see no end for 300 ms. One more giveBack lets the accept go through, and the
                // worker that gives up ends the connection.
                waiting.reset(new RawClient(listening->getPort()));
            }
            RawClient& client = *waiting;
            if (!client.connected())
                std::_Exit(3);
            if (client.endedWithin(300))
                std::_Exit(4);
            filler.giveBack();
            if (!client.endedWithin(10000))
                std::_Exit(5);
            listening->stop();
            if (acceptsConnections(listening->getPort()))
                std::_Exit(6);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Worker thread names count across tunnels: two tunnels' clients, both in
// set-up, run on consecutive names.
TEST_F(SimpleProxyTest, WorkerThreadNamesCountAcrossTunnels)
{
    connections_->addConnection("dev1", connectionOfType(Framing::UDP_LOCAL));
    std::shared_ptr<SimpleProxy> first = tunnel();
    std::shared_ptr<SimpleProxy> second = tunnel();
    ASSERT_TRUE(first->run());
    ASSERT_TRUE(second->run());
    // Each worker connects anew and waits at the gate.
    connections_->removeConnection("dev1");
    RawClient one(first->getPort());
    RawClient two(second->getPort());
    // The closed gate keeps both workers in set-up, so the two are seen running together however
    // far apart they began.
    ASSERT_TRUE(test::waitUntil([] { return test::registeredThreads("LocalProxyWorker", "RUNNING").size() == 2; }));
    std::set<int> numbers;
    // The digits after the prefix are compared as numbers: LocalProxyWorker10 follows
    // LocalProxyWorker9, though as text it would sort before it.
    for (const std::string& name : test::registeredThreads("LocalProxyWorker", "RUNNING"))
        numbers.insert(std::atoi(name.c_str() + std::string("LocalProxyWorker").size()));
    ASSERT_EQ(numbers.size(), 2u);
    EXPECT_EQ(*numbers.rbegin(), *numbers.begin() + 1);
    // Opened before the stops, because a worker held at the gate could not finish. The last check
    // does not wait, so stop may return only when its workers' set-up threads have ended.
    failNewConnects();
    first->stop();
    second->stop();
    EXPECT_TRUE(test::registeredThreads("LocalProxyWorker", "RUNNING").empty()) << "stop left a set-up thread running";
}

// Run, stop and destroy, with and without a cached connection, race the
// connect thread, the listener and a client's worker; no thread is left.
TEST_F(SimpleProxyTest, RunStopAndDestroyChurn)
{
    // Connects fail at once: a worker's set-up ends quickly, and so does every odd round's connect thread.
    failNewConnects();
    for (int round = 0; round < 200; ++round) {
        // Even rounds find a cached connection and listen when run returns. Odd rounds find none,
        // so stop races the connect thread.
        if (round % 2 == 0)
            connections_->addConnection("dev1", connectionOfType(Framing::UDP_LOCAL));
        std::shared_ptr<SimpleProxy> proxy = tunnel();
        ASSERT_TRUE(proxy->run());
        // Makes a client's worker connect anew, and leaves the cache empty for the odd round that
        // follows.
        connections_->removeConnection("dev1");
        // Every fourth round is an even one, so the port is already open. The client lives for
        // this statement only and is gone before stop.
        if (round % 4 == 0)
            RawClient client(proxy->getPort());
        EXPECT_TRUE(proxy->stop());
    }
    const auto tunnelThreads = [] {
        // No state is given here, unlike the RUNNING checks above, so a thread that has ended but
        // is still registered counts as left.
        std::vector<std::string> left = test::registeredThreads("LocalProxyWorker");
        for (const std::string& name : test::registeredThreads("SimpleProxy"))
            left.push_back(name);
        return left;
    };
    // Polls because a connect thread may outlast the stop of its tunnel; on failure the names
    // still registered are printed.
    EXPECT_TRUE(test::waitUntil([&] { return tunnelThreads().empty(); })) << ::testing::PrintToString(tunnelThreads());
}

} // namespace
} // namespace zarvo
