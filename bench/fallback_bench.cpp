// The TCP relay's data path against a plain loopback socket moving the same
// packets: one send outstanding at a time, as the relay transceiver sends,
// to an in-process reader that reads each packet as header then body.
#include "bench_configuration.h"

#include "comm/fallback/fb_connection_manager.h"
#include "comm/fallback/fb_connection_tcp.h"
#include "util/zarvo_io_service.h"

#include <benchmark/benchmark.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <functional>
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
    // one's completion, on the relay's io thread.
    while (state.KeepRunningBatch(count)) {
        std::promise<void> finished;
        int64_t left = count;
        std::function<void()> sendNext = [&] {
            relay->asyncSendPacket(packet.data(), packet.size(), [&](const boost::system::error_code& error) {
                if (error || --left == 0)
                    finished.set_value();
                else
                    sendNext();
            });
        };
        sendNext();
        finished.get_future().wait();
    }
    state.SetBytesProcessed(state.iterations() * int64_t(packet.size()));
    relay->stop();
    relay.reset();
    io->stop();
}

void BM_TcpRelayThroughput_PlainSocketBaseline(benchmark::State& state)
{
    const std::vector<uint8_t> packet = dataPacket(std::size_t(state.range(0)));
    Reader reader(false, state.max_iterations);
    boost::asio::io_context io;
    tcp::socket socket(io);
    socket.connect(reader.endpoint());
    socket.set_option(tcp::no_delay(true));
    for (auto _ : state)
        boost::asio::write(socket, boost::asio::buffer(packet));
    state.SetBytesProcessed(state.iterations() * int64_t(packet.size()));
    socket.close();
}

} // namespace

BENCHMARK(BM_TcpRelayThroughput)->Arg(1200)->Arg(16384)->UseRealTime()->Iterations(20000);
BENCHMARK(BM_TcpRelayThroughput_PlainSocketBaseline)->Arg(1200)->Arg(16384)->UseRealTime()->Iterations(20000);
BENCHMARK_MAIN();
