// The one place where the crypto library's RSA, HMAC, MD5 and random
// primitives are called: raw PKCS#1 block operations, RSA key generation,
// keyed HMAC contexts, the MD5 checksum of bundles and the strong random
// generator, all through the EVP interfaces but for the keyed HMAC, which
// keeps plain digest states (the EVP forms allocate on every restart, four
// times per acknowledged stream segment).
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zarvo {

struct X509Free
{
    void operator()(X509* x509) const { X509_free(x509); }
};

// Releases a generic key object; in this code it always holds an RSA key.
struct RSAFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

struct BioFree
{
    void operator()(BIO* bio) const { BIO_free(bio); }
};

typedef std::unique_ptr<X509, X509Free> X509Ptr;
typedef std::unique_ptr<EVP_PKEY, RSAFree> RsaKeyPtr;
typedef std::unique_ptr<BIO, BioFree> BioPtr;

namespace ossl {

// The library's text of the earliest queued error; the queue is emptied.
std::string errorText();

bool isRsa(const EVP_PKEY* key);

// Modulus size in bytes.
int rsaSize(const EVP_PKEY* key);

enum class RsaPadding { pkcs1, oaep };

// Each block operation writes at most rsaSize(key) bytes to out and returns
// the number written, or -1 with the library's error left queued.

// PKCS#1 v1.5 type-1 "signature" of the bytes themselves (no digest).
int rsaPrivateEncrypt(EVP_PKEY* key, const uint8_t* in, size_t inLen, uint8_t* out);
// Recovers the bytes signed by rsaPrivateEncrypt.
int rsaPublicDecrypt(EVP_PKEY* key, const uint8_t* in, size_t inLen, uint8_t* out);
// PKCS#1 v1.5 type-2 or OAEP (SHA-1) encryption.
int rsaPublicEncrypt(EVP_PKEY* key, RsaPadding padding, const uint8_t* in, size_t inLen,
                     uint8_t* out);
int rsaPrivateDecrypt(EVP_PKEY* key, RsaPadding padding, const uint8_t* in, size_t inLen,
                      uint8_t* out);

// A new RSA key with public exponent 65537, or none.
RsaKeyPtr generateRsa(unsigned bits);

// RAND_bytes over any length; false when the generator refuses.
bool randomBytes(uint8_t* buffer, size_t length);

// One-shot HMAC; digestName is "SHA1" or "SHA256". False when the library fails.
bool hmac(const char* digestName, const uint8_t* key, size_t keyLen, const uint8_t* data,
          size_t dataLen, uint8_t* out, size_t outSize, size_t* outLen);

// An HMAC (RFC 2104) keyed once and restarted for every message: the digest
// states after the inner and the outer key block are kept, and each message
// starts from a copy of them, so that neither the key schedule nor an
// allocation comes per message. digestName is "SHA1" or "SHA256"; every
// call but init fails before a successful init.
class Hmac
{
public:
    Hmac();
    ~Hmac();
    Hmac(const Hmac&) = delete;
    Hmac& operator=(const Hmac&) = delete;

    bool init(const char* digestName, const uint8_t* key, size_t keyLen);
    bool restart();
    bool update(const uint8_t* data, size_t length);
    // False when outSize cannot hold the whole code.
    bool finish(uint8_t* out, size_t outSize, size_t* outLen);

    class Keyed;

private:
    std::unique_ptr<Keyed> keyed_;
};

// MD5 (RFC 1321) fed piece by piece: a checksum of files, not a security
// digest.
class Md5
{
public:
    static constexpr size_t digestSize = 16;

    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    bool update(const void* data, size_t length);
    // out holds digestSize bytes; the object takes no more data afterwards.
    bool finish(uint8_t* out);

private:
    EVP_MD_CTX* ctx_;
};

} // namespace ossl
} // namespace zarvo
