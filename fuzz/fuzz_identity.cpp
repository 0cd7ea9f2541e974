/*
 * Makes a fresh RSA key, wraps it in a self-signed certificate and hands that out twice, with and
 * without the private key. makeIdentity generates the key, selfSigned fills and signs the
 * certificate, and a duplicate is taken before the original and the key move into withKey. A
 * failed key generation or signing step aborts the process.
 */
#include "fuzz_identity.h"

#include "crypto/openssl_adapter.h"

#include <openssl/x509.h>

#include <cstdlib>

namespace zarvo_fuzz {

namespace {

constexpr unsigned keyBits = 1024;
constexpr long secondsPerYear = 365L * 24 * 3600;

void addEntry(X509_NAME* name, const char* field, const std::string& value)
{
    // Length -1 makes OpenSSL measure the value up to its first NUL; location -1 with set 0
    // appends the entry as a new name component.
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                               -1, -1, 0);
}

zarvo::X509Ptr selfSigned(EVP_PKEY* key, const std::string& commonName, const std::string& email)
{
    zarvo::X509Ptr certificate(X509_new());
    X509_NAME* name = X509_get_subject_name(certificate.get());
    addEntry(name, "CN", commonName);
    addEntry(name, "emailAddress", email);
    // Signing comes last because the signature covers the fields set before it; X509_sign returns
    // the signature's length, hence the test for > 0.
    const bool made = X509_set_issuer_name(certificate.get(), name) == 1 &&
                      ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1) == 1 &&
                      X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -secondsPerYear) &&
                      X509_gmtime_adj(X509_getm_notAfter(certificate.get()), secondsPerYear) &&
                      X509_set_pubkey(certificate.get(), key) == 1 &&
                      X509_sign(certificate.get(), key, EVP_sha256()) > 0;
    if (!made)
        std::abort();
    return certificate;
}

} // namespace

Identity makeIdentity(const std::string& commonName, const std::string& email)
{
    zarvo::RsaKeyPtr key = zarvo::ossl::generateRsa(keyBits);
    if (!key)
        std::abort();
    zarvo::X509Ptr certificate = selfSigned(key.get(), commonName, email);
    zarvo::X509Ptr copy(X509_dup(certificate.get()));
    Identity identity;
    identity.publicOnly =
        std::make_shared<zarvo::Certificate>(std::move(copy), zarvo::RsaKeyPtr(), zarvo::Certificate::CERT_X509);
    identity.withKey = std::make_shared<zarvo::Certificate>(std::move(certificate), std::move(key),
                                                            zarvo::Certificate::CERT_X509);
    return identity;
}

} // namespace zarvo_fuzz
