/*
 * Holds a session's key bytes, converts them to and from token text, and uses OpenSSL to compare
 * and wipe them.
 */
#include "app/client/impl/session/session_key.h"

#include "crypto/random.h"
#include "util/base64.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace zarvo {

SessionKey::SessionKey() { randomBytes(key_.data(), key_.size()); }

SessionKey::SessionKey(const std::string& token)
{
    key_.fill(0);
    const std::string decoded = base64_urlsafe_decode(token);
    std::copy_n(decoded.begin(), std::min(decoded.size(), key_.size()), key_.begin());
}

SessionKey::~SessionKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::string SessionKey::getKey() const { return base64_urlsafe_encode(key_.data(), key_.size()); }

bool SessionKey::operator==(const SessionKey& other) const
{
    return CRYPTO_memcmp(key_.data(), other.key_.data(), key_.size()) == 0;
}

bool SessionKey::operator==(const std::string& token) const
{
    const std::string own = getKey();
    // The length test must come first: CRYPTO_memcmp reads own.size() bytes from both sides and
    // would run past the end of a shorter token.
    return own.size() == token.size() && CRYPTO_memcmp(own.data(), token.data(), own.size()) == 0;
}

} // namespace zarvo
