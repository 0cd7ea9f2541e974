/*
 * Makes a self-signed certificate authority and a server certificate signed by it by running
 * openssl commands in one directory, and reads back the key pin stored there.
 */
#include "support/test_certificate_authority.h"

#include "support/test_util.h"

namespace zarvo_test {

// Later commands read files that earlier ones wrote, so the chain stops at the first non-zero
// status and gives false.
bool TestCertificateAuthority::create(const std::string& dir)
{
    dir_ = dir;
    // Each command string carries its own cd, so the directory must exist beforehand.
    const std::string in = "cd '" + dir_ + "' && ";
    return zarvo::runCommand(in + "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
                                  "-subj '/CN=Zarvo Test CA' -addext basicConstraints=critical,CA:TRUE "
                                  "-addext keyUsage=critical,keyCertSign >/dev/null 2>&1") == 0 &&
           zarvo::runCommand(in + "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
                                  "-subj /CN=localhost >/dev/null 2>&1") == 0 &&
           zarvo::runCommand(in + "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nextendedKeyUsage="
                                  "serverAuth\\n' > ext.cnf") == 0 &&
           zarvo::runCommand(in + "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                                  "-out server.pem -days 2 -extfile ext.cnf >/dev/null 2>&1") == 0 &&
           zarvo::runCommand(in + "openssl x509 -in server.pem -pubkey -noout | openssl pkey -pubin -outform der "
                                  "| openssl dgst -sha256 -binary | openssl base64 -A > server.pin") == 0;
}

// The file holds 44 characters for the 32 hash bytes and no line break, because base64 -A writes
// none.
std::string TestCertificateAuthority::serverKeyPin() const { return zarvo::readFile(dir_ + "/server.pin"); }

} // namespace zarvo_test
