// The transceivers' send paths, each against a baseline in the same run that
// moves the same packets without the transceiver:
//   BM_TransceiverFBSend vs BM_TransceiverFBSend_MutexDequeBaseline (target: at most 2x)
//     1,000 encoded packets through trSendPacket to a relay connection that
//     completes each send at once on its own io thread; the baseline hands the
//     same packets through a mutex-guarded deque to a consumer thread.
//   BM_TransceiverUDPLoopback vs BM_TransceiverUDPLoopback_RawSocketBaseline (target: at most 1.3x)
//     1,200-byte encoded packets sent with trSendPacket and received with
//     asyncRecvPacket on loopback; the baseline does the same with raw asio sockets.
#include "bench_configuration.h"
#include "receive_chain.h"
#include "comm/fallback/fb_connection_base.h"
#include "comm/framing/transceiverFB.h"
#include "comm/framing/transceiverUDP.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadnonce.h"
#include "util/zarvo_io_service.h"

#include <benchmark/benchmark.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using boost::asio::ip::udp;
using boost::system::error_code;

constexpr int kPackets = 1000;
constexpr size_t kPacketSize = 1200;
// Small enough for the loopback receive buffer, so that nothing is dropped.
constexpr int kBatch = 32;
// The relay transceiver's queue bound, kept by the baseline as well.
constexpr size_t kQueueBound = 12;

std::shared_ptr<zarvo::Packet> encodedPacket(size_t size)
{
    auto packet = std::make_shared<zarvo::Packet>(2, zarvo::Header::DATA, zarvo::NSI{7, 9, 0}, 1, 0);
    // Header 16 bytes, payload head 4 bytes, the rest filler.
    const std::vector<uint8_t> filler(size - 20, 0x5A);
    packet->insertPayload(std::make_shared<zarvo::PayloadNonce>(filler.size(), filler.data()));
    packet->encode();
    return packet;
}

bool awaitCount(const std::atomic<int>& count, int target)
{
    const auto deadline = std::chrono::steady_clock::now() + ReceiveChain::patience;
    while (count.load() < target) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// A relay connection that is connected at once and completes every send at
// once on its io thread.
class InstantRelay : public zarvo::FallbackConnection
{
public:
    explicit InstantRelay(boost::asio::io_context& io) : io_(io) {}
    void asyncConnect(ConnectHandler handler) override
    {
        boost::asio::post(io_, [handler] { handler(error_code()); });
    }
    void asyncSendPacket(const uint8_t*, std::size_t, SendHandler handler) override
    {
        boost::asio::post(io_, [this, handler] {
            ++sent;
            handler(error_code());
        });
    }
    void asyncRecvPacket(uint8_t*, std::size_t, RecvHandler) override {}
    bool stop() override { return true; }
    bool close() override { return true; }
    bool isOpen() const override { return true; }
    bool isClosed() const override { return false; }
    bool isReliable() const override { return true; }
    bool isMicroTcpFallback() const override { return true; }
    bool requiresKeepAlive() const override { return true; }
    zarvo::NSI nsi() const override { return {}; }
    std::string name() const override { return "instant"; }
    zarvo::Endpoint endpoint() const override { return {}; }
    zarvo::Endpoint local() const override { return {}; }
    std::string stateString() const override { return "FB_DATA"; }
    zarvo::ConnectionStats getConnectionStats() const override { return {}; }

    std::atomic<int> sent{0};

private:
    boost::asio::io_context& io_;
};

void BM_TransceiverFBSend(benchmark::State& state)
{
    readConfiguration();
    auto service = zarvo::ZarvoIoService::createStarted("bench relay", 1);
    const auto packet = encodedPacket(kPacketSize);
    {
        auto relay = boost::make_shared<InstantRelay>(service->getIoService());
        auto transceiver = zarvo::TransceiverFB::create("bench", {relay}, true);
        std::atomic<bool> connected{false};
        transceiver->asyncConnect([&connected](const error_code&) { connected = true; });
        while (!connected)
            std::this_thread::yield();
        for (auto _ : state) {
            const int target = relay->sent + kPackets;
            // As the framing does: wait while the transceiver says it is busy.
            for (int i = 0; i < kPackets; ++i) {
                while (transceiver->canSendPacket() != zarvo::Framing::OK)
                    std::this_thread::yield();
                transceiver->trSendPacket(packet);
            }
            if (!awaitCount(relay->sent, target)) {
                state.SkipWithError("packets were lost");
                break;
            }
        }
        state.SetItemsProcessed(state.iterations() * kPackets);
        transceiver->trClose();
    }
    service->stop();
}

void BM_TransceiverFBSend_MutexDequeBaseline(benchmark::State& state)
{
    const auto packet = encodedPacket(kPacketSize);
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<zarvo::Packet>> queue;
    std::atomic<int> sent{0};
    bool stop = false;
    std::thread consumer([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return stop || !queue.empty(); });
            if (queue.empty())
                return;
            std::shared_ptr<zarvo::Packet> next = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            benchmark::DoNotOptimize(next->getOBuffer()->start());
            ++sent;
            lock.lock();
        }
    });
    for (auto _ : state) {
        const int target = sent + kPackets;
        for (int i = 0; i < kPackets; ++i) {
            for (;;) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (queue.size() < kQueueBound) {
                        queue.push_back(packet);
                        break;
                    }
                }
                std::this_thread::yield();
            }
            changed.notify_one();
        }
        if (!awaitCount(sent, target)) {
            state.SkipWithError("packets were lost");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kPackets);
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    changed.notify_one();
    consumer.join();
}

// Sends batches with `send` while the chain receives them.
void sendBatches(benchmark::State& state, ReceiveChain& chain, const std::function<void()>& send)
{
    for (auto _ : state) {
        chain.start(kBatch);
        for (int i = 0; i < kBatch; ++i)
            send();
        if (!chain.awaitDone()) {
            state.SkipWithError("datagrams were lost");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

udp::endpoint loopback(uint16_t port) { return udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port); }

void BM_TransceiverUDPLoopback(benchmark::State& state)
{
    readConfiguration();
    const auto packet = encodedPacket(kPacketSize);
    boost::asio::io_context io;
    udp::socket probe(io, loopback(0));
    // The receiver's port shows in the sender address of one datagram it sends.
    auto receiver = zarvo::TransceiverUDP::create("receiver", true, probe.local_endpoint());
    receiver->trSendPacket(packet);
    std::array<char, 1500> scratch{};
    udp::endpoint receiverAddress;
    probe.receive_from(boost::asio::buffer(scratch), receiverAddress);
    auto sender = zarvo::TransceiverUDP::create("sender", true, loopback(receiverAddress.port()));
    sender->asyncConnect([](const error_code&) {});
    std::array<unsigned char, 1500> data{};
    ReceiveChain chain([&](ReceiveChain::Done done) {
        receiver->asyncRecvPacket(data.data(), data.size(),
                                  [done](const error_code& ec, unsigned long) { done(ec); });
    });
    sendBatches(state, chain, [&] { sender->trSendPacket(packet); });
    receiver->trClose();
    sender->trClose();
}

void BM_TransceiverUDPLoopback_RawSocketBaseline(benchmark::State& state)
{
    const auto packet = encodedPacket(kPacketSize);
    auto& io = zarvo::ZarvoIoServiceSingleton::instance();
    udp::socket sender(io, loopback(0));
    udp::socket receiver(io, loopback(0));
    const udp::endpoint destination = receiver.local_endpoint();
    std::array<char, 1500> data{};
    udp::endpoint from;
    ReceiveChain chain([&](ReceiveChain::Done done) {
        receiver.async_receive_from(boost::asio::buffer(data), from,
                                    [done](const error_code& ec, std::size_t) { done(ec); });
    });
    const auto& out = packet->getOBuffer();
    sendBatches(state, chain, [&] {
        sender.async_send_to(boost::asio::buffer(out->start(), out->used()), destination,
                             [packet](const error_code&, std::size_t) {});
    });
    error_code ignored;
    receiver.close(ignored);
    sender.close(ignored);
    // Let the closed receive complete before its state goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

} // namespace

BENCHMARK(BM_TransceiverFBSend)->UseRealTime()->Iterations(200);
BENCHMARK(BM_TransceiverFBSend_MutexDequeBaseline)->UseRealTime()->Iterations(200);
BENCHMARK(BM_TransceiverUDPLoopback)->UseRealTime()->Iterations(3000);
BENCHMARK(BM_TransceiverUDPLoopback_RawSocketBaseline)->UseRealTime()->Iterations(3000);
BENCHMARK_MAIN();
