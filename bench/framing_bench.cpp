// The packet framing's receive path for one DATA packet of 1,200 bytes on
// tag 0 under the null data code, against a baseline in the same run that
// opens the same bytes by hand with the packet core and moves the data
// through a receive queue.
//   BM_PacketFramingDispatch vs BM_PacketCoreOpenAndQueue (target: at most 1.5x)
// Its send path for one 1,400-byte stream segment with a WINDOW payload under
// 0x230A, handed to a transceiver that drops it, against the bare AES-CBC
// seal and HMAC tag of the same bytes; "allocs" counts the sending thread's
// allocations per packet.
//   BM_PacketFramingSendSegment vs BM_RawAesSealSegment
#include "aes_context.h"
#include "allocation_counter.h"
#include "bench_configuration.h"
#include "stream_window_payload.h"
#include "base/concurrent_queue_boost.h"
#include "base/configuration.h"
#include "comm/framing/framingbuffer.h"
#include "comm/framing/framingpacket.h"
#include "comm/framing/transceiver.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcrypto.h"
#include "crypto/cryptocontext.h"
#include "util/zarvo_io_service.h"

#include <benchmark/benchmark.h>
#include <boost/asio/post.hpp>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

using namespace zarvo;

namespace {

typedef std::vector<uint8_t> Bytes;

const size_t dataSize = 1200;
const size_t segmentSize = 1400;
const NSI session{7, 9, 0};

// What a device sends: the data sealed under the null data code.
Bytes receivedBytes(const boost::shared_ptr<CryptoContext>& context)
{
    Bytes data(dataSize);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 13 + 1);
    CryptoHelper device(context, session, Header::currentVersion);
    uint16_t seq = 0;
    const std::shared_ptr<Packet> packet = device.encryptPacket(data.data(), data.size(), 0, {}, nullptr, 0, seq);
    const auto& out = packet->getOBuffer();
    return Bytes(out->start(), out->start() + out->size());
}

// Connects at once and takes every packet without sending it anywhere.
class DroppingTransceiver : public Transceiver
{
public:
    DroppingTransceiver() : Transceiver("drop", true) {}
    Framing::connect_t connType() const override { return Framing::UDP_LOCAL; }
    bool isOpenConn() const override { return true; }
    bool isClosedConn() const override { return false; }
    int32_t keepAliveInterval() const override { return 0; }
    int32_t keepAliveTimeOut() const override { return 0; }
    int32_t trSendPacket(std::shared_ptr<Packet> packet) override
    {
        benchmark::DoNotOptimize(packet->getOBuffer()->start());
        return SEND_ACCEPTED;
    }
    Framing::result_t canSendPacket() override { return Framing::OK; }
    void asyncRecvPacket(unsigned char*, uint64_t, RecvHandler handler) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        receive_ = std::move(handler);
    }
    void asyncConnect(ConnectHandler handler) override
    {
        boost::asio::post(ZarvoIoServiceSingleton::instance(), [handler] { handler({}); });
    }
    void trClose() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (receive_)
            boost::asio::post(ZarvoIoServiceSingleton::instance(),
                              [handler = std::move(receive_)] { handler(boost::asio::error::operation_aborted, 0); });
        receive_.clear();
    }

private:
    std::mutex mutex_;
    RecvHandler receive_;
};

void BM_PacketFramingDispatch(benchmark::State& state)
{
    readConfiguration();
    const auto context = CryptoContext::createNullCrypto();
    const Bytes bytes = receivedBytes(context);
    // Dispatch asks the chosen transceiver where a packet came from.
    const auto framing = PacketFraming::create("bench", true, CryptoHelper::createHelper(context, session, Header::currentVersion),
                                               boost::make_shared<DroppingTransceiver>(), nullptr, nullptr);
    while (!framing->isUnique())
        std::this_thread::yield();
    uint8_t buffer[dataSize];
    AllocationCounter counter(state);
    for (auto _ : state) {
        framing->dispatchPacket(Packet::create(bytes));
        IBuffer out(buffer, sizeof buffer);
        uint16_t tag = 0;
        benchmark::DoNotOptimize(framing->recv(out, tag, 0));
        benchmark::DoNotOptimize(buffer[dataSize - 1]);
    }
    framing->framingClose();
}
BENCHMARK(BM_PacketFramingDispatch);

void BM_PacketCoreOpenAndQueue(benchmark::State& state)
{
    readConfiguration();
    const auto context = CryptoContext::createNullCrypto();
    const Bytes bytes = receivedBytes(context);
    concurrent_queue_boost<FramingBuffer> queue("bench-baseline");
    FramingBuffer frame;
    for (auto _ : state) {
        Packet packet(gsl::span<const uint8_t>(bytes.data(), bytes.size()), Endpoint());
        if (!packet.verifySharedIntegrity(context) || !packet.readPayloads(context))
            state.SkipWithError("the packet does not open");
        const auto crypto = packet.payloads().getPayloadTyped<PayloadCrypto>(Payload::CRYPTO);
        queue.push(FramingBuffer{*crypto->getData(), packet.tag(), packet.sequence()});
        benchmark::DoNotOptimize(queue.try_pop(frame, 0));
        benchmark::DoNotOptimize(frame.data.data());
    }
}
BENCHMARK(BM_PacketCoreOpenAndQueue);

void BM_PacketFramingSendSegment(benchmark::State& state)
{
    readConfiguration();
    const NSI nsi{7, 9, 0};
    const auto framing = PacketFraming::create("bench", true, CryptoHelper::createHelper(aesContext(true), nsi, 2),
                                               boost::make_shared<DroppingTransceiver>(), nullptr, nullptr);
    while (!framing->isUnique())
        std::this_thread::yield();
    Bytes segment(segmentSize, 0x5a);
    OBuffer data(segment.data(), segment.size());
    data.skip(segment.size());
    {
        AllocationCounter counter(state);
        for (auto _ : state) {
            // The stream engine makes its window payload per packet.
            Framing::PayloadVector window{ackingWindowPayload()};
            benchmark::DoNotOptimize(framing->send(data, 0x1001, true, window));
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * segmentSize));
    framing->framingClose();
}
BENCHMARK(BM_PacketFramingSendSegment);

void BM_RawAesSealSegment(benchmark::State& state)
{
    const CryptoContext::code_t aes = CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256;
    const size_t tagLength = 16;
    auto sender = aesContext(true);
    const Bytes segment(segmentSize, 0x5a);
    {
        AllocationCounter counter(state);
        for (auto _ : state) {
            CryptoContext::BytesPtr sealed = sender->encryptWithSharedKey(aes, segment.data(), segment.size());
            sealed->resize(sealed->size() + tagLength);
            sender->insertSharedIntegrity(aes, sealed->data(), sealed->size());
            benchmark::DoNotOptimize(sealed->data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * segmentSize));
}
BENCHMARK(BM_RawAesSealSegment);

} // namespace

BENCHMARK_MAIN();
