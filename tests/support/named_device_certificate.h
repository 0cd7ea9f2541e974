// Device certificates made for a test with the openssl tool: RSA-1024 (the
// handshake works in 128-byte blocks), with the given name as their id,
// issued by the test root or, when not trusted, by an unrelated root.
#pragma once

#include "crypto/certificate.h"
#include "support/configuration_test_dir.h"

#include <memory>
#include <string>

namespace zarvo {

struct NamedDeviceCertificate
{
    // With its private key; empty when the openssl tool failed.
    std::shared_ptr<Certificate> certificate;
    std::string keyPath;
};

NamedDeviceCertificate namedDeviceCertificate(const ConfigurationTestDir& dir, const std::string& name,
                                              bool trusted = true);

} // namespace zarvo
