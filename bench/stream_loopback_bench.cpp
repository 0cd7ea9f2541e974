// Streams between two StreamCs on real packet framings over UDP on
// 127.0.0.1 under 0x230A, the device side being the tests' responder.
// Bulk goodput of one stream (the responder reads and discards), against
// two bounds measured in the same run:
//   BM_StreamBulkLoopback/1400 vs BM_StreamCryptoBound (seal and open of
//     one full stream DATA packet with the pair's helpers) and vs
//     BM_UdpDatagramBound (1,472-byte datagrams from one thread to another,
//     counted as 1,400 payload bytes each, the share a stream DATA packet
//     carries): at least 0.5x the crypto bound, or 0.95x the datagram bound
//     counting each segment's ACK (so 0.475x its figure), whichever is lower
//   BM_TcpLoopback: the kernel's TCP over the same 64 MiB, reported only;
//   BM_StreamBulkLoopback/16000: 16,000-byte segments, reported only.
//   Beside each figure "allocs/segment": the allocations of every thread
//   of the process (both ends, malloc and operator new) per acknowledged
//   data segment, at most 8 (not counted in sanitizer builds).
// A tunnel's pumps and sockets on the same pair:
//   BM_TunnelThroughput vs BM_StreamBulkLoopback/1400: at least 0.9x. The
//     64 MiB go from a TCP client through a tunnel, over a stream with the
//     same 1,400-byte segments, through the tests' tunnel-command handler,
//     into a TCP sink on 127.0.0.1 that reads to the end.
// Many short streams (the responder echoes):
//   BM_StreamOpenClose vs BM_TcpOpenClose: at most 8x the time. Each of
//     1,000 streams opens with the stream manager's open, exchanges 100
//     bytes each way with the waiting send and receive, closes with
//     asyncClose and is released, every step waiting on the stream's
//     events; "allocs/stream" beside it, and "ctx_switches/stream": the
//     context switches of every thread of the process (getrusage, voluntary
//     and involuntary) per stream, at most 16. Each TCP cycle connects,
//     exchanges 100 bytes each way and closes.
#include "allocation_counter.h"
#include "app/client/impl/proxy/simple_proxy.h"
#include "app/client/impl/proxy/uzarvo_tunnel_manager.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "bench_configuration.h"
#include "comm/streaming/framingstreamconfig.h"
#include "comm/streaming/framingstreammanager.h"
#include "comm/streaming/streaminginterface.h"
#include "support/device_peer.h"
#include "support/loopback_framing_pair.h"
#include "support/stream_responder.h"
#include "support/test_session.h"
#include "stream_window_payload.h"

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>
#include <gsl/span>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

using namespace zarvo;

namespace {

typedef std::vector<uint8_t> Bytes;
typedef std::chrono::steady_clock Clock;

const size_t bulkBytes = 64u << 20;
const size_t streamSegment = 1400;
const size_t datagramSize = 1472;

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// False, with the benchmark skipped, when the pair did not settle.
bool pairReady(const LoopbackFramingPair& pair, benchmark::State& state)
{
    if (!pair.ready())
        state.SkipWithError("the framing pair did not settle");
    return pair.ready();
}

// Every thread's allocations per unit of work, beside the figure.
void reportAllocations(benchmark::State& state, const char* name, size_t made, size_t unitsPerIteration)
{
    const double units = static_cast<double>(state.iterations()) * static_cast<double>(unitsPerIteration);
    state.counters[name] = benchmark::Counter(units > 0 ? static_cast<double>(made) / units : 0);
}

void BM_StreamBulkLoopback(benchmark::State& state)
{
    readConfiguration();
    FramingStreamConfig config = defaultFramingStreamConfig();
    config.recvPacketSize = config.xmitPacketSize = static_cast<uint16_t>(state.range(0));
    ScopedStreamResponder responder(StreamService::discarding(), config);
    LoopbackFramingPair pair;
    if (!pairReady(pair, state))
        return;
    const Bytes out = streamPattern(bulkBytes, 3);
    const size_t segments = (bulkBytes + config.xmitPacketSize - 1) / config.xmitPacketSize;
    size_t streams = 0;
    size_t allocationsMade = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        EveryThreadAllocations counted;
        boost::shared_ptr<StreamingInterface> stream =
            pair.client->getStreamManager()->open(pair.client, boost::make_shared<FramingStreamConfig>(config), 8000);
        if (!stream) {
            state.SkipWithError("the stream did not open");
            return;
        }
        std::promise<size_t> written;
        stream->asyncWriteAll(out.data(), out.size(),
                              [&written](const boost::system::error_code&, size_t n) { written.set_value(n); });
        written.get_future().wait();
        stream->close();
        boost::shared_ptr<StreamResponder> device = responder.responders().back();
        const bool delivered = device->waitForFinishedReads(++streams, 600000);
        state.SetIterationTime(seconds(Clock::now() - start));
        allocationsMade += counted.made();
        stream->release();
        if (!delivered || device->finishedByteCounts().back() != bulkBytes) {
            state.SkipWithError("the sink did not read everything");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bulkBytes));
    reportAllocations(state, "allocs/segment", allocationsMade, segments);
}
BENCHMARK(BM_StreamBulkLoopback)->Arg(1400)->Arg(16000)->Iterations(3)->UseManualTime();

void BM_StreamCryptoBound(benchmark::State& state)
{
    DataPhaseEnds ends = dataPhaseEnds(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256);
    const Bytes data = streamPattern(streamSegment, 5);
    for (auto _ : state) {
        uint16_t sequence = 0;
        Payloads::List window{ackingWindowPayload()};
        const auto sealed = ends.client->encryptPacket(data.data(), data.size(), 0x1001, window, nullptr, 0, sequence);
        const auto& sealedBytes = sealed->getOBuffer();
        auto received = std::make_shared<Packet>(
            gsl::span<const uint8_t>(sealedBytes->start(), sealedBytes->used()), Endpoint());
        benchmark::DoNotOptimize(ends.device->decryptOne(received, zarvo::CryptoHelper::FROM_PEER));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * streamSegment));
}
BENCHMARK(BM_StreamCryptoBound);

void BM_UdpDatagramBound(benchmark::State& state)
{
    using boost::asio::ip::udp;
    boost::asio::io_context io;
    udp::socket receiver(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    udp::socket sender(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    receiver.set_option(boost::asio::socket_base::receive_buffer_size(4 << 20));
    const udp::endpoint target = receiver.local_endpoint();
    const size_t count = bulkBytes / streamSegment;
    int64_t payload = 0;
    for (auto _ : state) {
        std::atomic<bool> sending{true};
        size_t got = 0;
        Clock::time_point last = Clock::now();
        const auto start = Clock::now();
        std::thread reading([&] {
            Bytes buffer(datagramSize);
            receiver.non_blocking(true);
            while (got < count) {
                boost::system::error_code error;
                if (receiver.receive(boost::asio::buffer(buffer), 0, error) > 0) {
                    ++got;
                    last = Clock::now();
                } else if (!sending && Clock::now() - last > std::chrono::milliseconds(100)) {
                    break;
                }
            }
        });
        const Bytes datagram(datagramSize, 0x5a);
        for (size_t k = 0; k < count; ++k) {
            boost::system::error_code error;
            sender.send_to(boost::asio::buffer(datagram), target, 0, error);
        }
        sending = false;
        reading.join();
        state.SetIterationTime(seconds(last - start));
        payload += static_cast<int64_t>(got * streamSegment);
    }
    state.SetBytesProcessed(payload);
}
BENCHMARK(BM_UdpDatagramBound)->Iterations(3)->UseManualTime();

void BM_TcpLoopback(benchmark::State& state)
{
    using boost::asio::ip::tcp;
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    const Bytes out = streamPattern(bulkBytes, 3);
    for (auto _ : state) {
        const auto start = Clock::now();
        tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        tcp::socket server = acceptor.accept();
        std::thread writing([&] {
            boost::asio::write(client, boost::asio::buffer(out));
            client.shutdown(tcp::socket::shutdown_send);
        });
        Bytes buffer(1 << 16);
        size_t got = 0;
        boost::system::error_code error;
        while (!error)
            got += server.read_some(boost::asio::buffer(buffer), error);
        writing.join();
        state.SetIterationTime(seconds(Clock::now() - start));
        benchmark::DoNotOptimize(got);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bulkBytes));
}
BENCHMARK(BM_TcpLoopback)->Iterations(3)->UseManualTime();

// Reads one connection at a time to its end on 127.0.0.1; the count of bytes read.
class TcpSink
{
public:
    TcpSink() : acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {}

    uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::future<size_t> drainNext()
    {
        return std::async(std::launch::async, [this] {
            boost::asio::ip::tcp::socket socket = acceptor_.accept();
            Bytes buffer(1 << 16);
            size_t got = 0;
            boost::system::error_code error;
            while (!error)
                got += socket.read_some(boost::asio::buffer(buffer), error);
            return got;
        });
    }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
};

void BM_TunnelThroughput(benchmark::State& state)
{
    using boost::asio::ip::tcp;
    readConfiguration();
    ScopedStreamResponder responder(StreamService::tunnelling());
    LoopbackFramingPair pair;
    if (!pairReady(pair, state))
        return;
    std::shared_ptr<TestSession> session = TestSession::create();
    session->setLoggedIn(true);
    auto connections = std::make_shared<UZarvoTunnelManager>();
    session->setTunnelManager(connections);
    connections->addConnection("device", std::make_shared<FramingConnectionAdapter>(pair.client, true));
    TcpSink sink;
    SimpleProxy tunnel(session, 0, "device", "127.0.0.1", sink.port());
    if (!tunnel.run() || tunnel.getInitialConnectionStatus() != 0) {
        state.SkipWithError("the tunnel did not listen");
        return;
    }
    const Bytes out = streamPattern(bulkBytes, 3);
    for (auto _ : state) {
        const auto start = Clock::now();
        std::future<size_t> sunk = sink.drainNext();
        boost::asio::io_context io;
        tcp::socket client(io);
        client.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), tunnel.getPort()));
        boost::asio::write(client, boost::asio::buffer(out));
        client.shutdown(tcp::socket::shutdown_send);
        const bool drained = sunk.wait_for(std::chrono::minutes(10)) == std::future_status::ready;
        state.SetIterationTime(seconds(Clock::now() - start));
        if (!drained || sunk.get() != bulkBytes) {
            state.SkipWithError("the sink did not get everything");
            break;
        }
    }
    tunnel.stop();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bulkBytes));
}
BENCHMARK(BM_TunnelThroughput)->Iterations(3)->UseManualTime();

const int shortStreams = 1000;

// Every thread's context switches so far, voluntary and involuntary.
double processContextSwitches()
{
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_nvcsw) + static_cast<double>(usage.ru_nivcsw);
}

const size_t shortExchange = 100;

// One short stream's whole life; false when any step failed.
bool shortStreamCycle(LoopbackFramingPair& pair, const boost::shared_ptr<FramingStreamConfig>& config,
                      const Bytes& out)
{
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    boost::shared_ptr<StreamingInterface> stream = pair.client->getStreamManager()->open(pair.client, config, 8000);
    if (!stream)
        return false;
    size_t written = 0;
    bool exchanged =
        stream->sendWaiting(out.data(), out.size(), written, deadline) == Framing::OK && written == out.size();
    Bytes in(shortExchange);
    size_t got = 0;
    while (exchanged && got < in.size()) {
        size_t read = 0;
        exchanged = stream->recvWaiting(in.data() + got, in.size() - got, read, deadline) == Framing::OK;
        got += read;
    }
    std::promise<void> closed;
    stream->asyncClose([&closed](const boost::system::error_code&) { closed.set_value(); });
    const bool closedInTime = closed.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    stream->release();
    return exchanged && closedInTime && in == out;
}

void BM_StreamOpenClose(benchmark::State& state)
{
    readConfiguration();
    ScopedStreamResponder responder(StreamService::echoing());
    LoopbackFramingPair pair;
    if (!pairReady(pair, state))
        return;
    auto config = boost::make_shared<FramingStreamConfig>(defaultFramingStreamConfig());
    const Bytes out = streamPattern(shortExchange, 9);
    size_t allocationsMade = 0;
    double switches = 0;
    for (auto _ : state) {
        EveryThreadAllocations counted;
        const double switchesBefore = processContextSwitches();
        for (int k = 0; k < shortStreams; ++k) {
            if (!shortStreamCycle(pair, config, out)) {
                state.SkipWithError("a short stream failed");
                return;
            }
        }
        switches += processContextSwitches() - switchesBefore;
        allocationsMade += counted.made();
    }
    reportAllocations(state, "allocs/stream", allocationsMade, shortStreams);
    state.counters["ctx_switches/stream"] =
        benchmark::Counter(switches / (static_cast<double>(state.iterations()) * shortStreams));
}
BENCHMARK(BM_StreamOpenClose)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TcpOpenClose(benchmark::State& state)
{
    using boost::asio::ip::tcp;
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    const Bytes out = streamPattern(shortExchange, 9);
    Bytes in(shortExchange);
    for (auto _ : state) {
        for (int k = 0; k < shortStreams; ++k) {
            tcp::socket client(io);
            client.connect(acceptor.local_endpoint());
            tcp::socket server = acceptor.accept();
            boost::asio::write(client, boost::asio::buffer(out));
            boost::asio::read(server, boost::asio::buffer(in));
            boost::asio::write(server, boost::asio::buffer(in));
            boost::asio::read(client, boost::asio::buffer(in));
            client.close();
            server.close();
        }
        benchmark::DoNotOptimize(in.data());
    }
}
BENCHMARK(BM_TcpOpenClose)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
