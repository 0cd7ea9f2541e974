// A throw-away certificate authority made with the openssl tool, and a
// server certificate for localhost and 127.0.0.1 signed by it: the TLS
// identity of the HTTPS servers that tests run.
#pragma once

#include <string>

namespace zarvo_test {

class TestCertificateAuthority
{
public:
    // Writes ca.pem, ca.key, server.pem, server.key and server.pin into `dir`; false
    // when the openssl tool failed.
    bool create(const std::string& dir);

    std::string caFile() const { return dir_ + "/ca.pem"; }
    std::string caKeyFile() const { return dir_ + "/ca.key"; }
    std::string serverCertFile() const { return dir_ + "/server.pem"; }
    std::string serverKeyFile() const { return dir_ + "/server.key"; }
    // The base64 of the SHA-256 of the server certificate's public key
    // (its SubjectPublicKeyInfo): the pin by which a browser may trust it.
    std::string serverKeyPin() const;

private:
    std::string dir_;
};

} // namespace zarvo_test
