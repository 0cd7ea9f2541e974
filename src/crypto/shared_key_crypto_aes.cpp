/*
 * Seals and checks the packets of one connection with AES-128-CBC and HMAC-SHA256, using separate
 * keys for each direction. create splits the key material by role, and the keys stay fixed from
 * then on. Encryption and tagging are separate calls: encrypt and decrypt run the Into forms on
 * storage of their own, while the tag functions work on the last 16 bytes of a packet. Encrypting
 * threads share a pool of contexts and one IV generator behind locks; decryption and tags use
 * single contexts without a lock.
 */
#include "crypto/shared_key_crypto_aes.h"

#include "base/log.h"
#include "base/logstack.h"
#include "crypto/openssl_adapter.h"
#include "crypto/random.h"

#include <openssl/crypto.h>

#include <climits>
#include <cstring>
#include <functional>
#include <thread>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {

// Offsets of the four keys in the shared key material.
const size_t aesKeyA = 0;
const size_t aesKeyB = 16;
const size_t hmacKey1 = 32;
// The last key ends at 64 + 32 = 96, which is keyMaterialSize, so the size check in init covers
// every offset.
const size_t hmacKey2 = 64;
const size_t aesKeyLength = 16;
const size_t hmacKeyLength = 32;
const size_t macLength = 32;

typedef std::shared_ptr<std::vector<uint8_t>> BytesPtr;

// What an operation writing into storage of room bytes wrote, in a vector of
// its own; empty on failure.
template <typename WriteInto>
BytesPtr bytesWrittenBy(size_t room, WriteInto writeInto)
{
    BytesPtr out = std::make_shared<std::vector<uint8_t>>(room);
    const int32_t written = writeInto(out->data(), out->size());
    // Zero is a result, not a failure: an empty message decrypts to an empty vector, while failure
    // gives a null pointer.
    if (written < 0)
        return BytesPtr();
    out->resize(static_cast<size_t>(written));
    return out;
}

} // namespace

std::shared_ptr<SharedKeyCryptoAES> SharedKeyCryptoAES::create(gsl::span<const uint8_t> keyMaterial,
                                                                bool initiator)
{
    std::shared_ptr<SharedKeyCryptoAES> crypto(new SharedKeyCryptoAES);
    if (!crypto->init(keyMaterial, initiator))
        return std::shared_ptr<SharedKeyCryptoAES>();
    return crypto;
}

SharedKeyCryptoAES::SharedKeyCryptoAES()
    : tagMaker_(new ossl::Hmac), tagChecker_(new ossl::Hmac), decryptor_(EVP_CIPHER_CTX_new()),
      ivGenerator_(EVP_CIPHER_CTX_new()),
      tracker_("zarvo::SharedKeyCryptoAES")
{
}

SharedKeyCryptoAES::~SharedKeyCryptoAES()
{
    EVP_CIPHER_CTX_free(decryptor_);
    EVP_CIPHER_CTX_free(ivGenerator_);
}

bool SharedKeyCryptoAES::init(gsl::span<const uint8_t> keyMaterial, bool initiator)
{
    if (keyMaterial.size() < keyMaterialSize)
        return false;
    if (!decryptor_ || !ivGenerator_)
        return false;
    const uint8_t* material = keyMaterial.data();
    const EVP_CIPHER* aes = EVP_aes_128_cbc();
    // The init calls take a bare key pointer and read as many bytes as the cipher needs, so that
    // count must match the layout.
    if (EVP_CIPHER_get_key_length(aes) != static_cast<int>(aesKeyLength))
        return false;
    // Every context gets the same key, so any of them can encrypt any message. The initiator
    // encrypts with bytes 0 to 15 and decrypts with 16 to 31, the responder the reverse; the tag
    // keys below cross over in the same way.
    for (Encryptor& encryptor : encryptors_)
        if (!encryptor.context ||
            EVP_EncryptInit_ex(encryptor.context, aes, nullptr, material + (initiator ? aesKeyA : aesKeyB),
                               nullptr) != 1)
            return false;
    return tagMaker_->init("SHA256", material + (initiator ? hmacKey1 : hmacKey2), hmacKeyLength) &&
           tagChecker_->init("SHA256", material + (initiator ? hmacKey2 : hmacKey1),
                             hmacKeyLength) &&
           EVP_DecryptInit_ex(decryptor_, aes, nullptr, material + (initiator ? aesKeyB : aesKeyA),
                              nullptr) == 1 &&
           keyIvGenerator();
}

// Tries each context once without waiting, from the one the thread's id picks: with own at 6 the
// order is 6, 7, 0 and on to 5. When all are busy it waits for its own, even if another comes free
// first.
EVP_CIPHER_CTX* SharedKeyCryptoAES::takeEncryptor(std::unique_lock<AdaptiveMutex>& taken)
{
    const size_t own = std::hash<std::thread::id>()(std::this_thread::get_id()) % encryptorCount;
    for (size_t k = 0; k < encryptorCount; ++k) {
        Encryptor& encryptor = encryptors_[(own + k) % encryptorCount];
        taken = std::unique_lock<AdaptiveMutex>(encryptor.mutex, std::try_to_lock);
        if (taken)
            return encryptor.context;
    }
    taken = std::unique_lock<AdaptiveMutex>(encryptors_[own].mutex);
    return encryptors_[own].context;
}

bool SharedKeyCryptoAES::keyIvGenerator()
{
    uint8_t keyAndIv[aesKeyLength + ivSize];
    randomBytes(keyAndIv, sizeof(keyAndIv));
    bool keyed = EVP_EncryptInit_ex(ivGenerator_, EVP_aes_128_cbc(), nullptr, keyAndIv,
                                    keyAndIv + aesKeyLength) == 1 &&
                 EVP_CIPHER_CTX_set_padding(ivGenerator_, 0) == 1;
    // The context has its own copy by now; unlike a plain memset, this wipe is not optimised away.
    OPENSSL_cleanse(keyAndIv, sizeof(keyAndIv));
    return keyed;
}

// Each IV is the CBC encryption of a zero block, i.e. the encryption of the
// previous IV: unpredictable without the generator key, and far cheaper than
// asking the random generator per message.
std::array<uint8_t, SharedKeyCryptoAES::ivSize> SharedKeyCryptoAES::getIv()
{
    static const uint8_t zeros[ivSize] = {};
    std::array<uint8_t, ivSize> iv;
    int written = 0;
    // The chain of IVs lives in the generator context, so unlocked callers could corrupt it or
    // draw the same IV.
    std::lock_guard<AdaptiveMutex> generating(ivMutex_);
    if (EVP_EncryptUpdate(ivGenerator_, iv.data(), &written, zeros, ivSize) != 1 ||
        written != static_cast<int>(ivSize)) {
        ZLOG_ERROR << "Failed to generate iv data, fallback to slow method";
        randomBytes(iv.data(), iv.size());
    }
    return iv;
}

BytesPtr SharedKeyCryptoAES::encrypt(const uint8_t* data, size_t length)
{
    // Keeps the largest result, length + 32, within the int lengths of the library and the int32_t
    // that encryptInto returns.
    if (length > static_cast<size_t>(INT_MAX) - 2 * ivSize)
        return BytesPtr();
    return bytesWrittenBy(sealedLength(length),
                          [&](uint8_t* out, size_t room) { return encryptInto(data, length, out, room); });
}

int32_t SharedKeyCryptoAES::encryptInto(const uint8_t* data, size_t length, uint8_t* out, size_t capacity)
{
    static const uint8_t nothing = 0;
    if (length > static_cast<size_t>(INT_MAX) - 2 * ivSize || capacity < sealedLength(length))
        return -1;
    // The IV goes out in front of the ciphertext, where decryptInto reads it. It is drawn before a
    // context is taken, so the two locks are never held together.
    std::array<uint8_t, ivSize> iv = getIv();
    std::memcpy(out, iv.data(), ivSize);
    std::unique_lock<AdaptiveMutex> taken;
    EVP_CIPHER_CTX* encryptor = takeEncryptor(taken);
    int updated = 0;
    // Null cipher and key keep the key from init and start a new message with this IV. A null data
    // pointer is allowed only with length 0.
    if (EVP_EncryptInit_ex(encryptor, nullptr, nullptr, nullptr, iv.data()) != 1 ||
        EVP_EncryptUpdate(encryptor, out + ivSize, &updated, data ? data : &nothing,
                          static_cast<int>(length)) != 1)
        return -1;
    int finished = 0;
    // Padding adds 1 to 16 bytes: 20 bytes of data give 16 + 32 = 48, and 32 bytes give 16 + 48 =
    // 64, exactly sealedLength. The lock in taken lasts until the return, so no other message can
    // slip in before this final block.
    if (EVP_EncryptFinal_ex(encryptor, out + ivSize + updated, &finished) != 1) {
        ZLOG_ERROR << "EVP_EncryptFinal_ex";
        return -1;
    }
    size_t total = ivSize + static_cast<size_t>(updated) + static_cast<size_t>(finished);
    if (total < length)
        return -1;
    return static_cast<int32_t>(total);
}

BytesPtr SharedKeyCryptoAES::decrypt(const uint8_t* data, size_t length)
{
    if (length < ivSize || length > static_cast<size_t>(INT_MAX))
        return BytesPtr();
    return bytesWrittenBy(length, [&](uint8_t* out, size_t room) { return decryptInto(data, length, out, room); });
}

int32_t SharedKeyCryptoAES::decryptInto(const uint8_t* data, size_t length, uint8_t* out, size_t capacity)
{
    // The update may write one block more than the ciphertext after the IV.
    if (length < ivSize || length > static_cast<size_t>(INT_MAX) || capacity < length)
        return -1;
    if (EVP_DecryptInit_ex(decryptor_, nullptr, nullptr, nullptr, data) != 1) {
        ZLOG_ERROR << "EVP_DecryptInit_ex";
        return -1;
    }
    const size_t cipherLength = length - ivSize;
    int updated = 0;
    if (EVP_DecryptUpdate(decryptor_, out, &updated, data + ivSize, static_cast<int>(cipherLength)) != 1) {
        ZLOG_ERROR << "EVP_DecryptUpdate";
        return -1;
    }
    int finished = 0;
    // Fails when the ciphertext is empty, is not a whole number of blocks or ends in malformed
    // padding. Success does not prove the data genuine; that takes the tag.
    if (EVP_DecryptFinal_ex(decryptor_, out + updated, &finished) != 1) {
        ZLOG_ERROR << "EVP_DecryptFinal_ex";
        return -1;
    }
    return updated + finished;
}

bool SharedKeyCryptoAES::computeTag(ossl::Hmac& mac, const uint8_t* packet, size_t length,
                                    uint8_t (&tag)[tagSize])
{
    uint8_t digest[macLength];
    size_t written = 0;
    // Callers check that length is at least tagSize, or the subtraction would wrap. In a 100-byte
    // packet the MAC covers bytes 0 to 83 and the tag fills 84 to 99. The restart lets one keyed
    // MAC serve packet after packet.
    if (!mac.restart() || !mac.update(packet, length - tagSize) ||
        !mac.finish(digest, sizeof(digest), &written) || written != macLength)
        return false;
    std::memcpy(tag, digest, tagSize);
    return true;
}

bool SharedKeyCryptoAES::insertSharedIntegrity(uint8_t* packet, size_t length)
{
    uint8_t tag[tagSize];
    if (length < tagSize || !computeTag(*tagMaker_, packet, length, tag))
        return false;
    std::memcpy(packet + length - tagSize, tag, tagSize);
    return true;
}

bool SharedKeyCryptoAES::verifySharedIntegrity(const uint8_t* packet, size_t length)
{
    uint8_t tag[tagSize];
    if (length < tagSize || !computeTag(*tagChecker_, packet, length, tag))
        return false;
    // The time taken does not depend on where the first difference lies, so it tells nothing about
    // how much matched.
    return CRYPTO_memcmp(tag, packet + length - tagSize, tagSize) == 0;
}

SharedKeyHandshake::SharedKeyHandshake()
{
    randomBytes(initiatorNonce_.data(), initiatorNonce_.size());
    randomBytes(responderNonce_.data(), responderNonce_.size());
    randomBytes(initiatorRandom_.data(), initiatorRandom_.size());
    randomBytes(responderRandom_.data(), responderRandom_.size());
}

bool SharedKeyHandshake::validateChallengeInInitiator(const Value& challenge) const
{
    return CRYPTO_memcmp(challenge.data(), initiatorNonce_.data(), challenge.size()) == 0;
}

bool SharedKeyHandshake::validateChallengeInResponder(const Value& challenge) const
{
    return CRYPTO_memcmp(challenge.data(), responderNonce_.data(), challenge.size()) == 0;
}

std::array<uint8_t, 16> Sha256::truncate(const std::array<uint8_t, 32>& digest)
{
    std::array<uint8_t, 16> truncated;
    std::memcpy(truncated.data(), digest.data(), truncated.size());
    return truncated;
}

std::array<uint8_t, 32> Sha256::sha256(const std::vector<uint8_t>& data)
{
    std::array<uint8_t, 32> digest{};
    // No length is asked back, as SHA-256 always yields the 32 bytes that digest holds. An empty
    // vector is valid input.
    if (EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_sha256(), nullptr) == 1)
        return digest;
    ZLOG_FATAL << "SHA-256 digest failed: " << ossl::errorText();
    logStackAndExit(__FILE__, __LINE__);
}

} // namespace zarvo
