/*
 * Opens and seals single RSA blocks through OpenSSL's EVP interface. Each operation loads its key
 * anew, from a DER certificate or a PEM file, and hands runBlock the padding and the matching pair
 * of init and run functions. A key that fails to load is a null Key, which runBlock turns into an
 * empty result.
 */
#include "support/relay_rsa.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>

namespace zarvo {

namespace {

typedef std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> Key;
typedef std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> KeyContext;

Key publicKeyOf(const RsaBytes& der)
{
    // d2i_X509 moves the pointer it is given, so it gets a copy.
    const unsigned char* cursor = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> certificate(d2i_X509(nullptr, &cursor, long(der.size())),
                                                            X509_free);
    // X509_get_pubkey returns a reference of its own, so the key outlives the certificate freed
    // here.
    return Key(certificate ? X509_get_pubkey(certificate.get()) : nullptr, EVP_PKEY_free);
}

Key privateKeyFrom(const std::string& path)
{
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "r"), std::fclose);
    return Key(file ? PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
}

template <typename Init, typename Run>
boost::optional<RsaBytes> runBlock(EVP_PKEY* key, int padding, const RsaBytes& in, Init init, Run run)
{
    if (!key)
        return boost::none;
    KeyContext context(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    // The padding can be set only after init has chosen the operation. EVP calls report failure as
    // zero or a negative number, hence the tests for <= 0.
    if (!context || init(context.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(context.get(), padding) <= 0)
        return boost::none;
    RsaBytes out(EVP_PKEY_get_size(key));
    size_t length = out.size();
    if (run(context.get(), out.data(), &length, in.data(), in.size()) <= 0)
        return boost::none;
    // The buffer starts at the key size, 128 bytes for RSA-1024, and shrinks to what was written,
    // such as 72 for an opened nonce.
    out.resize(length);
    return out;
}

} // namespace

boost::optional<RsaBytes> rsaOpenSignedBlock(const RsaBytes& certificateDer, const RsaBytes& block)
{
    Key key = publicKeyOf(certificateDer);
    return runBlock(key.get(), RSA_PKCS1_PADDING, block, EVP_PKEY_verify_recover_init, EVP_PKEY_verify_recover);
}

boost::optional<RsaBytes> rsaOpenSealedBlock(const std::string& keyPemPath, const RsaBytes& block)
{
    Key key = privateKeyFrom(keyPemPath);
    return runBlock(key.get(), RSA_PKCS1_OAEP_PADDING, block, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt);
}

boost::optional<RsaBytes> rsaSealBlock(const RsaBytes& certificateDer, const RsaBytes& plaintext)
{
    Key key = publicKeyOf(certificateDer);
    return runBlock(key.get(), RSA_PKCS1_OAEP_PADDING, plaintext, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt);
}

} // namespace zarvo
