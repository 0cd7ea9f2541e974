/*
 * Wraps the RSA, random, HMAC and MD5 calls of OpenSSL behind small functions that report failure
 * by value: -1, false or an empty pointer. The four RSA block operations differ only in the init
 * call, padding and operation they hand to runBlockOperation, which builds a context for one use.
 * HMAC goes through Hmac, which forwards to a KeyedHmac chosen by digest name. That object keeps
 * the inner and outer key states unchanged and spends a copy on each message, so the order is
 * init, update, finish, then restart before the next message.
 */
#include "crypto/openssl_adapter.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <climits>
#include <cstring>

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
    // The two null arguments select the default library context and no property query.
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    // The init call must come first, since the padding can only be set on a context that already
    // has its operation. OpenSSL reports failure as 0 or as a negative number, so each result is
    // compared with 1 and not taken as a truth value.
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
    // Goes in as the room in out and comes back as the bytes produced, so out must hold
    // rsaSize(key) bytes even when the result is shorter. Decrypting a 128-byte block that carries
    // 48 bytes returns 48.
    size_t written = static_cast<size_t>(rsaSize(key));
    return operation(ctx.get(), out, &written, in, inLen) == 1 ? static_cast<int>(written) : -1;
}

// The two digests an HMAC here is made with, as plain states: copied by
// value they cost no allocation, which the EVP forms do on every restart.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
struct HmacSha1Digest
{
    // KeyedHmac relies on this shape: a State that plain assignment copies, the digest size, and
    // begin, add and end returning 1 on success.
    typedef SHA_CTX State;
    static constexpr size_t size = SHA_DIGEST_LENGTH;
    static int begin(State* state) { return SHA1_Init(state); }
    static int add(State* state, const void* data, size_t length) { return SHA1_Update(state, data, length); }
    static int end(uint8_t* out, State* state) { return SHA1_Final(out, state); }
};

struct HmacSha256Digest
{
    typedef SHA256_CTX State;
    static constexpr size_t size = SHA256_DIGEST_LENGTH;
    static int begin(State* state) { return SHA256_Init(state); }
    static int add(State* state, const void* data, size_t length) { return SHA256_Update(state, data, length); }
    static int end(uint8_t* out, State* state) { return SHA256_Final(out, state); }
};
#pragma GCC diagnostic pop

// Both digests work on 64-byte blocks.
constexpr size_t hmacBlockSize = 64;
// The two pads of RFC 2104 turn one key block into two different ones, for the inner and the outer
// hash.
constexpr uint8_t hmacInnerPad = 0x36;
constexpr uint8_t hmacOuterPad = 0x5c;

} // namespace

// The digest-independent face of a keyed HMAC, so that Hmac can hold either digest through one
// pointer. The virtual destructor lets that pointer run the wiping in KeyedHmac.
class Hmac::Keyed
{
public:
    virtual ~Keyed() = default;
    virtual bool restart() = 0;
    virtual bool update(const uint8_t* data, size_t length) = 0;
    virtual bool finish(uint8_t* out, size_t outSize, size_t* outLen) = 0;
};

namespace {

template <typename Digest> class KeyedHmac : public Hmac::Keyed
{
public:
    // False when the digest fails.
    bool key(const uint8_t* key, size_t keyLen)
    {
        // The key is brought to exactly one block. A 20-byte key is followed by 44 zero bytes, a
        // 64-byte key is taken as it is, and a 65-byte key is replaced by its digest, 20 or 32
        // bytes, and zeros.
        uint8_t block[hmacBlockSize] = {};
        if (keyLen > hmacBlockSize) {
            typename Digest::State hashing;
            if (Digest::begin(&hashing) != 1 || Digest::add(&hashing, key, keyLen) != 1 ||
                Digest::end(block, &hashing) != 1)
                return false;
        } else if (keyLen > 0) {
            std::memcpy(block, key, keyLen);
        }
        const bool keyed = padded(block, hmacInnerPad, inner_) && padded(block, hmacOuterPad, outer_);
        OPENSSL_cleanse(block, sizeof block);
        // Restarting here makes the object ready for its first message, so a caller needs restart
        // only from the second message on.
        return keyed && restart();
    }

    bool restart() override
    {
        // A plain struct copy brings back the state after the inner key block and drops whatever
        // was fed since.
        running_ = inner_;
        return true;
    }

    bool update(const uint8_t* data, size_t length) override { return Digest::add(&running_, data, length) == 1; }

    bool finish(uint8_t* out, size_t outSize, size_t* outLen) override
    {
        // Checked before the running state is finalized, so a buffer that is too small leaves the
        // message intact and outLen untouched.
        if (outSize < Digest::size)
            return false;
        uint8_t innerHash[Digest::size];
        // Works on a copy because finalizing changes the state, and outer_ must serve later
        // messages too.
        typename Digest::State outer = outer_;
        // The outer hash covers the 64-byte outer key block, already in the state, and then the
        // inner digest. This finalizes running_, so restart must come before more data is added.
        if (Digest::end(innerHash, &running_) != 1 || Digest::add(&outer, innerHash, sizeof innerHash) != 1 ||
            Digest::end(out, &outer) != 1)
            return false;
        *outLen = Digest::size;
        return true;
    }

    ~KeyedHmac() override
    {
        // The saved states are as good as the key for making codes, so they are wiped along with
        // the object. OPENSSL_cleanse is used because a plain memset before destruction may be
        // optimized away.
        OPENSSL_cleanse(&inner_, sizeof inner_);
        OPENSSL_cleanse(&outer_, sizeof outer_);
        OPENSSL_cleanse(&running_, sizeof running_);
    }

private:
    // The state after the key block xor'ed with pad.
    static bool padded(const uint8_t (&block)[hmacBlockSize], uint8_t pad, typename Digest::State& state)
    {
        uint8_t xored[hmacBlockSize];
        for (size_t k = 0; k < hmacBlockSize; ++k)
            xored[k] = static_cast<uint8_t>(block[k] ^ pad);
        const bool done = Digest::begin(&state) == 1 && Digest::add(&state, xored, sizeof xored) == 1;
        OPENSSL_cleanse(xored, sizeof xored);
        return done;
    }

    typename Digest::State inner_;
    typename Digest::State outer_;
    typename Digest::State running_;
};

template <typename Digest> std::unique_ptr<Hmac::Keyed> keyedHmac(const uint8_t* key, size_t keyLen)
{
    auto keyed = std::make_unique<KeyedHmac<Digest>>();
    if (!keyed->key(key, keyLen))
        return {};
    return keyed;
}

} // namespace

std::string errorText()
{
    // Takes the oldest error before the queue is cleared. With an empty queue the code is 0 and
    // the text is still a valid string. ERR_error_string_n cuts the text to the buffer and
    // terminates it.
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
    // A 1024-bit key gives 128; null gives 0.
    return key ? EVP_PKEY_get_size(key) : 0;
}

int rsaPrivateEncrypt(EVP_PKEY* key, const uint8_t* in, size_t inLen, uint8_t* out)
{
    // With no digest set on the context, EVP_PKEY_sign pads and signs the input bytes as they are.
    // The padding takes at least 11 bytes, so a 128-byte key accepts at most 117 bytes of input.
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
    // The padding limits the input: with a 128-byte key, PKCS#1 v1.5 leaves 117 bytes and OAEP
    // with SHA-1 leaves 128 - 42 = 86. Longer input fails with -1.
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
    // The key generation parameters can be set only after keygen_init. The set1 call copies the
    // exponent, so the unique_ptr here still owns and frees its own.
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
        // RAND_bytes takes an int, so longer requests are split: 3000000000 bytes are drawn as
        // 2147483647 and then 852516353. If a later piece fails, the earlier ones are already
        // written and the buffer must not be used as filled.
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

Hmac::Hmac() = default;

// Defined here and not in the header because unique_ptr can delete Keyed only where that type is
// complete.
Hmac::~Hmac() = default;

bool Hmac::init(const char* digestName, const uint8_t* key, size_t keyLen)
{
    // Dropping the old state first means that an unknown digest name or a failed keying leaves no
    // earlier key in use; update, restart and finish then return false until an init succeeds.
    keyed_.reset();
    if (std::strcmp(digestName, "SHA256") == 0)
        keyed_ = keyedHmac<HmacSha256Digest>(key, keyLen);
    else if (std::strcmp(digestName, "SHA1") == 0)
        keyed_ = keyedHmac<HmacSha1Digest>(key, keyLen);
    return keyed_ != nullptr;
}

bool Hmac::restart()
{
    return keyed_ && keyed_->restart();
}

bool Hmac::update(const uint8_t* data, size_t length)
{
    return keyed_ && keyed_->update(data, length);
}

bool Hmac::finish(uint8_t* out, size_t outSize, size_t* outLen)
{
    return keyed_ && keyed_->finish(out, outSize, outLen);
}

Md5::Md5() : ctx_(EVP_MD_CTX_new())
{
    // A context that cannot be set up is freed and nulled, so a null ctx_ is the single sign of
    // failure that update and finish test.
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
