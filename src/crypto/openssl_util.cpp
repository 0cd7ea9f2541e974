/*
 * Creates RSA keys through ossl::generateRsa and logs the outcome, returning an empty pointer on
 * failure.
 */
#include "crypto/openssl_util.h"

#include "base/log.h"

#include <openssl/rand.h>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

RsaKeyPtr OpenSSLUtil::generateRsaKey(unsigned bits)
{
    // Stops early with its own log line when the generator reports that it is not seeded.
    if (RAND_status() != 1) {
        ZLOG_ERROR << "Can't seed random";
        return RsaKeyPtr();
    }
    RsaKeyPtr key = ossl::generateRsa(bits);
    if (!key) {
        ZLOG_ERROR << "Can't create RSA";
    }
    return key;
}

RsaKeyPtr OpenSSLUtil::generateRsaPkey(unsigned bits)
{
    RsaKeyPtr key = generateRsaKey(bits);
    if (key) {
        ZLOG_DEBUG << "Created new RSA key";
    }
    return key;
}

} // namespace zarvo
