// Certificates and keys made by the openssl command-line tool in a temporary
// directory, once per test program, and hex conversions for cross-checks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zarvo {

std::string toHex(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> fromHex(const std::string& hex);

// Made on first use, for the whole test program. The password of every
// encrypted key is password().
class CryptoFixtures
{
public:
    static const CryptoFixtures& get();
    static const char* password() { return "secret"; }

    std::string dir;
    std::string rootCert, rootKey;                 // CN=Zarvo Test Root, self-signed CA
    std::string otherRootCert, otherRootKey;       // an unrelated root
    std::string userCert, userKey;                 // issued: CN=User One, emailAddress=user@example.invalid
    std::string sanUserCert;                       // issued: two distinct SAN e-mails
    std::string oneSanUserCert;                    // issued: no subject e-mail, one SAN e-mail
    std::string noEmailUserCert;                   // issued: CN only
    std::string deviceCert, deviceKey;             // issued: CN=device.example.invalid
    std::string selfSignedCert, selfSignedKey;     // CN=Self Signed, emailAddress=self@example.invalid
    std::string noCnCert;                          // self-signed, emailAddress only
    std::string expiredCert;                       // issued by the root, validity in the past
    std::string otherIssuedCert;                   // issued by the other root
    std::string traditionalKey;                    // userKey, traditional form, DES3 encrypted
    std::string pkcs8Key;                          // userKey, PKCS#8 v2 DES3 encrypted
    std::string otherKey;                          // an unrelated unencrypted key
    std::string userKeyTraditionalPlain;           // userKey, traditional form, unencrypted

private:
    CryptoFixtures();
};

// The program's fixtures, as the tests that use them call them.
inline const CryptoFixtures& fx() { return CryptoFixtures::get(); }

} // namespace zarvo
