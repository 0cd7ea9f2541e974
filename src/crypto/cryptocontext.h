// The crypto state of one connection: the codes in force for the handshake
// and the data phase, the certificates of both ends, the handshake key
// material and, once keyed, the data-phase protection.
#pragma once

#include "crypto/certificate.h"
#include "crypto/secretkey.h"
#include "crypto/shared_key_crypto.h"
#include "util/object_tracker.h"

#include <boost/shared_ptr.hpp>
#include <gsl/span>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace zarvo {

class SharedKeyHandshake;

class CryptoContext
{
public:
    // The low two bits give the kind (1 signature, 2 encryption, 3 keyed
    // hash); dataPhaseBit marks the codes of the data phase.
    typedef uint16_t code_t;
    enum : code_t {
        SIGN_W_NULL = 0x0001,
        CRYPT_W_NULL = 0x0002,
        HASH_SUM = 0x0003,
        CRYPT_W_NULL_DATA = 0x000A,
        SIGN_W_PRIVATE_PKCS1 = 0x0015,
        CRYPT_W_PUBLIC_PKCS1 = 0x0016,
        CRYPT_W_PUBLIC_OAEP = 0x0026,
        HASH_SHA1 = 0x0103,
        HASH_HMAC_SHA1 = 0x0203,
        CRYPT_W_BF_HMAC_SHA1 = 0x120A,
        CRYPT_W_AES_CBC_HMAC_SHA256 = 0x230A
    };
    static const code_t dataPhaseBit = 0x0008;

    typedef std::shared_ptr<std::vector<uint8_t>> BytesPtr;

    static boost::shared_ptr<CryptoContext> create();
    // A context whose data phase is unencrypted.
    static boost::shared_ptr<CryptoContext> createNullCrypto();
    ~CryptoContext();
    CryptoContext(const CryptoContext&) = delete;
    CryptoContext& operator=(const CryptoContext&) = delete;

    // true: null handshake codes; false: the RSA handshake codes.
    void setHandshakeMode(bool nullCrypto);
    // Accepts 0x000A, 0x120A and 0x230A. The code comes from the peer, so any
    // other code is logged and ignored: the current code stays, false.
    bool setDataMode(code_t code);

    static bool valid(code_t code);
    static const char* codeName(code_t code);
    // Length of the protected form of n plaintext bytes; 0 for codes without one.
    static size_t requiredLength(code_t code, size_t n);
    // Length of the integrity tag that ends a data-phase packet.
    static size_t verificationLength(code_t code);
    // The handshake completes the key material to this length.
    size_t requiredKeyLength() const;

    // RSA block operations of the handshake codes: 116-byte chunks (86 for
    // OAEP) to 128-byte blocks and back. Each returns the bytes written, -1
    // on failure; decryptWithPrivateKey returns 0 for a code it does not do.
    int32_t encryptWithPrivateKey(code_t code, const uint8_t* in, size_t inLen, uint8_t* out,
                                  size_t outLen);
    int32_t decryptWithRemotePublicKey(code_t code, const uint8_t* in, size_t inLen, uint8_t* out,
                                       size_t outLen);
    int32_t encryptWithPublicKey(code_t code, const uint8_t* in, size_t inLen, uint8_t* out,
                                 size_t outLen);
    int32_t decryptWithPrivateKey(code_t code, const uint8_t* in, size_t inLen, uint8_t* out,
                                  size_t outLen);

    // Keys the data phase from the completed handshake key material.
    bool initSharedKey(bool initiator);
    // Keys the data phase for 0x230A from the given key material.
    bool initUzarvoSharedKey(bool initiator, gsl::span<const uint8_t> keyMaterial);
    // From a pre-shared secret: K = HMAC-SHA256(first, second), key material
    // = prf+(K, first, 96).
    bool initUzarvoSharedKey(bool initiator, gsl::span<const uint8_t> first,
                             gsl::span<const uint8_t> second);
    // A device id and its pre-shared key.
    bool initUzarvoSharedKey(bool initiator, const std::string& id,
                             const std::array<uint8_t, 16>& key);
    // Nonces and randoms of a pre-shared-key handshake.
    bool initUzarvoSharedKey(bool initiator, const SharedKeyHandshake& handshake);

    BytesPtr encryptWithSharedKey(code_t code, const uint8_t* data, size_t length);
    BytesPtr decryptWithSharedKey(code_t code, const uint8_t* data, size_t length);
    // The same into the caller's storage of capacity bytes: the bytes
    // written, or -1 (also when they would not fit). Encryption needs room
    // for requiredLength(code, length) less the integrity tag, decryption
    // for length bytes.
    int32_t encryptWithSharedKey(code_t code, const uint8_t* data, size_t length, uint8_t* out, size_t capacity);
    int32_t decryptWithSharedKey(code_t code, const uint8_t* data, size_t length, uint8_t* out, size_t capacity);
    // Writes the tag into the last bytes of an encoded packet: the tag length, or -1.
    int insertSharedIntegrity(code_t code, uint8_t* packet, size_t length);
    // The tag length when the tag at the end of the packet matches, else -1.
    int verifySharedIntegrity(code_t code, const uint8_t* packet, size_t length);

    // Proves that the certificate's private key works with its public key.
    static bool verifyCertificate(const std::shared_ptr<Certificate>& certificate);
    // The own certificate is there with its matching private key and, when
    // remoteRequired, the peer's certificate too; a warning names what is missing.
    bool verify(bool remoteRequired) const;
    // verify, for a context that acts as the server peer.
    bool isServer(bool remoteRequired) const;
    // verify, and the own certificate is a client certificate.
    bool isClient(bool remoteRequired) const;

    bool isInitiator() const { return initiator_; }
    const std::shared_ptr<SharedKeyCrypto>& sharedKeyCrypto() const { return sharedKeyCrypto_; }

private:
    CryptoContext();
    enum class Direction { encrypting, decrypting };
    bool verifyParams(code_t code, Direction direction, const uint8_t* in, size_t inLen,
                      const uint8_t* out, size_t outLen) const;
    bool installAes(bool initiator, gsl::span<const uint8_t> keyMaterial);
    // The data-phase crypto for the code, or null (with an error line) when
    // the code has none; the opener also dumps the bytes at level user4.
    SharedKeyCrypto* sharedKeySealer(code_t code) const;
    SharedKeyCrypto* sharedKeyOpener(code_t code, const uint8_t* data, size_t length) const;

    ObjectTracker tracker_;

public:
    // Set and read directly by the handshake and the connection code.
    code_t signSPAttach_;
    code_t signSPConnect_;
    code_t cryptSPConnect_;
    code_t hashCode_;
    code_t dataCode_;
    // A peer that passes CRYPTO payloads on without decrypting them.
    bool forwarder_;
    // Own certificate with its private key: signs and decrypts.
    std::shared_ptr<Certificate> localCertificate_;
    // The peer's certificate: encrypted to, checks signatures.
    std::shared_ptr<Certificate> remoteCertificate_;
    // Checks signatures while no remote certificate is set.
    std::shared_ptr<Certificate> unconfirmedCertificate_;

private:
    bool initiator_;

public:
    SecretKey secretKey_;

private:
    std::shared_ptr<SharedKeyCrypto> sharedKeyCrypto_;
};

std::ostream& operator<<(std::ostream& os, const CryptoContext& context);

} // namespace zarvo
