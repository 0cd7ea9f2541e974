// AES-128-CBC with a fresh IV per message and HMAC-SHA256 tags cut to 16
// bytes, keyed from 96 bytes of shared key material; the random values of
// the pre-shared-key handshake; SHA-256 helpers.
// Encryption may run on several threads at once. Making tags takes one
// caller at a time, and so do checking tags with decrypting; the two run
// beside each other, as they share no state that changes.
#pragma once

#include "crypto/shared_key_crypto.h"
#include "util/adaptive_mutex.h"
#include "util/object_tracker.h"

#include <openssl/evp.h>

#include <array>
#include <gsl/span>
#include <mutex>

namespace zarvo {

namespace ossl {
class Hmac;
}

class SharedKeyCryptoAES : public SharedKeyCrypto
{
public:
    // Uses the first 96 bytes of the key material; empty when it is shorter
    // or the library cannot be keyed.
    static std::shared_ptr<SharedKeyCryptoAES> create(gsl::span<const uint8_t> keyMaterial,
                                                      bool initiator);
    ~SharedKeyCryptoAES() override;

    std::shared_ptr<std::vector<uint8_t>> encrypt(const uint8_t* data, size_t length) override;
    std::shared_ptr<std::vector<uint8_t>> decrypt(const uint8_t* data, size_t length) override;
    int32_t encryptInto(const uint8_t* data, size_t length, uint8_t* out, size_t capacity) override;
    int32_t decryptInto(const uint8_t* data, size_t length, uint8_t* out, size_t capacity) override;
    // The IV, the data and up to a whole block of padding.
    size_t sealedLength(size_t length) const override { return length + 2 * ivSize; }
    bool insertSharedIntegrity(uint8_t* packet, size_t length) override;
    bool verifySharedIntegrity(const uint8_t* packet, size_t length) override;
    size_t integritySize() const override { return tagSize; }

    static const size_t keyMaterialSize = 96;
    static const size_t tagSize = 16;
    static const size_t ivSize = 16;

    // The IV of the next message; shares its state with encrypt.
    std::array<uint8_t, ivSize> getIv();

private:
    // A cipher context keeps its state from the start of a message to its
    // end, so each message takes one of several that no other message uses
    // meanwhile.
    struct Encryptor
    {
        AdaptiveMutex mutex;
        EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
        ~Encryptor() { EVP_CIPHER_CTX_free(context); }
    };
    // As many as the io service has workers by default.
    static const size_t encryptorCount = 8;

    SharedKeyCryptoAES();
    bool init(gsl::span<const uint8_t> keyMaterial, bool initiator);
    // A free context, the one this thread's id picks when that one is:
    // held through taken until the message is encrypted. Waits only when
    // every one is in use.
    EVP_CIPHER_CTX* takeEncryptor(std::unique_lock<AdaptiveMutex>& taken);
    bool keyIvGenerator();
    // The first tagSize bytes of the MAC of the packet without its tag.
    bool computeTag(ossl::Hmac& mac, const uint8_t* packet, size_t length,
                    uint8_t (&tag)[tagSize]);

    std::unique_ptr<ossl::Hmac> tagMaker_;
    std::unique_ptr<ossl::Hmac> tagChecker_;
    std::array<Encryptor, encryptorCount> encryptors_;
    EVP_CIPHER_CTX* decryptor_;
    AdaptiveMutex ivMutex_;
    EVP_CIPHER_CTX* ivGenerator_;
    ObjectTracker tracker_;
};

// The four 32-byte values of the pre-shared-key handshake, in wire order.
class SharedKeyHandshake
{
public:
    typedef std::array<uint8_t, 32> Value;

    // All four from the strong random generator.
    SharedKeyHandshake();

    bool validateChallengeInInitiator(const Value& challenge) const;
    bool validateChallengeInResponder(const Value& challenge) const;

    Value initiatorNonce_;
    Value responderNonce_;
    Value initiatorRandom_;
    Value responderRandom_;
};

class Sha256
{
public:
    static std::array<uint8_t, 16> truncate(const std::array<uint8_t, 32>& digest);
    // When the crypto library can't compute the digest the process ends (fatal
    // line, stack dump, exit status 1): a zero digest would match any other.
    static std::array<uint8_t, 32> sha256(const std::vector<uint8_t>& data);
};

} // namespace zarvo
