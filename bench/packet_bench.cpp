// The per-datagram packet path: sealing and opening a DATA packet of 1,200
// bytes under the null data code and under AES, each against a baseline in
// the same run, and the cost of the traffic log with the trace bit off.
//   BM_DataPacketNullSeal vs BM_HandWrittenSeal (target: at most 5x)
//   BM_DataPacketNullOpen vs BM_HandWrittenOpen (target: at most 3x)
//   BM_DataPacketAesSeal  vs BM_RawAesSeal      (target: at most 1.3x)
//   BM_DataPacketAesOpen  vs BM_RawAesOpen      (target: at most 1.15x)
//   BM_LogReceiverTraceOff vs BM_DataPacketNullOpen (target: at most 2%)
// The open benchmarks count the allocations per packet ("allocs"): at most 3
// for a null-code DATA packet.
#include "base/log.h"
#include "comm/packet/logutil.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcrypto.h"
#include "crypto/cryptocontext.h"
#include "aes_context.h"
#include "allocation_counter.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <vector>

using namespace zarvo;

namespace {

// Times the library's sealing and opening of one fixed DATA packet next to loops that do the bare
// minimum of the same work. seal() and open() carry the library path for both codes, since the
// context passed in decides the cipher and the integrity value. The null-code baselines write and
// read the packet at fixed byte offsets, while the AES baselines call the context directly on the
// data. Open benchmarks seal their input once before the timed loop, so only opening is measured.
typedef std::vector<uint8_t> Bytes;

const size_t dataSize = 1200;

// Built once, on first use, so the loops do not pay for it. The bytes follow i * 13 + 1 modulo
// 256: 1, 14, 27, and at i = 20 the value 261 is stored as 5.
const Bytes& payloadData()
{
    static const Bytes data = [] {
        Bytes bytes(dataSize);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(i * 13 + 1);
        return bytes;
    }();
    return data;
}

// Encodes the packet first and then computes the integrity value over the whole output, header
// included. The returned copy is needed because the encoded buffer belongs to the local packet.
Bytes seal(const boost::shared_ptr<CryptoContext>& context)
{
    const Bytes& data = payloadData();
    Packet packet(Header::currentVersion, Header::DATA, NSI{7, 9, 0}, 5, 0x0101);
    packet.insertPayload(std::make_shared<PayloadCrypto>(
        context->dataCode_, context, std::make_shared<Buffer>(data.data(), data.size())));
    packet.encode();
    const auto& out = packet.getOBuffer();
    context->insertSharedIntegrity(context->dataCode_, out->start(), out->size());
    return Bytes(out->start(), out->start() + out->size());
}

// Returns the size of the opened data, or 0 when the integrity check, the parse or the search for
// a CRYPTO payload fails. The check comes before the payloads are read.
size_t open(const Bytes& bytes, const boost::shared_ptr<CryptoContext>& context)
{
    Packet packet(gsl::span<const uint8_t>(bytes.data(), bytes.size()), Endpoint());
    if (!packet.verifySharedIntegrity(context) || !packet.readPayloads(context))
        return 0;
    auto crypto = packet.payloads().getPayloadTyped<PayloadCrypto>(Payload::CRYPTO);
    return crypto ? crypto->getSharedData().size() : 0;
}

void BM_DataPacketNullSeal(benchmark::State& state)
{
    auto context = CryptoContext::createNullCrypto();
    for (auto _ : state)
        benchmark::DoNotOptimize(seal(context));
}
BENCHMARK(BM_DataPacketNullSeal);

void BM_DataPacketNullOpen(benchmark::State& state)
{
    auto context = CryptoContext::createNullCrypto();
    const Bytes bytes = seal(context);
    // Declared after the input is sealed, so that those allocations come before the counter
    // exists.
    AllocationCounter counter(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(open(bytes, context));
}
BENCHMARK(BM_DataPacketNullOpen);

// The sum wraps modulo 65,536. That can happen here: 1,226 bytes of up to 255 can add up to
// 312,630.
uint16_t byteSum(const uint8_t* bytes, size_t n)
{
    uint16_t sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum = static_cast<uint16_t>(sum + bytes[i]);
    return sum;
}

// Header, payload head and code, data, fill, then the 16-bit sum: the null
// data packet written by hand.
void BM_HandWrittenSeal(benchmark::State& state)
{
    const Bytes& data = payloadData();
    for (auto _ : state) {
        // 18 bytes of header, 6 of payload head, 1,200 of data, 2 of fill and 2 of sum make 1,228,
        // or 0x04CC, so the length bytes at offsets 14 and 15 are 0x04 and 0xCC. The 7, 9, 5 and
        // 1, 1 repeat the values seal() gives its packet.
        Bytes out(18 + 6 + dataSize + 4);
        const uint8_t head[] = {0, 0, 0, 7, 0, 0, 0, 9, 22, 2, 0, 0x40, 0, 5,
                                uint8_t(out.size() >> 8), uint8_t(out.size()), 1, 1};
        std::memcpy(out.data(), head, sizeof head);
        // Counts from the payload head to the end of the packet, sum included: 1,228 - 18 = 1,210.
        const size_t payloadLength = out.size() - sizeof head;
        const uint8_t payloadHead[] = {0x36, 0, uint8_t(payloadLength >> 8), uint8_t(payloadLength),
                                       0, 0x0A};
        std::memcpy(out.data() + sizeof head, payloadHead, sizeof payloadHead);
        std::memcpy(out.data() + 24, data.data(), dataSize);
        // Both fill bytes hold the fill's length, so a reader can take it from the last one, just
        // before the sum.
        out[24 + dataSize] = 2;
        out[25 + dataSize] = 2;
        // Must come after every other byte is written; it covers the first 1,226 bytes and leaves
        // out its own two.
        const uint16_t sum = byteSum(out.data(), out.size() - 2);
        out[out.size() - 2] = uint8_t(sum >> 8);
        out[out.size() - 1] = uint8_t(sum);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_HandWrittenSeal);

// Reads a packet made by seal(), so these offsets must match what the library writes.
void BM_HandWrittenOpen(benchmark::State& state)
{
    const Bytes bytes = seal(CryptoContext::createNullCrypto());
    AllocationCounter counter(state);
    for (auto _ : state) {
        const size_t length = size_t(bytes[14]) << 8 | bytes[15];
        const uint16_t sum = byteSum(bytes.data(), bytes.size() - 2);
        const bool intact = length == bytes.size() &&
                            (uint16_t(bytes[bytes.size() - 2] << 8 | bytes.back()) == sum);
        const size_t fill = bytes[bytes.size() - 3];
        // The fill length at offset 1,225 is 2, so the data runs from 24 up to 1,228 - 2 - 2 =
        // 1,224, which is 1,200 bytes. The copy is made whatever intact says, so each pass does
        // the same work.
        Bytes data(bytes.begin() + 24, bytes.end() - 2 - fill);
        benchmark::DoNotOptimize(intact);
        benchmark::DoNotOptimize(data);
    }
}
BENCHMARK(BM_HandWrittenOpen);

void BM_DataPacketAesSeal(benchmark::State& state)
{
    auto context = aesContext(true);
    for (auto _ : state)
        benchmark::DoNotOptimize(seal(context));
}
BENCHMARK(BM_DataPacketAesSeal);

void BM_DataPacketAesOpen(benchmark::State& state)
{
    const Bytes bytes = seal(aesContext(true));
    // A second context in the opposite role opens what the first one sealed.
    auto receiver = aesContext(false);
    AllocationCounter counter(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(open(bytes, receiver));
}
BENCHMARK(BM_DataPacketAesOpen);

// AES-CBC and the HMAC tag through the context, with no framing.
void BM_RawAesSeal(benchmark::State& state)
{
    auto context = aesContext(true);
    const Bytes& data = payloadData();
    for (auto _ : state) {
        CryptoContext::BytesPtr sealed =
            context->encryptWithSharedKey(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256, data.data(),
                                          data.size());
        // Makes room for the 16-byte tag, which insertSharedIntegrity puts at the end of the range
        // it is given.
        sealed->resize(sealed->size() + 16);
        context->insertSharedIntegrity(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256, sealed->data(),
                                       sealed->size());
        benchmark::DoNotOptimize(sealed);
    }
}
BENCHMARK(BM_RawAesSeal);

void BM_RawAesOpen(benchmark::State& state)
{
    auto sender = aesContext(true);
    const Bytes& data = payloadData();
    CryptoContext::BytesPtr sealed = sender->encryptWithSharedKey(
        CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256, data.data(), data.size());
    sealed->resize(sealed->size() + 16);
    sender->insertSharedIntegrity(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256, sealed->data(),
                                  sealed->size());
    auto receiver = aesContext(false);
    AllocationCounter counter(state);
    for (auto _ : state) {
        // A negative result means the tag did not match. Decryption below runs either way and is
        // given 16 bytes less, to leave the tag out.
        const bool intact = receiver->verifySharedIntegrity(
                                CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256, sealed->data(),
                                sealed->size()) >= 0;
        benchmark::DoNotOptimize(intact);
        benchmark::DoNotOptimize(receiver->decryptWithSharedKey(
            CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256, sealed->data(), sealed->size() - 16));
    }
}
BENCHMARK(BM_RawAesOpen);

void BM_LogReceiverTraceOff(benchmark::State& state)
{
    const Bytes bytes = seal(CryptoContext::createNullCrypto());
    const boost::asio::ip::udp::endpoint peer(boost::asio::ip::make_address("127.0.0.1"), 4000);
    // Done before the loop, so each pass measures a call whose trace output is off. Nothing here
    // turns it on again.
    Log::disableEnum(Log::PROTOCOL, LogMask::trace, __FILE__, __LINE__);
    for (auto _ : state)
        PacketLogUtil::logReceiver(5000, peer, bytes.data(), bytes.size());
}
BENCHMARK(BM_LogReceiverTraceOff);

} // namespace

BENCHMARK_MAIN();
