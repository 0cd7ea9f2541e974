// The single-shot modes of the command-line client: NAT analysis, name
// resolution, certificate and profile operations, lists, the built-in
// resources, a plain HTTP GET, and the start-up and shutdown stress loops.
#pragma once

#include <string>

namespace zarvo {
namespace quennic {

// False when the last analysis found UDP blocked (no STUN server answered).
bool stunAnalysis(int iterations, int pauseMs);
[[noreturn]] void resolveDns(const std::string& host);
[[noreturn]] void showFingerprint(const std::string& name);
bool listPrefixes();
bool listCertificates();
bool listDevices();
bool createSelfSignedProfile(const std::string& name, const std::string& password);
bool resetPassword(const std::string& email);
bool installStaticResources(const std::string& directory);
// Mode 23: a GET printed; success for a status from 200 to 299.
bool httpMode(const std::string& url);
// The response's HTTP status, or -1 when there is none.
int executeHttpGet(const std::string& url, bool quiet);
int initStress();
[[noreturn]] void shutdownStress(int delayMs);

// "%02x:" for the first 15 bytes, "%02x" for the last.
std::string formatFingerprintPadded(const unsigned char* fingerprint);
// Lower-case hex without leading zeros, joined by ":".
std::string formatFingerprintShort(const unsigned char* fingerprint);

} // namespace quennic
} // namespace zarvo
