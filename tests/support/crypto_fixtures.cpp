/*
 * Fills a directory with certificates and keys by running the openssl tool through the shell; only
 * the expired certificate is signed in-process. The constructor works in order of dependence:
 * roots first, then what they issue, then other encodings of the user key, since later commands
 * read files that earlier ones wrote. A failing command throws out of the constructor, so a caller
 * of get() does not receive a half-made set, and the next call to get() tries again.
 */
#include "support/crypto_fixtures.h"

#include "crypto/openssl_adapter.h"
#include "support/configuration_test_dir.h"
#include "support/test_util.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <stdexcept>

namespace zarvo {

std::string toHex(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t byte : bytes) {
        // The high four bits come first: 0xa5 gives 'a' for 10, then '5'.
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

std::vector<uint8_t> fromHex(const std::string& hex)
{
    std::vector<uint8_t> bytes;
    // Takes whole pairs only, so "abc" gives the single byte 0xab and the odd last digit is
    // dropped. A pair that does not start with a number makes std::stoi throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

namespace {

void mustRun(const std::string& command)
{
    std::string output;
    // Standard error is folded into the output so that the exception carries the tool's own
    // message.
    if (runCommand(command + " 2>&1", &output) != 0)
        throw std::runtime_error("fixture command failed: " + command + "\n" + output);
}

// The command-line tool of OpenSSL 3.0 cannot date a certificate in the past,
// so the expired one is made here with the root's key.
void makeExpired(const std::string& rootCert, const std::string& rootKey,
                 const std::string& subjectKey, const std::string& out)
{
    // The certificate and key readers take the same four arguments, so one lambda serves both. The
    // caller owns the object returned and frees it at the end.
    auto readPem = [](const std::string& path, auto reader) {
        BioPtr bio(BIO_new_file(path.c_str(), "r"));
        return reader(bio.get(), nullptr, nullptr, nullptr);
    };
    X509* issuer = readPem(rootCert, PEM_read_bio_X509);
    EVP_PKEY* issuerKey = readPem(rootKey, PEM_read_bio_PrivateKey);
    EVP_PKEY* key = readPem(subjectKey, PEM_read_bio_PrivateKey);
    X509* certificate = X509_new();
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Expired"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "emailAddress", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("old@example.invalid"), -1,
                               -1, 0);
    X509_set_subject_name(certificate, name);
    // The issuer name has to equal the root's subject name, since a chain is built by matching the
    // two.
    X509_set_issuer_name(certificate, X509_get_subject_name(issuer));
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 99);
    // Valid for the year 2000 only, from 1 January 2000 to 1 January 2001 UTC, which is past on
    // any current clock.
    ASN1_TIME_set_string(X509_getm_notBefore(certificate), "20000101000000Z");
    ASN1_TIME_set_string(X509_getm_notAfter(certificate), "20010101000000Z");
    X509_set_pubkey(certificate, key);
    // Signing comes after all the setters because the signature covers the fields they fill in.
    // The root's key signs, while the certificate carries the subject's public key.
    X509_sign(certificate, issuerKey, EVP_sha256());
    BioPtr bio(BIO_new_file(out.c_str(), "w"));
    PEM_write_bio_X509(bio.get(), certificate);
    // The setters copied the names and took their own reference to the key, so the objects made
    // here are still this function's to free.
    X509_NAME_free(name);
    X509_free(certificate);
    X509_free(issuer);
    EVP_PKEY_free(issuerKey);
    EVP_PKEY_free(key);
}

} // namespace

const CryptoFixtures& CryptoFixtures::get()
{
    // A local static is built once, even when several threads make the first call together.
    static const CryptoFixtures fixtures;
    return fixtures;
}

CryptoFixtures::CryptoFixtures()
{
    // Lives for the whole test program; removed at exit.
    static ConfigurationTestDir directory;
    dir = directory.path();
    auto at = [this](const std::string& name) { return dir + "/" + name; };
    // Only an output password is needed: the commands that use it read the plain user key and
    // write an encrypted one.
    const std::string pass = std::string(" -passout pass:") + password();

    rootCert = at("root.crt");
    rootKey = at("root.key");
    // With -nodes the root key is stored unencrypted, so the signing steps below can read it
    // without a password prompt.
    mustRun("openssl req -x509 -newkey rsa:1024 -nodes -sha256 -days 3650 -subj '/CN=Zarvo Test Root'"
            " -keyout " + rootKey + " -out " + rootCert);
    otherRootCert = at("other_root.crt");
    otherRootKey = at("other_root.key");
    mustRun("openssl req -x509 -newkey rsa:1024 -nodes -sha256 -days 3650 -subj '/CN=Other Root'"
            " -keyout " + otherRootKey + " -out " + otherRootCert);

    // Makes a signing request, has the given CA sign it and returns the certificate's path. An
    // empty key makes a new one at name.key; otherwise the existing key file is reused. For "user"
    // this leaves user.key, user.csr and user.crt, so the path put in userKey has to follow the
    // same naming.
    auto issue = [&](const std::string& name, const std::string& subject, const std::string& key,
                     const std::string& extensions, const std::string& caCert,
                     const std::string& caKey) {
        const std::string csr = at(name + ".csr");
        const std::string keyArgs = key.empty() ? " -newkey rsa:1024 -nodes -keyout " + at(name + ".key")
                                                : " -key " + key;
        mustRun("openssl req -new -subj '" + subject + "'" + keyArgs + " -out " + csr);
        std::string ext;
        if (!extensions.empty()) {
            writeFile(at(name + ".ext"), extensions + "\n");
            ext = " -extfile " + at(name + ".ext");
        }
        // The random value lies between 10000 and 99999, and its decimal digits are read as hex
        // after the prefix: 12345 becomes serial 0x12345.
        mustRun("openssl x509 -req -sha256 -days 365 -set_serial 0x" + std::to_string(rand() % 90000 + 10000) +
                " -in " + csr + " -CA " + caCert + " -CAkey " + caKey + ext + " -out " + at(name + ".crt"));
        return at(name + ".crt");
    };
    userKey = at("user.key");
    userCert = issue("user", "/CN=User One/emailAddress=user@example.invalid", "", "", rootCert, rootKey);
    // This and the later certificates that pass userKey need user.key, which the "user" call above
    // has written. The subject's e-mail repeats the first SAN entry, so the certificate names two
    // distinct addresses, not three.
    sanUserCert = issue("san_user", "/CN=San User/emailAddress=a@example.invalid", userKey,
                        "subjectAltName=email:a@example.invalid,email:b@example.invalid", rootCert,
                        rootKey);
    oneSanUserCert = issue("one_san_user", "/CN=One San", userKey,
                           "subjectAltName=email:one@example.invalid", rootCert, rootKey);
    noEmailUserCert = issue("no_email_user", "/CN=Nobody", userKey, "", rootCert, rootKey);
    deviceKey = at("device.key");
    deviceCert = issue("device", "/CN=device.example.invalid", "", "", rootCert, rootKey);
    otherIssuedCert = issue("other_issued", "/CN=Other/emailAddress=other@example.invalid", userKey, "",
                            otherRootCert, otherRootKey);

    selfSignedCert = at("self.crt");
    selfSignedKey = at("self.key");
    mustRun("openssl req -x509 -newkey rsa:1024 -nodes -sha256 -days 365"
            " -subj '/CN=Self Signed/emailAddress=self@example.invalid' -keyout " + selfSignedKey +
            " -out " + selfSignedCert);
    noCnCert = at("no_cn.crt");
    // Reuses the key of the self-signed certificate, so it has to run after that one.
    mustRun("openssl req -x509 -key " + selfSignedKey + " -sha256 -days 365"
            " -subj '/emailAddress=nocn@example.invalid' -out " + noCnCert);

    expiredCert = at("expired.crt");
    makeExpired(rootCert, rootKey, userKey, expiredCert);

    traditionalKey = at("user_trad.key");
    // The traditional form marks its encryption in PEM header lines, whereas the PKCS#8 file below
    // wraps the key in an encrypted structure, so the two take different paths in a reader.
    mustRun("openssl rsa -traditional -des3 -in " + userKey + pass + " -out " + traditionalKey);
    pkcs8Key = at("user_p8.key");
    mustRun("openssl pkcs8 -topk8 -v2 des3 -in " + userKey + pass + " -out " + pkcs8Key);
    userKeyTraditionalPlain = at("user_trad_plain.key");
    mustRun("openssl rsa -traditional -in " + userKey + " -out " + userKeyTraditionalPlain);
    otherKey = at("other.key");
    mustRun("openssl genrsa -out " + otherKey + " 1024");
}

} // namespace zarvo
