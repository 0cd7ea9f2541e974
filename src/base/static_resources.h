// Built-in static resources: the root certificates, the public CA bundle and
// the guest identities that the program carries and writes into a certificate
// store on request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zarvo {

// The built-in texts, generated from resources/builtin at build time. Each
// starts with a line feed and ends with the line feed after its last line.
extern const std::string_view cacrt;        // root of the platform's authority
extern const std::string_view ca2016crt;    // root of the second (2016) authority
extern const std::vector<std::string_view> cacertpem; // public CA bundle: header, then one piece per certificate
extern const std::string_view guestcrt;     // guest identity issued by cacrt
extern const std::string_view guestkey;     // its unencrypted PKCS#1 key
extern const std::string_view guest2016crt; // guest identity issued by ca2016crt
extern const std::string_view guest2016key; // its unencrypted PKCS#1 key

class StaticResources
{
public:
    // All seven files, in table order; stops at the first that fails. They
    // are written into a folder of their own in the directory first and
    // moved into place once all are written: a failed write (a full disk)
    // leaves the directory as it was.
    static bool installFiles(const std::string& directory);
    // The same into the user data directory.
    static bool installFiles();

    // The bytes the seven files take on a file system of that block size.
    static size_t spaceNeeded(size_t blockSize);

    // Only the public CA bundle ("roots/cacert.pem").
    static bool installCurlCertificates(const std::string& directory);
    static bool installCurlCertificates();

    // Writes the pieces back to back, then one line feed, to directory/relativePath.
    // The file is replaced whole or not at all.
    static bool installFile(const std::string& directory, const std::string& relativePath,
                            const std::vector<std::string_view>& pieces);
    static bool installFile(const std::string& directory, const std::string& relativePath,
                            std::string_view text);
};

} // namespace zarvo
