// 1,000-byte datagrams on 127.0.0.1 through udp::socket, against a raw
// boost.asio UDP socket on the same ZarvoIoService in the same run.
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

constexpr int kDatagramSize = 1000;
// Small enough for the loopback receive buffer, so that nothing is dropped.
constexpr int kBatch = 32;
constexpr auto kPatience = std::chrono::seconds(5);

struct WrappedPair
{
    explicit WrappedPair(const std::shared_ptr<zarvo::ZarvoIoService>& service) : sender(service), receiver(service)
    {
        error_code ec;
        sender.open_ipv4(ec);
        sender.bind_port(0, ec);
        receiver.open_ipv4(ec);
        receiver.bind_port(0, ec);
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
    udp::endpoint destination;
};

template <typename Socket>
class ReceiveChain
{
public:
    explicit ReceiveChain(Socket& socket) : socket_(socket) {}
    void start(int count)
    {
        remaining_.store(count);
        next();
    }
    bool awaitDone() const
    {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (remaining_.load() > 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::yield();
        }
        return true;
    }

private:
    void next()
    {
        socket_.async_receive_from(boost::asio::buffer(data_), sender_, [this](const error_code& ec, std::size_t) {
            if (!ec && remaining_.fetch_sub(1) > 1)
                next();
        });
    }

    Socket& socket_;
    std::array<char, 1500> data_{};
    udp::endpoint sender_;
    std::atomic<int> remaining_{0};
};

template <typename Pair>
void sendBatches(benchmark::State& state)
{
    auto service = zarvo::ZarvoIoService::createStarted("bench", 2);
    {
        Pair pair(service);
        ReceiveChain<decltype(pair.receiver)> chain(pair.receiver);
        const std::array<char, kDatagramSize> payload{};
        for (auto _ : state) {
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

BENCHMARK(BM_UdpSocketLoopback)->UseRealTime()->Iterations(3000);
BENCHMARK(BM_UdpSocketLoopback_RawSocketBaseline)->UseRealTime()->Iterations(3000);
BENCHMARK_MAIN();
