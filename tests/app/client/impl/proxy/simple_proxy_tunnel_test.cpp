// Tunnels end to end: TCP clients on 127.0.0.1 through SimpleProxy, over the
// in-memory framing pair, to the device's tunnel-command handler and on to a
// socat or lighttpd service on 127.0.0.1.
#include "app/client/impl/proxy/simple_proxy.h"

#include "app/client/impl/proxy/uzarvo_tunnel_manager.h"
#include "app/client/impl/uzarvo_stream/uzarvostream.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "comm/streaming/streamsingleton.h"
#include "support/bundle_server.h"
#include "support/gated_connector.h"
#include "support/in_memory_framing.h"
#include "support/sockets_test_config.h"
#include "support/startup_external_peer.h"
#include "support/stream_responder.h"
#include "support/stream_test_support.h"
#include "support/test_session.h"
#include "support/test_util.h"
#include "support/tunnel_command_handler.h"
#include "util/event.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zarvo {
namespace {

using boost::asio::ip::tcp;

TEST(TunnelCommandHandlerTest, ParsesWhatTheWorkerWrites)
{
    struct Row
    {
        std::string line;
        bool valid;
        std::string host;
        int32_t port;
    } rows[] = {
        {"tunnel version=0 type=tcp", true, "", 0},
        {"tunnel version=0 type=tcp host=127.0.0.1 port=22", true, "127.0.0.1", 22},
        {"tunnel version=0 type=tcp port=-5", true, "", -5},
        {"tunnel version=1 type=tcp port=22", false, "", 0},
        {"tunnel version=0 type=udp port=22", false, "", 0},
        {"tunnel version=0 type=tcp colour=red", false, "", 0},
    };
    for (const Row& row : rows) {
        std::string host;
        int32_t port = 0;
        ASSERT_EQ(TunnelCommandHandler::parseCommand(row.line, host, port), row.valid) << row.line;
        if (row.valid) {
            EXPECT_EQ(host, row.host) << row.line;
            EXPECT_EQ(port, row.port) << row.line;
        }
    }
}

// A blocking client of the tunnel's port. A watchdog shuts the socket down
// once its time is up, so that a stalled tunnel ends its sends and reads.
class TunnelClient
{
public:
    // With send and receive buffers of that many bytes where it is not 0.
    TunnelClient(uint16_t port, std::chrono::seconds limit, int socketBuffers = 0) : socket_(io_)
    {
        socket_.open(tcp::v4(), error_);
        if (!error_ && socketBuffers != 0)
            socket_.set_option(tcp::socket::receive_buffer_size(socketBuffers), error_);
        if (!error_ && socketBuffers != 0)
            socket_.set_option(tcp::socket::send_buffer_size(socketBuffers), error_);
        if (!error_)
            socket_.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), error_);
        watchdog_ = std::thread([this, limit] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
                timedOut_ = true;
                ::shutdown(socket_.native_handle(), SHUT_RDWR);
            }
        });
    }
    ~TunnelClient()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        watchdog_.join();
    }

    bool connected() const { return !error_; }
    tcp::endpoint localEndpoint() const
    {
        boost::system::error_code ignored;
        return socket_.local_endpoint(ignored);
    }
    bool timedOut()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return timedOut_;
    }
    bool send(const std::vector<uint8_t>& bytes)
    {
        boost::system::error_code error;
        boost::asio::write(socket_, boost::asio::buffer(bytes), error);
        return !error;
    }
    void shutdownSend()
    {
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
    }
    std::vector<uint8_t> read(size_t bytes)
    {
        std::vector<uint8_t> received(bytes);
        boost::system::error_code error;
        received.resize(boost::asio::read(socket_, boost::asio::buffer(received), error));
        return received;
    }
    // Everything until the tunnel ends the client's receiving side.
    std::vector<uint8_t> readToEnd()
    {
        std::vector<uint8_t> received;
        std::vector<uint8_t> buffer(65536);
        boost::system::error_code error;
        while (!error) {
            size_t bytes = socket_.read_some(boost::asio::buffer(buffer), error);
            received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<long>(bytes));
        }
        return received;
    }

private:
    boost::asio::io_context io_;
    tcp::socket socket_;
    boost::system::error_code error_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    bool timedOut_ = false;
    std::thread watchdog_;
};

// TCP_NODELAY of this process's socket whose peer is the given endpoint,
// found through the descriptor table: -1 when there is none.
int noDelayOfSocketConnectedTo(const tcp::endpoint& peer)
{
    for (const auto& entry : boost::filesystem::directory_iterator("/proc/self/fd")) {
        const int descriptor = std::atoi(entry.path().filename().c_str());
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            address.sin_family != AF_INET || ntohs(address.sin_port) != peer.port() ||
            ntohl(address.sin_addr.s_addr) != peer.address().to_v4().to_uint())
            continue;
        int noDelay = 0;
        length = sizeof(noDelay);
        if (::getsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length) == 0)
            return noDelay != 0 ? 1 : 0;
    }
    return -1;
}

class TunnelEndToEndTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        zarvo_test::readTestConfiguration("");
        static const int registered = ZarvoThreadCache_RegisterMainThread("TunnelEndToEndMain");
        (void)registered;
    }

    void SetUp() override
    {
        if (ExternalPeer::findProgram("socat").empty())
            GTEST_SKIP() << "socat is not installed";
        session_->setLoggedIn(true);
        session_->setTunnelManager(cache_);
        cache_->addConnection("dev1", std::make_shared<FramingConnectionAdapter>(pair_.first, true));
    }

    void TearDown() override
    {
        if (proxy_)
            proxy_->stop();
        proxy_.reset();
        cache_->removeConnection("dev1");
        pair_.second->framingClose();
        pair_ = InMemoryFraming::Pair();
        second_.second->framingClose();
        EXPECT_TRUE(objects_.waitForNone("zarvo::StreamC"));
        EXPECT_EQ(0u, StreamSingleton::accessInstance()->size());
    }

    // socat on 127.0.0.1 with the given second address, e.g. "PIPE" for an echo.
    void startService(const std::string& address)
    {
        servicePort_ = ExternalPeer::freeLoopbackPort(ExternalPeer::Protocol::tcp);
        // -t: after one side's end socat would give the other only half a second to drain.
        // -b 4096: socat writes whole blocks, blocking; into its own PIPE a block
        // larger than a pipe page can wait forever for socat itself to read,
        // once the echo's way back is slower than the way in. A pipe that
        // polls writable always takes one page.
        // backlog: socat's default of 5 connections waiting for its accept
        // left some of the clients that connect at once, on a busy machine,
        // never accepted, their tunnels ending without a byte.
        ASSERT_TRUE(service_.start({ExternalPeer::findProgram("socat"), "-t", "30", "-b", "4096",
                                    "TCP4-LISTEN:" + std::to_string(servicePort_) +
                                        ",bind=127.0.0.1,reuseaddr,fork,backlog=64",
                                    address},
                                   "/dev/null", ExternalPeer::Protocol::tcp, servicePort_));
        startTunnel(servicePort_);
    }

    // A tunnel on an ephemeral port to the service on 127.0.0.1:port.
    void startTunnel(uint16_t port)
    {
        proxy_ = std::make_shared<SimpleProxy>(session_, 0, "dev1", "127.0.0.1", port);
        ASSERT_TRUE(proxy_->run());
        ASSERT_EQ(proxy_->getInitialConnectionStatus(), 0);
    }

    // Sends bytes, ends the sending side and returns what came back until the end.
    std::vector<uint8_t> roundTrip(const std::vector<uint8_t>& bytes,
                                   std::chrono::seconds limit = std::chrono::seconds(240))
    {
        TunnelClient client(proxy_->getPort(), limit);
        EXPECT_TRUE(client.connected());
        std::thread sender([&] {
            EXPECT_TRUE(client.send(bytes));
            client.shutdownSend();
        });
        std::vector<uint8_t> received = client.readToEnd();
        sender.join();
        EXPECT_FALSE(client.timedOut()) << bytes.size() << " bytes took longer than " << limit.count() << " s";
        return received;
    }

    ScopedObjectCount objects_;
    ScopedStreamResponder responder_{StreamService::tunnelling()};
    InMemoryFraming::Pair pair_ = InMemoryFraming::createPair();
    // New connects wait at the gate, then connect over a second pair.
    InMemoryFraming::Pair second_ = InMemoryFraming::createPair(InMemoryChannel(), Framing::UDP_LOCAL);
    GatedConnector connector_{[framing = second_.first] {
        return std::make_shared<FramingConnectionAdapter>(framing, true);
    }};
    std::shared_ptr<UZarvoTunnelManager> cache_ = std::make_shared<UZarvoTunnelManager>(connector_.maker());
    std::shared_ptr<TestSession> session_ = TestSession::create();
    ExternalPeer service_;
    uint16_t servicePort_ = 0;
    std::shared_ptr<SimpleProxy> proxy_;
};

TEST_F(TunnelEndToEndTest, LongEchoArrivesByteExact)
{
    startService("PIPE");
    // Sent at once after the connect: the first bytes reach the service after the command.
    const std::vector<uint8_t> out = streamPattern(scaledTransfer(100u << 20, 8u << 20), 7);
    EXPECT_TRUE(roundTrip(out) == out);
}

// A client that reads only once it has sent everything, with small socket
// buffers: the echo that comes back meanwhile fills the tunnel's socket to
// it, whose writes then go on only as the client reads.
TEST_F(TunnelEndToEndTest, AClientThatReadsLateGetsEveryByte)
{
    startService("PIPE");
    const int smallBuffers = 4096;
    // More than the kernel lets the tunnel's socket hold for the client (4 MiB at most).
    const std::vector<uint8_t> out = streamPattern(8u << 20, 8);
    TunnelClient client(proxy_->getPort(), std::chrono::seconds(60), smallBuffers);
    ASSERT_TRUE(client.connected());
    std::atomic<size_t> sent{0};
    std::thread sender([&] {
        const size_t piece = 64u << 10;
        for (size_t at = 0; at < out.size(); at += piece) {
            const auto end = out.begin() + static_cast<long>(std::min(at + piece, out.size()));
            if (!client.send(std::vector<uint8_t>(out.begin() + static_cast<long>(at), end)))
                return;
            sent = static_cast<size_t>(end - out.begin());
        }
        client.shutdownSend();
    });
    // Where the tunnel and the service hold less than all of it, the send
    // stalls with the tunnel's socket full just as well: the client reads then.
    const auto stall = std::chrono::milliseconds(500);
    auto lastProgress = std::chrono::steady_clock::now();
    for (size_t seen = sent; sent < out.size() && std::chrono::steady_clock::now() - lastProgress < stall;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (sent != seen) {
            seen = sent;
            lastProgress = std::chrono::steady_clock::now();
        }
    }
    const std::vector<uint8_t> in = client.readToEnd();
    sender.join();
    EXPECT_TRUE(in == out) << in.size() << " of " << out.size() << " bytes";
    EXPECT_FALSE(client.timedOut());
}

TEST_F(TunnelEndToEndTest, ShortConnectionsAtOnce)
{
    startService("PIPE");
    std::vector<std::thread> clients;
    std::vector<int> matched(32, 0);
    std::vector<size_t> echoed(32, 0);
    for (int i = 0; i < 32; ++i) {
        clients.emplace_back([&, i] {
            const std::vector<uint8_t> out = streamPattern(5000, static_cast<uint32_t>(1000 + i));
            const std::vector<uint8_t> back = roundTrip(out);
            matched[static_cast<size_t>(i)] = back == out;
            echoed[static_cast<size_t>(i)] = back.size();
        });
    }
    for (std::thread& client : clients)
        client.join();
    EXPECT_EQ(std::vector<int>(32, 1), matched) << "bytes echoed of 5000: " << ::testing::PrintToString(echoed);
}

TEST_F(TunnelEndToEndTest, ShortConnectionsOneAfterAnother)
{
    startService("PIPE");
    const int rounds = 500;
    int passed = 0;
    size_t lastReceived = 0;
    while (passed < rounds) {
        const std::vector<uint8_t> out = streamPattern(2000, static_cast<uint32_t>(passed));
        const std::vector<uint8_t> in = roundTrip(out, std::chrono::seconds(20));
        lastReceived = in.size();
        if (in != out)
            break;
        ++passed;
    }
    EXPECT_EQ(passed, rounds) << "connection " << passed << " came back with " << lastReceived << " of 2000 bytes";
}

TEST_F(TunnelEndToEndTest, DeviceEndsFirstAndTheClientMayStillSend)
{
    startService("SYSTEM:echo hello");
    TunnelClient client(proxy_->getPort(), std::chrono::seconds(30));
    ASSERT_TRUE(client.connected());
    const std::vector<uint8_t> received = client.readToEnd();
    EXPECT_EQ(std::string(received.begin(), received.end()), "hello\n");
    EXPECT_TRUE(client.send({1, 2, 3})) << "the client's sending side ended with the device's";
    client.shutdownSend();
}

TEST_F(TunnelEndToEndTest, WritesToTheClientAreNotHeldForItsAcknowledgements)
{
    startService("PIPE");
    TunnelClient client(proxy_->getPort(), std::chrono::seconds(30));
    ASSERT_TRUE(client.connected());
    // Echoed back, the bytes went through a running worker.
    const std::vector<uint8_t> out{1, 2, 3};
    ASSERT_TRUE(client.send(out));
    ASSERT_EQ(client.read(out.size()), out);
    EXPECT_EQ(noDelayOfSocketConnectedTo(client.localEndpoint()), 1)
        << "the tunnel's socket to the client holds small writes back (Nagle's algorithm)";
    client.shutdownSend();
}

// A device that never answers a stream's opening, on a connection that is
// ready: the worker awaits the opening without a set-up thread.
class UnansweredOpeningTest : public TunnelEndToEndTest
{
protected:
    void SetUp() override
    {
        TunnelEndToEndTest::SetUp();
        InMemoryChannel nothingArrives;
        nothingArrives.loss = 1;
        silent_ = InMemoryFraming::createPair(nothingArrives);
        cache_->addConnection("dev1", std::make_shared<FramingConnectionAdapter>(silent_.first, true));
    }
    void TearDown() override
    {
        TunnelEndToEndTest::TearDown();
        silent_.first->framingClose();
    }

    // A client whose worker's SYN has left, with no set-up thread running.
    std::unique_ptr<TunnelClient> clientWhileOpening()
    {
        auto client = std::make_unique<TunnelClient>(proxy_->getPort(), std::chrono::seconds(60));
        EXPECT_TRUE(client->connected());
        EXPECT_TRUE(test::waitUntil([this] { return silent_.first->packetsSent() >= 1; }));
        EXPECT_TRUE(test::registeredThreads("LocalProxyWorker", "RUNNING").empty())
            << "a ready connection took a set-up thread";
        return client;
    }

    InMemoryFraming::Pair silent_;
};

TEST_F(UnansweredOpeningTest, StopEndsTheClientAtOnce)
{
    startService("PIPE");
    std::unique_ptr<TunnelClient> client = clientWhileOpening();
    const auto start = std::chrono::steady_clock::now();
    proxy_->stop();
    client->readToEnd();
    EXPECT_FALSE(client->timedOut());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(UZarvoStream::OPEN_MS))
        << "the client waited for the opening's deadline";
}

TEST_F(UnansweredOpeningTest, TheOpeningsDeadlineEndsTheClient)
{
    startService("PIPE");
    std::unique_ptr<TunnelClient> client = clientWhileOpening();
    const auto start = std::chrono::steady_clock::now();
    client->readToEnd();
    EXPECT_FALSE(client->timedOut());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(UZarvoStream::OPEN_MS / 2))
        << "the opening was given up long before its deadline";
}

// Ten clients forwarding and ten whose workers wait in set-up for a new
// connection: stop returns only once those set-up threads are joined, and it
// ends every client's connection.
TEST_F(TunnelEndToEndTest, StopWithLiveWorkersAndWorkersInSetUp)
{
    startService("PIPE");
    std::vector<std::unique_ptr<TunnelClient>> clients;
    for (uint8_t i = 0; i < 10; ++i) {
        clients.push_back(std::make_unique<TunnelClient>(proxy_->getPort(), std::chrono::seconds(60)));
        ASSERT_TRUE(clients.back()->send({i}));
        ASSERT_EQ(clients.back()->read(1), std::vector<uint8_t>{i});
    }
    cache_->removeConnection("dev1");
    for (int i = 0; i < 10; ++i)
        clients.push_back(std::make_unique<TunnelClient>(proxy_->getPort(), std::chrono::seconds(60)));
    ASSERT_TRUE(test::waitUntil([] { return test::registeredThreads("LocalProxyWorker", "RUNNING").size() == 10; }));
    std::future<bool> stopped = std::async(std::launch::async, [this] { return proxy_->stop(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "stop returned while set-up threads still ran";
    connector_.failWith = Event::NOT_LOGGED_IN;
    connector_.release.open();
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(test::registeredThreads("LocalProxyWorker", "RUNNING").empty());
    for (std::unique_ptr<TunnelClient>& client : clients) {
        client->readToEnd();
        EXPECT_FALSE(client->timedOut()) << "a client's connection outlived stop";
    }
}

// A listening tunnel whose connection closed reads READY_FOR_RECONNECT; the
// next client connects anew through the cache, and the state follows the new
// connection.
TEST_F(TunnelEndToEndTest, NextClientReconnectsThroughTheCache)
{
    startService("PIPE");
    EXPECT_EQ(proxy_->getProxyState(), ZARVO_TUNNEL_REMOTE_P2P);
    pair_.first->framingClose();
    EXPECT_EQ(proxy_->getProxyState(), ZARVO_TUNNEL_READY_FOR_RECONNECT);
    connector_.release.open();
    const std::vector<uint8_t> out = streamPattern(3000, 5);
    EXPECT_TRUE(roundTrip(out, std::chrono::seconds(30)) == out);
    EXPECT_EQ(proxy_->getProxyState(), ZARVO_TUNNEL_LOCAL);
}

// Whether a TCP socket of this network namespace is still sending its SYN to
// the given port on 127.0.0.1 (state 02 in /proc/net/tcp).
bool connectingTo(uint16_t port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char remote[16] = {};
    std::snprintf(remote, sizeof(remote), "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state;
        if (fields >> slot >> local >> peer >> state && peer == remote && state == "02")
            return true;
    }
    return false;
}

// The device's end connects to its service at once where the connection is
// made within the call, as on loopback; a service that refuses, or whose
// full backlog leaves the connect waiting, is still followed to its end.
TEST_F(TunnelEndToEndTest, AServiceThatRefusesEndsTheClient)
{
    startTunnel(ExternalPeer::freeLoopbackPort(ExternalPeer::Protocol::tcp));
    TunnelClient client(proxy_->getPort(), std::chrono::seconds(30));
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send({1, 2, 3}));
    EXPECT_TRUE(client.readToEnd().empty());
    EXPECT_FALSE(client.timedOut());
}

TEST_F(TunnelEndToEndTest, AServiceThatAcceptsLateGetsTheFirstBytes)
{
    boost::asio::io_context io;
    tcp::acceptor service(io);
    service.open(tcp::v4());
    service.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    // A backlog of none holds one connection: the next one's SYN is dropped.
    service.listen(0);
    const uint16_t servicePort = service.local_endpoint().port();
    tcp::socket filler(io);
    filler.connect(service.local_endpoint());
    startTunnel(servicePort);

    TunnelClient client(proxy_->getPort(), std::chrono::seconds(30));
    ASSERT_TRUE(client.connected());
    const std::vector<uint8_t> out{4, 5, 6};
    ASSERT_TRUE(client.send(out));
    ASSERT_TRUE(test::waitUntil([&] { return connectingTo(servicePort); }))
        << "the device's connect was made although the service's backlog was full";

    service.non_blocking(true);
    tcp::socket first(io), device(io);
    boost::system::error_code error;
    service.accept(first, error);
    ASSERT_FALSE(error) << error.message();
    // Accepted once the device's connect sends its SYN again, a second later.
    ASSERT_TRUE(test::waitUntil([&] {
        service.accept(device, error);
        return !error;
    })) << error.message();
    device.non_blocking(true);
    std::vector<uint8_t> in(out.size());
    size_t received = 0;
    EXPECT_TRUE(test::waitUntil([&] {
        received += device.read_some(boost::asio::buffer(in.data() + received, in.size() - received), error);
        return received == in.size();
    })) << received << " of the client's bytes reached the service";
    ASSERT_EQ(in, out);
    device.non_blocking(false);
    boost::asio::write(device, boost::asio::buffer(in), error);
    EXPECT_EQ(client.read(out.size()), out);
    client.shutdownSend();
    device.shutdown(tcp::socket::shutdown_send, error);
    EXPECT_TRUE(client.readToEnd().empty());
    EXPECT_FALSE(client.timedOut());
}

// An HTTP GET with curl through the tunnel, from lighttpd behind the device.
TEST_F(TunnelEndToEndTest, CurlGetsAPageFromLighttpd)
{
    zarvo_test::BundleServer web;
    if (ExternalPeer::findProgram("curl").empty() || !web.start())
        GTEST_SKIP() << "curl or lighttpd is not installed";
    std::string page;
    for (int line = 0; page.size() < 300000; ++line)
        page += "line " + std::to_string(line) + " of a page larger than one stream window\n";
    web.serve("/page.txt", page, 1600000000);
    startTunnel(web.port());
    const std::string url = "http://127.0.0.1:" + std::to_string(proxy_->getPort()) + "/page.txt";
    std::string fetched;
    ASSERT_EQ(runCommand("curl -sS --noproxy '*' --max-time 60 " + url, &fetched), 0);
    EXPECT_TRUE(fetched == page) << fetched.size() << " of " << page.size() << " bytes";
}

} // namespace
} // namespace zarvo
