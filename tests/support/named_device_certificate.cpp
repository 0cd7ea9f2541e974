/*
 * Runs openssl twice, first for a key and signing request, then to sign that request with the
 * chosen root, and loads the result.
 */
#include "support/named_device_certificate.h"

#include "support/crypto_fixtures.h"
#include "support/test_util.h"

#include <functional>

namespace zarvo {

NamedDeviceCertificate namedDeviceCertificate(const ConfigurationTestDir& dir, const std::string& name, bool trusted)
{
    const CryptoFixtures& fx = CryptoFixtures::get();
    // The suffix gives trusted and untrusted certificates of one name separate files, and hashing
    // keeps the name's own characters out of the path.
    const std::string base = dir.file(std::to_string(std::hash<std::string>()(name + (trusted ? "+" : "-"))));
    const std::string key = base + ".key";
    const std::string csr = base + ".csr";
    const std::string cert = base + ".crt";
    const std::string& caCert = trusted ? fx.rootCert : fx.otherRootCert;
    const std::string& caKey = trusted ? fx.rootKey : fx.otherRootKey;
    // The name sits inside single quotes in a shell command, so it must not contain one.
    if (runCommand("openssl req -new -newkey rsa:1024 -nodes -subj '/CN=" + name + "' -keyout " + key + " -out " +
                   csr + " 2>/dev/null") != 0 ||
        runCommand("openssl x509 -req -sha256 -days 365 -set_serial 0x4711 -in " + csr + " -CA " + caCert +
                   " -CAkey " + caKey + " -out " + cert + " 2>/dev/null") != 0)
        return {};
    return {Certificate::createFromFileWithKey(cert, key, "", true), key};
}

} // namespace zarvo
