// The per-packet crypto of the data phase: sealing (encrypt, then tag) and
// opening (check the tag, then decrypt) against one-shot library calls that
// schedule the keys for every message; the IV generator against the random
// generator; the null-data integrity sum against a plain byte sum.
#include "crypto/cryptocontext.h"
#include "crypto/shared_key_crypto_aes.h"

#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

namespace {

const size_t ivSize = zarvo::SharedKeyCryptoAES::ivSize;
const size_t tagSize = zarvo::SharedKeyCryptoAES::tagSize;
const size_t blockSize = 16;

// Offsets of the keys in the key material, as the initiator uses them.
const size_t encryptKeyOffset = 0;
// The responder swaps the two offsets of each pair: it decrypts with the key at 0 and checks tags
// with the key at 32. The last key ends at 64 + 32, so the material must have at least 96 bytes.
const size_t decryptKeyOffset = 16;
const size_t tagKeyOffset = 32;
const size_t checkKeyOffset = 64;
const size_t macKeyLength = 32;

// A fixed pattern, so that both ends get the same keys without an exchange. Values wrap at 256:
// byte 0 is 3, byte 1 is 10 and byte 37 is 262 - 256 = 6.
std::vector<uint8_t> keyMaterial()
{
    std::vector<uint8_t> material(zarvo::SharedKeyCryptoAES::keyMaterialSize);
    for (size_t i = 0; i < material.size(); ++i)
        material[i] = static_cast<uint8_t>(i * 7 + 3);
    return material;
}

std::vector<uint8_t> plaintext(size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i);
    return bytes;
}

// CBC padding adds 1 to 16 bytes, a whole block when the plaintext already fills its last one: 64
// bytes become 80 and 1200 become 1216. The IV goes in front and the tag behind.
size_t sealedSize(size_t plainSize)
{
    return ivSize + (plainSize / blockSize + 1) * blockSize + tagSize;
}

std::shared_ptr<zarvo::SharedKeyCryptoAES> makeCrypto(bool initiator)
{
    std::vector<uint8_t> material = keyMaterial();
    return zarvo::SharedKeyCryptoAES::create(material, initiator);
}

// The same wire form as the program's, with every key scheduled per message.
class OneShotCrypto
{
public:
    explicit OneShotCrypto(bool initiator)
        : material_(keyMaterial()), initiator_(initiator), ctx_(EVP_CIPHER_CTX_new())
    {
        // seal steps the counter before using it, so the first IV sent is 1, not 0.
        iv_.fill(0);
    }
    ~OneShotCrypto() { EVP_CIPHER_CTX_free(ctx_); }
    // A copy would free the same cipher context a second time.
    OneShotCrypto(const OneShotCrypto&) = delete;
    OneShotCrypto& operator=(const OneShotCrypto&) = delete;

    // IV, ciphertext and tag into packet, which has room for all; false on failure.
    bool seal(const uint8_t* data, size_t length, uint8_t* packet, size_t packetSize)
    {
        nextIv();
        std::memcpy(packet, iv_.data(), ivSize);
        int updated = 0;
        int finished = 0;
        // Passing cipher and key on each call makes the library schedule the key again for every
        // message; only the context's allocation is reused.
        if (EVP_EncryptInit_ex(ctx_, EVP_aes_128_cbc(), nullptr, key(encryptKeyOffset, decryptKeyOffset),
                               iv_.data()) != 1 ||
            EVP_EncryptUpdate(ctx_, packet + ivSize, &updated, data, static_cast<int>(length)) != 1 ||
            EVP_EncryptFinal_ex(ctx_, packet + ivSize + updated, &finished) != 1)
            return false;
        // The tag is placed from the end of the packet, so packetSize must be exactly
        // sealedSize(length); any other value would leave a gap before the tag or overlap the
        // ciphertext.
        if (ivSize + static_cast<size_t>(updated + finished) + tagSize != packetSize)
            return false;
        uint8_t mac[EVP_MAX_MD_SIZE];
        unsigned macLength = 0;
        // The HMAC runs after the encryption because it covers the IV and the ciphertext. SHA-256
        // gives 32 bytes, of which the first tagSize go into the packet.
        if (!HMAC(EVP_sha256(), key(tagKeyOffset, checkKeyOffset), macKeyLength, packet,
                  packetSize - tagSize, mac, &macLength))
            return false;
        std::memcpy(packet + packetSize - tagSize, mac, tagSize);
        return true;
    }

    // Checks the tag, then decrypts into out (room for the ciphertext); the plaintext length or -1.
    int open(const uint8_t* packet, size_t packetSize, uint8_t* out)
    {
        uint8_t mac[EVP_MAX_MD_SIZE];
        unsigned macLength = 0;
        // The offsets come in the opposite order to seal, so each end checks with the key the
        // other end tagged with. A wrong tag returns before anything is decrypted, and
        // CRYPTO_memcmp takes the same time wherever the bytes differ.
        if (!HMAC(EVP_sha256(), key(checkKeyOffset, tagKeyOffset), macKeyLength, packet,
                  packetSize - tagSize, mac, &macLength) ||
            CRYPTO_memcmp(mac, packet + packetSize - tagSize, tagSize) != 0)
            return -1;
        int updated = 0;
        int finished = 0;
        // The IV is read straight from the front of the packet. The final call checks and strips
        // the padding, so 80 bytes of ciphertext give back 64.
        if (EVP_DecryptInit_ex(ctx_, EVP_aes_128_cbc(), nullptr, key(decryptKeyOffset, encryptKeyOffset),
                               packet) != 1 ||
            EVP_DecryptUpdate(ctx_, out, &updated, packet + ivSize,
                              static_cast<int>(packetSize - ivSize - tagSize)) != 1 ||
            EVP_DecryptFinal_ex(ctx_, out + updated, &finished) != 1)
            return -1;
        return updated + finished;
    }

private:
    // Picks the key by role. For sealing, the initiator passes 0 and 16 and gets the key at 0,
    // while the responder gets the one at 16, which is the initiator's decryption key.
    const uint8_t* key(size_t initiatorOffset, size_t responderOffset) const
    {
        return material_.data() + (initiator_ ? initiatorOffset : responderOffset);
    }

    // A counter: cheaper than any generator, so the baseline is not slowed by its IVs.
    void nextIv()
    {
        // Counts up from the last byte and carries to the left only when a byte wraps to 0: an
        // ending of 00 FF becomes 01 00.
        for (size_t i = ivSize; i-- > 0;)
            if (++iv_[i] != 0)
                break;
    }

    std::vector<uint8_t> material_;
    bool initiator_;
    EVP_CIPHER_CTX* ctx_;
    // The IV of the last packet sealed; open leaves it alone.
    std::array<uint8_t, ivSize> iv_;
};

// encrypt returns a buffer of its own without room for the tag, so the result is copied into
// packet, where insertSharedIntegrity works on the full size. That allocation and copy are part of
// the measured time.
void BM_SharedKeySeal(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    std::shared_ptr<zarvo::SharedKeyCryptoAES> crypto = makeCrypto(true);
    std::vector<uint8_t> data = plaintext(size);
    std::vector<uint8_t> packet(sealedSize(size));
    for (auto _ : state) {
        benchmark::DoNotOptimize(data.data());
        std::shared_ptr<std::vector<uint8_t>> sealed = crypto->encrypt(data.data(), data.size());
        bool ok = sealed && sealed->size() + tagSize == packet.size();
        if (ok) {
            std::memcpy(packet.data(), sealed->data(), sealed->size());
            ok = crypto->insertSharedIntegrity(packet.data(), packet.size());
        }
        // SkipWithError does not leave the loop body; the statements after it still run for this
        // iteration.
        if (!ok)
            state.SkipWithError("seal failed");
        benchmark::DoNotOptimize(packet.data());
        benchmark::ClobberMemory();
    }
    // Only plaintext counts, not IV, padding or tag, so the rates of all the seal and open
    // benchmarks compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_SharedKeySealBaseline(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    OneShotCrypto crypto(true);
    std::vector<uint8_t> data = plaintext(size);
    std::vector<uint8_t> packet(sealedSize(size));
    for (auto _ : state) {
        benchmark::DoNotOptimize(data.data());
        if (!crypto.seal(data.data(), data.size(), packet.data(), packet.size()))
            state.SkipWithError("seal failed");
        benchmark::DoNotOptimize(packet.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// A packet sealed by the initiator, for the responder to open.
std::vector<uint8_t> sealedPacket(size_t size)
{
    // Sealed by the one-shot code, once and before any timing, for both open benchmarks.
    // BM_SharedKeyOpen therefore also fails if the two wire forms differ.
    OneShotCrypto initiator(true);
    std::vector<uint8_t> data = plaintext(size);
    std::vector<uint8_t> packet(sealedSize(size));
    if (!initiator.seal(data.data(), data.size(), packet.data(), packet.size()))
        packet.clear();
    return packet;
}

void BM_SharedKeyOpen(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    // The responder's role, because the packet comes from the initiator; with the same role the
    // keys would not match.
    std::shared_ptr<zarvo::SharedKeyCryptoAES> crypto = makeCrypto(false);
    std::vector<uint8_t> packet = sealedPacket(size);
    for (auto _ : state) {
        benchmark::DoNotOptimize(packet.data());
        benchmark::ClobberMemory();
        std::shared_ptr<std::vector<uint8_t>> opened;
        // The check takes the whole packet, decrypt the packet without its tag. If the check
        // fails, opened stays null and the run is reported as failed.
        if (crypto->verifySharedIntegrity(packet.data(), packet.size()))
            opened = crypto->decrypt(packet.data(), packet.size() - tagSize);
        if (!opened || opened->size() != size)
            state.SkipWithError("open failed");
        benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_SharedKeyOpenBaseline(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    OneShotCrypto crypto(false);
    std::vector<uint8_t> packet = sealedPacket(size);
    // Larger than the plaintext, because decryption needs room for the padding before it is
    // stripped.
    std::vector<uint8_t> out(packet.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(packet.data());
        benchmark::ClobberMemory();
        // A failed open returns -1, which never equals size, so one comparison covers failure and
        // a wrong length.
        if (crypto.open(packet.data(), packet.size(), out.data()) != static_cast<int>(size))
            state.SkipWithError("open failed");
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_GetIv(benchmark::State& state)
{
    std::shared_ptr<zarvo::SharedKeyCryptoAES> crypto = makeCrypto(true);
    for (auto _ : state) {
        std::array<uint8_t, ivSize> iv = crypto->getIv();
        benchmark::DoNotOptimize(iv);
    }
}

// Sets getIv against filling an array of the same size from the library's random generator.
void BM_GetIvBaseline(benchmark::State& state)
{
    std::array<uint8_t, ivSize> iv;
    for (auto _ : state) {
        if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1)
            state.SkipWithError("RAND_bytes failed");
        benchmark::DoNotOptimize(iv);
    }
}

const size_t integrityPacketSize = 1200;
const size_t nullDataTagSize = 2;

// The same buffer is tagged again in each iteration, with the clobber making its bytes count as
// changed.
void BM_NullDataIntegrity(benchmark::State& state)
{
    boost::shared_ptr<zarvo::CryptoContext> context = zarvo::CryptoContext::createNullCrypto();
    std::vector<uint8_t> packet = plaintext(integrityPacketSize);
    for (auto _ : state) {
        benchmark::DoNotOptimize(packet.data());
        benchmark::ClobberMemory();
        int written = context->insertSharedIntegrity(zarvo::CryptoContext::CRYPT_W_NULL_DATA,
                                                     packet.data(), packet.size());
        benchmark::DoNotOptimize(written);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * integrityPacketSize));
}

void BM_NullDataIntegrityBaseline(benchmark::State& state)
{
    std::vector<uint8_t> packet = plaintext(integrityPacketSize);
    for (auto _ : state) {
        benchmark::DoNotOptimize(packet.data());
        benchmark::ClobberMemory();
        const uint8_t* bytes = packet.data();
        const uint8_t* tag = bytes + packet.size() - nullDataTagSize;
        // The sum stops before the tag, so the bytes written last time do not change it. It wraps
        // at 65536: the 1198 bytes add up to 145611, which leaves 14539, or 0x38CB.
        uint16_t sum = std::accumulate(bytes, tag, uint16_t(0),
                                       [](uint16_t total, uint8_t byte) { return uint16_t(total + byte); });
        // High byte first: 0x38, then 0xCB.
        packet[packet.size() - 2] = static_cast<uint8_t>(sum >> 8);
        packet[packet.size() - 1] = static_cast<uint8_t>(sum);
        benchmark::DoNotOptimize(packet.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * integrityPacketSize));
}

// Each benchmark and its baseline take the same sizes: at 64 bytes the fixed cost per message
// weighs most, at 1200 the cost per byte.
BENCHMARK(BM_SharedKeySeal)->Arg(64)->Arg(1200);
BENCHMARK(BM_SharedKeySealBaseline)->Arg(64)->Arg(1200);
BENCHMARK(BM_SharedKeyOpen)->Arg(64)->Arg(1200);
BENCHMARK(BM_SharedKeyOpenBaseline)->Arg(64)->Arg(1200);
BENCHMARK(BM_GetIv);
BENCHMARK(BM_GetIvBaseline);
BENCHMARK(BM_NullDataIntegrity);
BENCHMARK(BM_NullDataIntegrityBaseline);

} // namespace

BENCHMARK_MAIN();
