/*
 * Collects the inputs of a key derivation and expands them into key material. init sets the
 * initial key and empties the appended data, append adds to that data, and complete runs prf+ over
 * both. The accumulating state sits behind a shared pointer, so copies of a SecretKey share it
 * until one calls init again, while each copy has its own finished key material.
 */
#include "crypto/secretkey.h"

#include "base/log.h"
#include "crypto/random.h"

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {

// The handshake sends this many random bytes as its initial key.
const size_t maxRandomKeyLength = 64;

} // namespace

class SecretKeyImpl
{
public:
    SecretKeyImpl(std::vector<uint8_t> initialKey, Prf::prf_type_t type)
        : initialKey_(std::move(initialKey)), prf_(type)
    {
    }

    std::vector<uint8_t> initialKey_;
    std::vector<uint8_t> appended_;
    Prf prf_;
};

SecretKey::SecretKey(Prf::prf_type_t type) : type_(type) {}

SecretKey::SecretKey(const uint8_t* keyMaterial, size_t length, Prf::prf_type_t type)
    : keyMaterial_(keyMaterial, keyMaterial + length), type_(type)
{
}

void SecretKey::init(size_t keyLength, const uint8_t* key, size_t dataLength, const uint8_t* data)
{
    std::vector<uint8_t> initialKey;
    // Both a length and a pointer are needed to use the given key. A 16-byte key with 8 bytes of
    // data makes a 24-byte initial key.
    if (keyLength != 0 && key) {
        initialKey.assign(key, key + keyLength);
        if (dataLength != 0 && data)
            initialKey.insert(initialKey.end(), data, data + dataLength);
    } else {
        // A length of 32 is kept, while 0 or 100 becomes 64.
        size_t length = keyLength >= 1 && keyLength <= maxRandomKeyLength ? keyLength
                                                                            : maxRandomKeyLength;
        initialKey.resize(length);
        Random(true).random(initialKey.data(), static_cast<int>(length));
    }
    // A new object, so earlier appended data is gone; keyMaterial_ keeps its old value until
    // complete.
    impl_ = std::make_shared<SecretKeyImpl>(std::move(initialKey), type_);
}

const uint8_t* SecretKey::initKey() const
{
    return impl_ ? impl_->initialKey_.data() : nullptr;
}

size_t SecretKey::initSize() const
{
    return impl_ ? impl_->initialKey_.size() : 0;
}

void SecretKey::append(size_t length, const uint8_t* bytes)
{
    if (length != 0 && bytes)
        impl_->appended_.insert(impl_->appended_.end(), bytes, bytes + length);
}

void SecretKey::complete(size_t length)
{
    if (impl_->appended_.empty()) {
        ZLOG_WARN << "no data appended before completing";
    }
    // The inputs stay in place, so more data can be appended and complete called again.
    keyMaterial_ = impl_->prf_.prfplus(impl_->initialKey_, impl_->appended_, length);
}

} // namespace zarvo
