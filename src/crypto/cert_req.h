// A certificate signing request for an e-mail id with a new RSA key pair.
#pragma once

#include "crypto/openssl_adapter.h"

#include <openssl/x509.h>

#include <string>

namespace zarvo {

class CertReq
{
public:
    // Generates the key and writes the PEM request into request; ok_ tells
    // whether everything succeeded.
    CertReq(const std::string& id, std::string& request);

    bool ok_;
    RsaKeyPtr key_;

private:
    bool makeReq(X509_REQ* request, EVP_PKEY* key, const std::string& id);
};

} // namespace zarvo
