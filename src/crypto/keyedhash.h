// The verification tag of handshake messages: a keyed digest over appended
// bytes and a completion label, cut to the tag size of its hash code.
#pragma once

#include "crypto/cryptocontext.h"
#include "crypto/secretkey.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zarvo {

class KeyedHashImplA;

class KeyedHash
{
public:
    // HMAC-SHA256, a hash code without a crypto-code name.
    static const CryptoContext::code_t HASH_HMAC_SHA256 = 0x0303;

    // Keyed with the slice [offset, offset + length) of the key material;
    // length 0 means to its end. A slice beyond the key material or an
    // unknown code ends the process.
    KeyedHash(const std::string& label, CryptoContext::code_t code, const SecretKey& key,
              size_t length, size_t offset);
    ~KeyedHash();
    KeyedHash(const KeyedHash&) = delete;
    KeyedHash& operator=(const KeyedHash&) = delete;

    // The tag size of a hash code: 4, 12, 12 or 16; any other code ends the process.
    static size_t size(CryptoContext::code_t code);

    void append(const uint8_t* data, size_t length);
    // Appends the label's bytes (a null label adds nothing) and finishes the tag.
    void complete(const char* label);
    // Valid after complete.
    size_t size() const;
    const uint8_t* string() const;
    // The tag's length and bytes match the computed tag.
    bool verify(const uint8_t* tag, size_t length) const;

private:
    std::string name_;
    std::unique_ptr<KeyedHashImplA> impl_;
};

} // namespace zarvo
