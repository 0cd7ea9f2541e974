// The data-phase crypto helper under 0x230A: a client packet sealed by
// encryptPacket and opened by the device's decryptOne and getData, against
// the raw AES-CBC and HMAC-SHA256 seal and open of the same bytes; "allocs"
// counts the allocations of one seal and open.
//   BM_CryptoHelperSealOpen vs BM_RawAesSealOpen, per data size
//   (targets: at most 1.5x at 1,200 bytes, at most 3x at 64 bytes)
#include "comm/handshake/cryptohelper.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcrypto.h"
#include "crypto/cryptocontext.h"
#include "aes_context.h"
#include "allocation_counter.h"

#include <benchmark/benchmark.h>
#include <gsl/span>

#include <vector>

using namespace zarvo;

namespace {

typedef std::vector<uint8_t> Bytes;

const CryptoContext::code_t aes = CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256;
const size_t tagLength = 16;

Bytes dataOfSize(size_t size)
{
    Bytes bytes(size);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 13 + 1);
    return bytes;
}

void BM_CryptoHelperSealOpen(benchmark::State& state)
{
    const NSI nsi{7, 9, 0};
    CryptoHelper client(aesContext(true), nsi, 2);
    CryptoHelper device(aesContext(false), nsi, 2);
    const Bytes data = dataOfSize(static_cast<size_t>(state.range(0)));
    AllocationCounter counter(state);
    for (auto _ : state) {
        const auto sealed = client.encryptPacket(data.data(), data.size(), 0);
        const auto& out = sealed->getOBuffer();
        auto received = std::make_shared<Packet>(gsl::span<const uint8_t>(out->start(), out->used()),
                                                 Endpoint());
        const bool accepted = device.decryptOne(received, zarvo::CryptoHelper::FROM_PEER).process;
        benchmark::DoNotOptimize(accepted);
        benchmark::DoNotOptimize(
            received->payloads().getPayloadTyped<PayloadCrypto>(Payload::CRYPTO)->getData());
    }
}
BENCHMARK(BM_CryptoHelperSealOpen)->Arg(64)->Arg(1200)->Arg(8192);

void BM_RawAesSealOpen(benchmark::State& state)
{
    auto sender = aesContext(true);
    auto receiver = aesContext(false);
    const Bytes data = dataOfSize(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        CryptoContext::BytesPtr sealed = sender->encryptWithSharedKey(aes, data.data(), data.size());
        sealed->resize(sealed->size() + tagLength);
        sender->insertSharedIntegrity(aes, sealed->data(), sealed->size());
        const bool intact = receiver->verifySharedIntegrity(aes, sealed->data(), sealed->size()) >= 0;
        benchmark::DoNotOptimize(intact);
        benchmark::DoNotOptimize(
            receiver->decryptWithSharedKey(aes, sealed->data(), sealed->size() - tagLength));
    }
}
BENCHMARK(BM_RawAesSealOpen)->Arg(64)->Arg(1200)->Arg(8192);

} // namespace

BENCHMARK_MAIN();
