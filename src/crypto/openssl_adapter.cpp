#include "crypto/openssl_adapter.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <climits>

namespace zarvo {
namespace ossl {

namespace {

struct PkeyCtxFree
{
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
typedef std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> PkeyCtxPtr;

int paddingMode(RsaPadding padding)
{
    return padding == RsaPadding::oaep ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING;
}

// A context for one operation on the key, already set up by its init call
// and given the padding.
template <typename Init>
PkeyCtxPtr makeContext(EVP_PKEY* key, Init init, int padding)
{
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx || init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1)
        return PkeyCtxPtr();
    return ctx;
}

// One block operation with a fresh context; the bytes written, or -1.
template <typename Init, typename Operation>
int runBlockOperation(EVP_PKEY* key, Init init, int padding, Operation operation,
                      const uint8_t* in, size_t inLen, uint8_t* out)
{
    // Quiet failures elsewhere leave errors queued; a failure here must be
    // reported with its own text, not with the oldest one in the queue.
    ERR_clear_error();
    PkeyCtxPtr ctx = makeContext(key, init, padding);
    if (!ctx)
        return -1;
    size_t written = static_cast<size_t>(rsaSize(key));
    return operation(ctx.get(), out, &written, in, inLen) == 1 ? static_cast<int>(written) : -1;
}

EVP_MAC* hmacAlgorithm()
{
    // Fetched once for the process; lookups by name are not free.
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

// The library takes a null key as "keep the current key"; an empty key
// must still be a key.
const uint8_t* keyOrEmpty(const uint8_t* key)
{
    static const uint8_t empty = 0;
    return key ? key : &empty;
}

} // namespace

std::string errorText()
{
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

bool isRsa(const EVP_PKEY* key)
{
    return key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
}

int rsaSize(const EVP_PKEY* key)
{
    return key ? EVP_PKEY_get_size(key) : 0;
}

int rsaPrivateEncrypt(EVP_PKEY* key, const uint8_t* in, size_t inLen, uint8_t* out)
{
    return runBlockOperation(key, EVP_PKEY_sign_init, RSA_PKCS1_PADDING, EVP_PKEY_sign, in, inLen,
                             out);
}

int rsaPublicDecrypt(EVP_PKEY* key, const uint8_t* in, size_t inLen, uint8_t* out)
{
    return runBlockOperation(key, EVP_PKEY_verify_recover_init, RSA_PKCS1_PADDING,
                             EVP_PKEY_verify_recover, in, inLen, out);
}

int rsaPublicEncrypt(EVP_PKEY* key, RsaPadding padding, const uint8_t* in, size_t inLen,
                     uint8_t* out)
{
    return runBlockOperation(key, EVP_PKEY_encrypt_init, paddingMode(padding), EVP_PKEY_encrypt,
                             in, inLen, out);
}

int rsaPrivateDecrypt(EVP_PKEY* key, RsaPadding padding, const uint8_t* in, size_t inLen,
                      uint8_t* out)
{
    return runBlockOperation(key, EVP_PKEY_decrypt_init, paddingMode(padding), EVP_PKEY_decrypt,
                             in, inLen, out);
}

RsaKeyPtr generateRsa(unsigned bits)
{
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    std::unique_ptr<BIGNUM, decltype(&BN_free)> exponent(BN_new(), &BN_free);
    if (!ctx || !exponent || BN_set_word(exponent.get(), RSA_F4) != 1 ||
        EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1)
        return RsaKeyPtr();
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &key) != 1)
        return RsaKeyPtr();
    return RsaKeyPtr(key);
}

bool randomBytes(uint8_t* buffer, size_t length)
{
    while (length > 0) {
        int chunk = length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
        if (RAND_bytes(buffer, chunk) != 1)
            return false;
        buffer += chunk;
        length -= static_cast<size_t>(chunk);
    }
    return true;
}

bool hmac(const char* digestName, const uint8_t* key, size_t keyLen, const uint8_t* data,
          size_t dataLen, uint8_t* out, size_t outSize, size_t* outLen)
{
    Hmac mac;
    return mac.init(digestName, key, keyLen) && mac.update(data, dataLen) &&
           mac.finish(out, outSize, outLen);
}

Hmac::Hmac() : ctx_(hmacAlgorithm() ? EVP_MAC_CTX_new(hmacAlgorithm()) : nullptr) {}

Hmac::~Hmac() { EVP_MAC_CTX_free(ctx_); }

bool Hmac::init(const char* digestName, const uint8_t* key, size_t keyLen)
{
    if (!ctx_)
        return false;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digestName), 0),
        OSSL_PARAM_construct_end()};
    return EVP_MAC_init(ctx_, keyOrEmpty(key), keyLen, params) == 1;
}

bool Hmac::restart()
{
    return ctx_ && EVP_MAC_init(ctx_, nullptr, 0, nullptr) == 1;
}

bool Hmac::update(const uint8_t* data, size_t length)
{
    return ctx_ && EVP_MAC_update(ctx_, data, length) == 1;
}

bool Hmac::finish(uint8_t* out, size_t outSize, size_t* outLen)
{
    return ctx_ && EVP_MAC_final(ctx_, out, outLen, outSize) == 1;
}

Md5::Md5() : ctx_(EVP_MD_CTX_new())
{
    if (ctx_ && EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx_);
        ctx_ = nullptr;
    }
}

Md5::~Md5() { EVP_MD_CTX_free(ctx_); }

bool Md5::update(const void* data, size_t length)
{
    return ctx_ && EVP_DigestUpdate(ctx_, data, length) == 1;
}

bool Md5::finish(uint8_t* out)
{
    unsigned int length = 0;
    return ctx_ && EVP_DigestFinal_ex(ctx_, out, &length) == 1 && length == digestSize;
}

} // namespace ossl
} // namespace zarvo
