// 1,000-byte datagrams on 127.0.0.1 through udp::socket, against a raw
// boost.asio UDP socket on the same ZarvoIoService in the same run.
#include "receive_chain.h"
#include "util/udp_socket.h"

#include <benchmark/benchmark.h>
#include <boost/asio/buffer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

using boost::asio::ip::udp;
using boost::system::error_code;

// Both benchmarks run one timed loop, a template over the socket pair, so they differ only in the
// sockets used. Each iteration starts the chain of receives, sends one batch to the receiver's
// port and blocks until the chain reports back, so batches do not pile up. A pair type has to
// offer sender, receiver and destination under those names.
constexpr int kDatagramSize = 1000;
// Small enough for the loopback receive buffer, so that nothing is dropped.
constexpr int kBatch = 32;

struct WrappedPair
{
    explicit WrappedPair(const std::shared_ptr<zarvo::ZarvoIoService>& service) : sender(service), receiver(service)
    {
        error_code ec;
        sender.open_ipv4(ec);
        sender.bind_port(0, ec);
        receiver.open_ipv4(ec);
        receiver.bind_port(0, ec);
        // Binding to port 0 lets the system choose, so the port is known only after the bind.
        destination = udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), receiver.local_endpoint(ec).port());
    }
    zarvo::udp::socket sender;
    zarvo::udp::socket receiver;
    udp::endpoint destination;
};

struct RawPair
{
    explicit RawPair(const std::shared_ptr<zarvo::ZarvoIoService>& service)
        : sender(service->getIoService(), udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
          receiver(service->getIoService(), udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
          destination(receiver.local_endpoint())
    {
    }
    udp::socket sender;
    udp::socket receiver;
    // Declared after receiver: members are initialised in declaration order, and this one reads
    // the receiver's bound port.
    udp::endpoint destination;
};

template <typename Pair>
void sendBatches(benchmark::State& state)
{
    auto service = zarvo::ZarvoIoService::createStarted("bench", 2);
    {
        // The inner scope destroys the pair, the chain and the buffers before the service stops.
        Pair pair(service);
        std::array<char, 1500> data{};
        udp::endpoint sender;
        ReceiveChain chain([&](ReceiveChain::Done done) {
            pair.receiver.async_receive_from(boost::asio::buffer(data), sender,
                                             [done](const error_code& ec, std::size_t) { done(ec); });
        });
        const std::array<char, kDatagramSize> payload{};
        for (auto _ : state) {
            // Receiving starts before the first send, so the chain is already waiting when
            // datagrams arrive.
            chain.start(kBatch);
            for (int i = 0; i < kBatch; ++i)
                pair.sender.async_send_to(boost::asio::buffer(payload), pair.destination,
                                          [](const error_code&, std::size_t) {});
            if (!chain.awaitDone()) {
                state.SkipWithError("datagrams were lost");
                break;
            }
        }
        state.SetItemsProcessed(state.iterations() * kBatch);
        error_code ec;
        pair.receiver.close(ec);
        pair.sender.close(ec);
    }
    service->stop();
}

void BM_UdpSocketLoopback(benchmark::State& state) { sendBatches<WrappedPair>(state); }
void BM_UdpSocketLoopback_RawSocketBaseline(benchmark::State& state) { sendBatches<RawPair>(state); }

} // namespace

// Wall time is measured because the benchmark thread spends part of each iteration blocked in
// awaitDone. 3,000 iterations of 32 make 96,000 datagrams.
BENCHMARK(BM_UdpSocketLoopback)->UseRealTime()->Iterations(3000);
BENCHMARK(BM_UdpSocketLoopback_RawSocketBaseline)->UseRealTime()->Iterations(3000);
BENCHMARK_MAIN();
