// The data-phase protection of a connection once both ends share key
// material: encryption and integrity tags of every packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zarvo {

class SharedKeyCrypto
{
public:
    virtual ~SharedKeyCrypto() = default;
    // The protected form of the data; empty on failure.
    virtual std::shared_ptr<std::vector<uint8_t>> encrypt(const uint8_t* data, size_t length) = 0;
    // The plaintext of a protected form; empty on failure.
    virtual std::shared_ptr<std::vector<uint8_t>> decrypt(const uint8_t* data, size_t length) = 0;
    // The same into the caller's storage of capacity bytes, which must hold
    // sealedLength(length), or length for decryption: the bytes written, or
    // -1 on failure (also when they would not fit).
    virtual int32_t encryptInto(const uint8_t* data, size_t length, uint8_t* out, size_t capacity) = 0;
    virtual int32_t decryptInto(const uint8_t* data, size_t length, uint8_t* out, size_t capacity) = 0;
    // The most bytes encryptInto writes for length bytes.
    virtual size_t sealedLength(size_t length) const = 0;
    // Writes the tag over the last integritySize() bytes of the packet.
    virtual bool insertSharedIntegrity(uint8_t* packet, size_t length) = 0;
    // Checks the tag in the last integritySize() bytes of the packet.
    virtual bool verifySharedIntegrity(const uint8_t* packet, size_t length) = 0;
    virtual size_t integritySize() const = 0;
};

} // namespace zarvo
