// The random secret of one session. Its text form, the session token, is
// what an application is given and what a device driver that requires it
// must send back; the key leaves the process in no other form.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace zarvo {

class SessionKey
{
public:
    static constexpr size_t size = 32;

    // Fresh bytes from the strong random source; a source that fails ends the
    // process rather than hand out a predictable key.
    SessionKey();
    // The first 32 bytes of the URL-safe base64 text; missing bytes are zero.
    explicit SessionKey(const std::string& token);
    // Wipes the key.
    ~SessionKey();
    SessionKey(const SessionKey& other) = default;
    SessionKey& operator=(const SessionKey& other) = default;

    // The token: URL-safe base64, 44 characters ending in "~".
    std::string getKey() const;

    // Both compare in constant time for a given length.
    bool operator==(const SessionKey& other) const;
    bool operator==(const std::string& token) const;

private:
    std::array<uint8_t, size> key_;
};

inline bool operator==(const std::string& token, const SessionKey& key) { return key == token; }

} // namespace zarvo
