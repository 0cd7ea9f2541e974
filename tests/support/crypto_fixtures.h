// Certificates and keys made by the openssl command-line tool in a temporary
// directory, once per test program, and a runner for cross-checks with it.
#pragma once

#include <string>
#include <vector>

namespace zarvo {

// Runs a shell command; its exit status, with standard output in output.
int runCommand(const std::string& command, std::string* output = nullptr);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
std::string toHex(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> fromHex(const std::string& hex);

// A fresh temporary directory, removed with its content.
class CryptoTestDir
{
public:
    CryptoTestDir();
    ~CryptoTestDir();
    CryptoTestDir(const CryptoTestDir&) = delete;
    CryptoTestDir& operator=(const CryptoTestDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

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

} // namespace zarvo
