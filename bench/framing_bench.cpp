// The packet framing's receive path for one DATA packet of 1,200 bytes on
// tag 0 under the null data code, against a baseline in the same run that
// opens the same bytes by hand with the packet core and moves the data
// through a receive queue.
//   BM_PacketFramingDispatch vs BM_PacketCoreOpenAndQueue (target: at most 1.5x)
#include "bench_configuration.h"
#include "base/concurrent_queue_boost.h"
#include "base/configuration.h"
#include "comm/framing/framingbuffer.h"
#include "comm/framing/framingpacket.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcrypto.h"
#include "crypto/cryptocontext.h"

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include <cstdlib>
#include <mutex>
#include <vector>

using namespace zarvo;

namespace {

typedef std::vector<uint8_t> Bytes;

const size_t dataSize = 1200;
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

void BM_PacketFramingDispatch(benchmark::State& state)
{
    readConfiguration();
    const auto context = CryptoContext::createNullCrypto();
    const Bytes bytes = receivedBytes(context);
    // Without transceivers the framing fails at once; its receive path works all the same.
    const auto framing = PacketFraming::create("bench", true, CryptoHelper::createHelper(context, session, Header::currentVersion),
                                               nullptr, nullptr, nullptr);
    uint8_t buffer[dataSize];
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

} // namespace

BENCHMARK_MAIN();
