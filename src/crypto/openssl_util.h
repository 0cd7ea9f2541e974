// RSA key generation for new profiles and signing requests.
#pragma once

#include "crypto/openssl_adapter.h"

namespace zarvo {

// Profile keys are RSA-1024: the handshake works in 128-byte blocks.
const unsigned profileKeyBits = 1024;

class OpenSSLUtil
{
public:
    // A new RSA key of the given size with public exponent 65537, or none.
    static RsaKeyPtr generateRsaKey(unsigned bits);
    // The same as a generic key object ready for certificates and requests.
    static RsaKeyPtr generateRsaPkey(unsigned bits);
};

} // namespace zarvo
