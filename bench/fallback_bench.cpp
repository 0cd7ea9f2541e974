// The TCP relay's data path against a plain loopback socket moving the same
// packets: one send outstanding at a time, as the relay transceiver sends,
// to an in-process reader that reads each packet as header then body; the
// sending side's allocations per packet ("allocs"), which the relay's stream
// keeps free of a per-packet buffer.
// The websocket relay against a raw websocketpp client sending the same
// messages to the same websocket server, whose receiver counts the bytes.
// Targets, as throughput against the baseline: at least 0.5x for the TCP
// relay at both sizes, at least 0.75x for the websocket relay.
#include "allocation_counter.h"
#include "bench_configuration.h"

#include "comm/fallback/fb_connection_manager.h"
#include "comm/fallback/fb_connection_tcp.h"
#include "comm/fallback/fb_connection_websocket.h"
#include "comm/websocket/client/websocket_client_manager.h"
#include "comm/websocket/server/websocket_server_manager.h"
#include "util/zarvo_io_service.h"

#include <benchmark/benchmark.h>

#include <boost/make_shared.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include <chrono>
#include <array>
#include <functional>
#include <memory>
#include <future>
#include <thread>
#include <vector>

namespace {

using boost::asio::ip::tcp;

std::vector<uint8_t> dataPacket(std::size_t size)
{
    std::vector<uint8_t> packet(size, 0xAB);
    packet[8] = 22;
    packet[9] = 2;
    packet[14] = uint8_t(size >> 8);
    packet[15] = uint8_t(size);
    return packet;
}

// Accepts one connection; echoes its first packet when asked (the relay
// handshake), then reads `count` packets as header then body.
class Reader
{
public:
    Reader(bool echoFirst, int64_t count) : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0))
    {
        thread_ = std::thread([this, echoFirst, count] {
            tcp::socket socket(io_);
            acceptor_.accept(socket);
            if (echoFirst)
                boost::asio::write(socket, boost::asio::buffer(readPacket(socket)));
            for (int64_t i = 0; i < count; ++i)
                readPacket(socket);
            boost::system::error_code ignored;
            uint8_t sink[256];
            while (!ignored)
                socket.read_some(boost::asio::buffer(sink), ignored);
        });
    }
    ~Reader() { thread_.join(); }
    tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

private:
    std::vector<uint8_t> readPacket(tcp::socket& socket)
    {
        std::vector<uint8_t> packet(16);
        boost::asio::read(socket, boost::asio::buffer(packet));
        const std::size_t length = (packet[14] << 8) | packet[15];
        packet.resize(length);
        boost::asio::read(socket, boost::asio::buffer(packet.data() + 16, length - 16));
        return packet;
    }

    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

void BM_TcpRelayThroughput(benchmark::State& state)
{
    readConfiguration();
    const std::vector<uint8_t> packet = dataPacket(std::size_t(state.range(0)));
    const int64_t count = state.max_iterations;
    Reader reader(true, count);
    auto io = zarvo::ZarvoIoService::createStarted("bench_FB", 1);
    auto manager = zarvo::FallbackConnectionManager::create();
    zarvo::GatewayConnectionId id;
    id.generateId();
    auto relay = zarvo::FallbackConnectionTCP::create(
        io, zarvo::FallbackConnectionContext::createTcpContext(zarvo::NSI{1, 2, 3}, id, reader.endpoint(),
                                                                zarvo::FB_PEER_CLIENT, nullptr),
        manager);
    std::promise<boost::system::error_code> connected;
    relay->asyncConnect([&](const boost::system::error_code& error) { connected.set_value(error); });
    if (connected.get_future().get()) {
        state.SkipWithError("relay handshake failed");
        return;
    }
    // As the relay transceiver does: the next send starts from the previous
    // one's completion, on the relay's io thread. That thread's allocations
    // are counted from the first send to the last completion.
    size_t madeOnIoThread = 0;
    while (state.KeepRunningBatch(count)) {
        std::promise<void> finished;
        int64_t left = count;
        size_t start = 0;
        std::function<void()> sendNext = [&] {
            relay->asyncSendPacket(packet.data(), packet.size(), [&](const boost::system::error_code& error) {
                if (error || --left == 0) {
                    madeOnIoThread += allocations - start;
                    finished.set_value();
                } else {
                    sendNext();
                }
            });
        };
        boost::asio::post(io->getIoService(), [&] {
            start = allocations;
            sendNext();
        });
        finished.get_future().wait();
    }
    state.SetBytesProcessed(state.iterations() * int64_t(packet.size()));
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(madeOnIoThread), benchmark::Counter::kAvgIterations);
    relay->stop();
    relay.reset();
    io->stop();
}

void BM_TcpRelayThroughput_PlainSocketBaseline(benchmark::State& state)
{
    readConfiguration();
    const std::vector<uint8_t> packet = dataPacket(std::size_t(state.range(0)));
    Reader reader(false, state.max_iterations);
    boost::asio::io_context io;
    tcp::socket socket(io);
    socket.connect(reader.endpoint());
    socket.set_option(tcp::no_delay(true));
    AllocationCounter counter(state);
    for (auto _ : state)
        boost::asio::write(socket, boost::asio::buffer(packet));
    state.SetBytesProcessed(state.iterations() * int64_t(packet.size()));
    socket.close();
}

// A websocket run sends its messages in batches of this many, each waited for
// until the receiver has counted it: the raw client queues a whole batch at
// once, so the batch bounds what it holds.
const int64_t websocketBatch = 20000;
// One batch lasts about a tenth of a second, short enough for a busy
// machine's scheduling to move it by half; a repetition of five lasts half a
// second.
const int64_t websocketBatchesPerRepetition = 5;

// A stalled peer ends the benchmark with an error instead of hanging it.
template <typename T> bool arrives(const std::future<T>& future)
{
    return future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

uint16_t freeLoopbackPort()
{
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

// The project's websocket server with one accepted connection. It echoes the
// first message when asked (the relay handshake), then counts the bytes of
// every message until a batch is complete.
class WebsocketReceiver
{
public:
    typedef boost::shared_ptr<zarvo::WebsocketServerConnection> Connection;

    WebsocketReceiver() : port_(freeLoopbackPort()), server_(boost::make_shared<zarvo::WebsocketServerManager>(port_))
    {
    }
    ~WebsocketReceiver()
    {
        server_->stop();
        server_->cleanup();
    }

    bool start() { return server_->start(); }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

    // Waits for the next connection; false when none opened.
    bool accept(bool echoFirst)
    {
        // Shared with the handlers, which may still run after a timed-out wait.
        auto accepted = std::make_shared<std::promise<Connection>>();
        server_->asyncAccept([accepted](const boost::system::error_code& error, const Connection& connection) {
            accepted->set_value(error ? Connection() : connection);
        });
        std::future<Connection> next = accepted->get_future();
        if (!arrives(next))
            return false;
        connection_ = next.get();
        if (!connection_ || !echoFirst)
            return bool(connection_);
        auto echo = std::make_shared<Count>();
        std::future<int64_t> answered = echo->done.get_future();
        Connection connection = connection_;
        connection->asyncRecvPacket(echo->buffer.data(), echo->buffer.size(),
                                    [connection, echo](const boost::system::error_code&, std::size_t length) {
                                        connection->asyncSendPacket(
                                            echo->buffer.data(), length,
                                            [echo](const boost::system::error_code&) { echo->done.set_value(0); });
                                    });
        return arrives(answered);
    }

    // Receives until `bytes` have arrived or the connection fails.
    std::future<int64_t> countBytes(int64_t bytes)
    {
        auto count = std::make_shared<Count>();
        count->expected = bytes;
        receiveNext(connection_, count);
        return count->done.get_future();
    }

private:
    // What a receive works on, shared with its handler: a stalled run gives
    // up on the receive, which still completes once the server stops.
    struct Count
    {
        std::array<uint8_t, 65536> buffer;
        int64_t expected = 0;
        int64_t received = 0;
        std::promise<int64_t> done;
    };

    static void receiveNext(const Connection& connection, const std::shared_ptr<Count>& count)
    {
        connection->asyncRecvPacket(count->buffer.data(), count->buffer.size(),
                                    [connection, count](const boost::system::error_code& error, std::size_t length) {
                                        count->received += int64_t(length);
                                        if (error || count->received >= count->expected)
                                            count->done.set_value(count->received);
                                        else
                                            receiveNext(connection, count);
                                    });
    }

    uint16_t port_;
    boost::shared_ptr<zarvo::WebsocketServerManager> server_;
    Connection connection_;
};

void BM_WebsocketRelayThroughput(benchmark::State& state)
{
    readConfiguration();
    const std::vector<uint8_t> packet = dataPacket(std::size_t(state.range(0)));
    WebsocketReceiver receiver;
    if (!receiver.start()) {
        state.SkipWithError("no websocket listener here");
        return;
    }
    auto clients = zarvo::WebsocketClientManager::create();
    zarvo::GatewayConnectionId id;
    id.generateId();
    auto relay = zarvo::FallbackConnectionWebsocket::create(
        zarvo::FallbackConnectionContext::createUnencryptedWebsocketContext(zarvo::NSI{4, 5, 6}, id, receiver.url(),
                                                                            zarvo::FB_PEER_CLIENT, nullptr),
        clients->createConnection(receiver.url()));
    std::promise<boost::system::error_code> connected;
    relay->asyncConnect([&](const boost::system::error_code& error) { connected.set_value(error); });
    std::future<boost::system::error_code> handshake = connected.get_future();
    if (!receiver.accept(true) || !arrives(handshake) || handshake.get()) {
        state.SkipWithError("relay handshake failed");
        clients->stop();
        return;
    }
    while (state.KeepRunningBatch(websocketBatch)) {
        std::future<int64_t> counted = receiver.countBytes(websocketBatch * int64_t(packet.size()));
        std::function<void(int64_t)> sendNext = [&](int64_t left) {
            relay->asyncSendPacket(packet.data(), packet.size(), [&, left](const boost::system::error_code& error) {
                if (!error && left > 1)
                    sendNext(left - 1);
            });
        };
        sendNext(websocketBatch);
        if (!arrives(counted)) {
            state.SkipWithError("receiver stalled");
            break;
        }
        benchmark::DoNotOptimize(counted.get());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(packet.size()));
    relay->stop();
    clients->stop();
}

void BM_WebsocketRelayThroughput_RawClientBaseline(benchmark::State& state)
{
    readConfiguration();
    typedef websocketpp::client<websocketpp::config::asio_client> Client;
    const std::vector<uint8_t> packet = dataPacket(std::size_t(state.range(0)));
    WebsocketReceiver receiver;
    if (!receiver.start()) {
        state.SkipWithError("no websocket listener here");
        return;
    }
    Client client;
    client.clear_access_channels(websocketpp::log::alevel::all);
    client.clear_error_channels(websocketpp::log::elevel::all);
    client.init_asio();
    websocketpp::lib::error_code error;
    Client::connection_ptr connection = client.get_connection(receiver.url(), error);
    // The client drops what it is given to send before its own side opens.
    std::promise<void> opened;
    connection->set_open_handler([&opened](websocketpp::connection_hdl) { opened.set_value(); });
    client.connect(connection);
    std::thread thread([&] { client.run(); });
    if (!receiver.accept(false) || !arrives(opened.get_future())) {
        state.SkipWithError("raw client did not connect");
        client.stop();
        thread.join();
        return;
    }
    while (state.KeepRunningBatch(websocketBatch)) {
        std::future<int64_t> counted = receiver.countBytes(websocketBatch * int64_t(packet.size()));
        for (int64_t i = 0; i < websocketBatch; ++i)
            connection->send(packet.data(), packet.size(), websocketpp::frame::opcode::binary);
        if (!arrives(counted)) {
            state.SkipWithError("receiver stalled");
            break;
        }
        benchmark::DoNotOptimize(counted.get());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(packet.size()));
    client.stop();
    thread.join();
}

} // namespace

BENCHMARK(BM_TcpRelayThroughput)->Arg(1200)->Arg(16384)->UseRealTime()->Iterations(20000);
BENCHMARK(BM_TcpRelayThroughput_PlainSocketBaseline)->Arg(1200)->Arg(16384)->UseRealTime()->Iterations(20000);
BENCHMARK(BM_WebsocketRelayThroughput)
    ->Arg(1024)
    ->UseRealTime()
    ->Iterations(websocketBatchesPerRepetition * websocketBatch);
BENCHMARK(BM_WebsocketRelayThroughput_RawClientBaseline)
    ->Arg(1024)
    ->UseRealTime()
    ->Iterations(websocketBatchesPerRepetition * websocketBatch);
BENCHMARK_MAIN();
