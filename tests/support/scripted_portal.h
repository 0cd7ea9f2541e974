// The portal web service as a test plays it: a python3 HTTPS server on a
// loopback port with a throw-away CA. It records every request (path,
// Content-Type, user agent, exact body) and answers each path with the HTTP
// status and body the test scripted; a path without a script gets 404.
// For enrolments, "{CERT}" in a scripted body stands for the certificate
// that the test CA signs (SHA-256) from the form's "csr" field.
#pragma once

#include "support/configuration_test_dir.h"
#include "support/startup_external_peer.h"
#include "support/test_certificate_authority.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zarvo_test {

class ScriptedPortal
{
public:
    struct Request
    {
        std::string path;
        std::string contentType;
        std::string userAgent;
        std::string body;
    };

    // Port 0: a free loopback port. False when python3 or openssl is missing
    // or the server did not come up; startFailure() then says which. The
    // install script provides both: a test fails, never skips, without them.
    bool start(uint16_t port = 0);
    const std::string& startFailure() const { return startFailure_; }
    void stop() { server_.stop(); }

    // "127.0.0.1:<port>": a portal host, for the configured scheme to go in front.
    std::string host() const;
    uint16_t port() const { return port_; }
    // The pin of the key of the portal's server certificate.
    std::string keyPin() const { return ca_.serverKeyPin(); }
    // Makes clients that use dataDir's CA bundle trust the portal: writes
    // the test CA as "roots/cacert.pem" there.
    void trustIn(const std::string& dataDir) const;
    // Makes client peers of dataDir's store take the profiles that the
    // portal signs: the test CA as a root certificate there.
    void trustSignedProfilesIn(const std::string& dataDir) const;
    // For a test's start: dataDir becomes the user data directory, its
    // clients trust the portal, and earlier requests are forgotten.
    void beginTest(const std::string& dataDir);

    // Until scripted again, requests to `path` get this status and body.
    void script(const std::string& path, int httpStatus, const std::string& body);
    // Every request since the start or the last clear, in order.
    std::vector<Request> requests() const;
    void clearRequests();

private:
    void writeServer() const;

    zarvo::ConfigurationTestDir dir_;
    TestCertificateAuthority ca_;
    zarvo::ExternalPeer server_;
    uint16_t port_ = 0;
    std::string startFailure_;
    std::string scripts_; // the script file's lines, one per path
};

} // namespace zarvo_test
