// Certificates for the fuzz targets that need a key pair: made once per
// process with a fresh RSA-1024 key, self-signed, so that no key file is
// committed and nothing is read from disk.
#pragma once

#include "crypto/certificate.h"

#include <memory>
#include <string>

namespace zarvo_fuzz {

struct Identity
{
    std::shared_ptr<zarvo::Certificate> withKey;
    std::shared_ptr<zarvo::Certificate> publicOnly;
};

// A new identity whose subject is the common name and the e-mail address.
Identity makeIdentity(const std::string& commonName, const std::string& email);

} // namespace zarvo_fuzz
