/*
 * Computes and checks integrity tags keyed with a slice of a SecretKey's material. The constructor
 * picks a byte sum, SHA-1 over key and data, or HMAC with SHA-1 or SHA-256 from the hash code and
 * forwards later calls to that implementation. Data goes in through append, then complete fills
 * the result buffer that string and verify read, so the order matters. An unknown code or a slice
 * outside the key material ends the process.
 */
#include "crypto/keyedhash.h"

#include "base/log.h"
#include "base/logstack.h"
#include "crypto/openssl_adapter.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

ZARVO_LOG_MODULE(PROTOCOL);

namespace zarvo {

namespace {

// Each value is both the result of hashIndex and the position in tagSizes, so the order must
// follow the high byte of the hash codes.
enum HashIndex { SUM_INDEX, SHA1_INDEX, HMAC_SHA1_INDEX, HMAC_SHA256_INDEX, HASH_COUNT };

// Tag lengths in bytes, which can be shorter than the digest: SHA-1 yields 20 bytes but 12 are
// used, SHA-256 yields 32 but 16 are used.
const size_t tagSizes[HASH_COUNT] = {4, 12, 12, 16};

// The hash codes differ only in their high byte: (code - 3) rotated right by
// 8 bits gives the table index; every other code lands at 4 or beyond.
uint32_t hashIndex(CryptoContext::code_t code)
{
    // For 0x0203 the difference is 0x0200, which rotates to 2. For 0x0001 it wraps to 0xFFFFFFFE
    // and rotates to 0xFEFFFFFF, far outside the table.
    uint32_t value = static_cast<uint32_t>(code) - 3u;
    return value >> 8 | value << 24;
}

[[noreturn]] void fatal(const std::string& prefix, const std::string& text, const char* file,
                        int line)
{
    ZLOG_FATAL << prefix << text;
    logStackAndExit(file, line);
}

} // namespace

class KeyedHashImplA
{
public:
    KeyedHashImplA(const std::string& name, size_t size, size_t resultSize)
        : name_(name), size_(size), result_(resultSize)
    {
    }
    // Virtual because the object is deleted through the base type; the SHA-1 variant frees its
    // context there.
    virtual ~KeyedHashImplA() = default;

    size_t size() const { return size_; }
    const uint8_t* string() const { return result_.data(); }
    virtual void append(const uint8_t* data, size_t length) = 0;
    virtual void complete(const char* label) = 0;

    bool verify(const uint8_t* tag, size_t length) const
    {
        if (length != size_) {
            ZLOG_TRACE << name_ << "len != size()";
            return false;
        }
        // Compares the leading size_ bytes of the result, in a time that does not depend on where
        // they differ.
        return CRYPTO_memcmp(tag, result_.data(), size_) == 0;
    }

protected:
    void appendLabel(const char* label)
    {
        // A null label adds nothing; otherwise its characters are hashed without the terminating
        // zero.
        if (label)
            append(reinterpret_cast<const uint8_t*>(label), std::strlen(label));
    }

    // A reference to the owner's string, which must therefore outlive this object.
    const std::string& name_;
    size_t size_;
    std::vector<uint8_t> result_;
};

namespace {

class KeyedHashImplSum : public KeyedHashImplA
{
public:
    KeyedHashImplSum(const std::string& name, const uint8_t* key, size_t keyLength)
        : KeyedHashImplA(name, tagSizes[SUM_INDEX], 4), sum_(0)
    {
        append(key, keyLength);
    }

    void append(const uint8_t* data, size_t length) override
    {
        for (size_t i = 0; i < length; ++i)
            sum_ += data[i];
    }

    void complete(const char* label) override
    {
        appendLabel(label);
        // Stored with the high byte first: a sum of 0x0101 becomes 00 00 01 01. The sum wraps
        // modulo 2^32.
        result_[0] = static_cast<uint8_t>(sum_ >> 24);
        result_[1] = static_cast<uint8_t>(sum_ >> 16);
        result_[2] = static_cast<uint8_t>(sum_ >> 8);
        result_[3] = static_cast<uint8_t>(sum_);
    }

private:
    uint32_t sum_;
};

class KeyedHashImplSHA1 : public KeyedHashImplA
{
public:
    KeyedHashImplSHA1(const std::string& name, const uint8_t* key, size_t keyLength)
        : KeyedHashImplA(name, tagSizes[SHA1_INDEX], 64), ctx_(EVP_MD_CTX_new())
    {
        if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha1(), nullptr) != 1)
            fatal(name_, "EVP_DigestInit_ex", __FILE__, __LINE__);
        // The key is hashed ahead of the data, so the digest covers key, data and label in that
        // order.
        append(key, keyLength);
    }
    ~KeyedHashImplSHA1() override { EVP_MD_CTX_free(ctx_); }

    void append(const uint8_t* data, size_t length) override
    {
        if (EVP_DigestUpdate(ctx_, data, length) != 1)
            fatal(name_, "EVP_DigestUpdate", __FILE__, __LINE__);
    }

    void complete(const char* label) override
    {
        appendLabel(label);
        unsigned int length = 0;
        // Finalising ends the digest computation, so complete belongs after the last append and
        // runs once per object.
        if (EVP_DigestFinal_ex(ctx_, result_.data(), &length) != 1 || length != 20)
            fatal(name_, "EVP_DigestFinal_ex", __FILE__, __LINE__);
    }

private:
    EVP_MD_CTX* ctx_;
};

class KeyedHashImplHMAC : public KeyedHashImplA
{
public:
    KeyedHashImplHMAC(const std::string& name, size_t size, const char* digest,
                      size_t digestLength, const uint8_t* key, size_t keyLength)
        : KeyedHashImplA(name, size, digestLength), digestLength_(digestLength)
    {
        // Here the key goes into the HMAC itself and is not appended as data.
        mac_.init(digest, key, keyLength);
    }

    void append(const uint8_t* data, size_t length) override { mac_.update(data, length); }

    void complete(const char* label) override
    {
        appendLabel(label);
        size_t length = 0;
        if (!mac_.finish(result_.data(), result_.size(), &length) || length != digestLength_)
            fatal(name_, "tmp != SIZEKEY " + std::to_string(length), __FILE__, __LINE__);
    }

private:
    ossl::Hmac mac_;
    size_t digestLength_;
};

} // namespace

KeyedHash::KeyedHash(const std::string& label, CryptoContext::code_t code, const SecretKey& key,
                     size_t length, size_t offset)
    : name_(label)
{
    const std::vector<uint8_t>& material = key.keyMaterial();
    // The offset is tested first so that the subtraction cannot wrap below zero.
    if (offset > material.size() || length > material.size() - offset) {
        fatal(name_,
              "Not Enough key material: " + std::to_string(offset) + "+" + std::to_string(length) +
                  ">" + std::to_string(material.size()),
              __FILE__, __LINE__);
    }
    name_ += ": ";
    // Zero means the rest of the material: 40 bytes with offset 20 give a 20-byte key.
    if (length == 0)
        length = material.size() - offset;
    const uint8_t* slice = material.data() + offset;
    switch (hashIndex(code)) {
    case SUM_INDEX:
        impl_.reset(new KeyedHashImplSum(name_, slice, length));
        break;
    case SHA1_INDEX:
        impl_.reset(new KeyedHashImplSHA1(name_, slice, length));
        break;
    case HMAC_SHA1_INDEX:
        impl_.reset(new KeyedHashImplHMAC(name_, tagSizes[HMAC_SHA1_INDEX], "SHA1", 20, slice,
                                          length));
        break;
    case HMAC_SHA256_INDEX:
        impl_.reset(new KeyedHashImplHMAC(name_, tagSizes[HMAC_SHA256_INDEX], "SHA256", 32, slice,
                                          length));
        break;
    default:
        fatal(name_, "Illegal hashing algorithm", __FILE__, __LINE__);
    }
}

// Defined here because deleting impl_ needs the complete KeyedHashImplA.
KeyedHash::~KeyedHash() = default;

size_t KeyedHash::size(CryptoContext::code_t code)
{
    // Gives the tag length from the code alone, without any key.
    uint32_t index = hashIndex(code);
    if (index >= HASH_COUNT)
        fatal(std::string(), "Illegal hashing algorithm", __FILE__, __LINE__);
    return tagSizes[index];
}

void KeyedHash::append(const uint8_t* data, size_t length) { impl_->append(data, length); }
void KeyedHash::complete(const char* label) { impl_->complete(label); }
size_t KeyedHash::size() const { return impl_->size(); }
const uint8_t* KeyedHash::string() const { return impl_->string(); }
bool KeyedHash::verify(const uint8_t* tag, size_t length) const
{
    return impl_->verify(tag, length);
}

} // namespace zarvo
