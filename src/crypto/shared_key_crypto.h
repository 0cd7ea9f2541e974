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
    // Writes the tag over the last integritySize() bytes of the packet.
    virtual bool insertSharedIntegrity(uint8_t* packet, size_t length) = 0;
    // Checks the tag in the last integritySize() bytes of the packet.
    virtual bool verifySharedIntegrity(const uint8_t* packet, size_t length) = 0;
    virtual size_t integritySize() const = 0;
};

} // namespace zarvo
