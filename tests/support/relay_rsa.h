// The RSA block operations of the relay handshake done with OpenSSL directly,
// not with the project's crypto code, so that tests and the test relay
// gateway check the wire format independently. Keys are RSA-1024 PEM files
// (CryptoFixtures); every operation returns nothing on failure.
#pragma once

#include <boost/optional.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace zarvo {

typedef std::vector<uint8_t> RsaBytes;

// Opens a 128-byte 0x0015 block (PKCS#1 v1.5 type 1) with the public key of a DER certificate.
boost::optional<RsaBytes> rsaOpenSignedBlock(const RsaBytes& certificateDer, const RsaBytes& block);
// Opens a 128-byte 0x0026 block (OAEP, SHA-1) with the private key in a PEM file.
boost::optional<RsaBytes> rsaOpenSealedBlock(const std::string& keyPemPath, const RsaBytes& block);
// Seals plaintext into one 0x0026 block for the public key of a DER certificate.
boost::optional<RsaBytes> rsaSealBlock(const RsaBytes& certificateDer, const RsaBytes& plaintext);

} // namespace zarvo
