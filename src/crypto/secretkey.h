// The key material of one handshake: an initial key, the data appended to it
// during the exchange, and the material expanded from both with prf+.
#pragma once

#include "crypto/prf.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zarvo {

class SecretKeyImpl;

class SecretKey
{
public:
    explicit SecretKey(Prf::prf_type_t type = Prf::HMAC_SHA1);
    // Key material given directly.
    SecretKey(const uint8_t* keyMaterial, size_t length, Prf::prf_type_t type = Prf::HMAC_SHA1);

    // Starts a new accumulation. With key bytes the initial key is the key
    // followed by the data; without, it is keyLength random bytes (64 when
    // keyLength is 0 or above 64) and the data is not used.
    void init(size_t keyLength, const uint8_t* key, size_t dataLength, const uint8_t* data);
    // The initial key; null and 0 before init.
    const uint8_t* initKey() const;
    size_t initSize() const;
    // Valid only after init.
    void append(size_t length, const uint8_t* bytes);
    // Key material = prf+(initial key, appended data, length). Valid only
    // after init. Empty when the expansion fails.
    void complete(size_t length);

    const std::vector<uint8_t>& keyMaterial() const { return keyMaterial_; }

private:
    std::shared_ptr<SecretKeyImpl> impl_;
    std::vector<uint8_t> keyMaterial_;
    Prf::prf_type_t type_;
};

} // namespace zarvo
