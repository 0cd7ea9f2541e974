#include "base/static_resources.h"

#include <filesystem>
#include <utility>

#include "base/environment.h"
#include "base/log.h"
#include "base/replace_file.h"

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace fs = std::filesystem;

namespace {

const char* const kBundlePath = "roots/cacert.pem";

// The files in installation order.
std::vector<std::pair<const char*, std::vector<std::string_view>>> allFiles()
{
    return {
        {"roots/ca.crt", {cacrt}},
        {"roots/ca-2016.crt", {ca2016crt}},
        {kBundlePath, cacertpem},
        {"users/guest.crt", {guestcrt}},
        {"users/guest.key", {guestkey}},
        {"users/guest-2016.crt", {guest2016crt}},
        {"users/guest-2016.key", {guest2016key}},
    };
}

// Owner-only modes for what the key files are written into and for the key
// files themselves.
constexpr mode_t kPrivateKeyMode = 0600;
const char* const kPrivateKeyExtension = ".key";

// The user data directory holds the user's own certificate store, whose keys
// no other user may read; a shared resource directory is for every user, and
// its files keep the modes they have or get.
bool isUserDataDir(const std::string& directory)
{
    std::string dataDir;
    std::error_code ec;
    return Environment::userDataDir(dataDir) && fs::equivalent(directory, dataDir, ec) && !ec;
}

bool createParent(const fs::path& target, bool privateStore)
{
    if (privateStore)
        return CommonEnvironment::ensurePrivateDirExists(target.parent_path().string());
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    return !ec;
}

bool writeContent(const fs::path& target, const std::string& content, bool privateStore)
{
    if (privateStore && target.extension() == kPrivateKeyExtension)
        return replaceFile(target.string(), content, kPrivateKeyMode);
    return replaceFile(target.string(), content);
}

} // namespace

bool StaticResources::installFiles(const std::string& directory)
{
    ZLOG_TRACE << "Installing resources to " << directory;
    for (const auto& [path, pieces] : allFiles()) {
        if (!installFile(directory, path, pieces))
            return false;
    }
    return true;
}

bool StaticResources::installFiles()
{
    std::string directory;
    return Environment::userDataDir(directory) && installFiles(directory);
}

bool StaticResources::installCurlCertificates(const std::string& directory)
{
    ZLOG_TRACE << "Installing curl certificates to " << directory;
    return installFile(directory, kBundlePath, cacertpem);
}

bool StaticResources::installCurlCertificates()
{
    std::string directory;
    return Environment::userDataDir(directory) && installCurlCertificates(directory);
}

bool StaticResources::installFile(const std::string& directory, const std::string& relativePath,
                                  const std::vector<std::string_view>& pieces)
{
    const fs::path target = fs::path(directory) / relativePath;
    const bool privateStore = isUserDataDir(directory);
    if (!createParent(target, privateStore)) {
        ZLOG_ERROR << "Error creating directory for static resource '" << relativePath << "' in "
                   << directory;
        return false;
    }

    std::string content;
    for (std::string_view piece : pieces)
        content.append(piece);
    content += '\n';
    if (!writeContent(target, content, privateStore)) {
        ZLOG_ERROR << "Error writing static resource '" << relativePath << "' to " << directory;
        return false;
    }
    ZLOG_INFO << "Successfully installed '" << relativePath << "' to " << directory;
    return true;
}

bool StaticResources::installFile(const std::string& directory, const std::string& relativePath,
                                  std::string_view text)
{
    return installFile(directory, relativePath, std::vector<std::string_view>{text});
}

} // namespace zarvo
