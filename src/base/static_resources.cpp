/*
 * Writes the built-in certificates and keys into a store directory. The full set is written into a
 * staging folder first and then renamed into place file by file, while a single file goes straight
 * through replaceFile. Both ways work out once whether the directory is the user's own data
 * directory, and that flag selects private parent directories and owner-only keys. The overloads
 * without a directory look up the user data directory and return false when the lookup fails.
 */
#include "base/static_resources.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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
    // Compares file system objects, not spellings, so a symbolic link to the data directory counts
    // as it. An error makes the answer false.
    return Environment::userDataDir(dataDir) && fs::equivalent(directory, dataDir, ec) && !ec;
}

bool createParent(const fs::path& target, bool privateStore)
{
    if (privateStore)
        return CommonEnvironment::ensurePrivateDirExists(target.parent_path().string());
    // create_directories also returns false for a directory that exists, so success is read from
    // ec.
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    return !ec;
}

bool isPrivateKey(const fs::path& target, bool privateStore)
{
    return privateStore && target.extension() == kPrivateKeyExtension;
}

bool writeContent(const fs::path& target, const std::string& content, bool privateStore)
{
    if (isPrivateKey(target, privateStore))
        return replaceFile(target.string(), content, kPrivateKeyMode);
    return replaceFile(target.string(), content);
}

std::string contentOf(const std::vector<std::string_view>& pieces)
{
    std::string content;
    for (std::string_view piece : pieces)
        content.append(piece);
    // The pieces "ab" and "cd" become "abcd" and a line feed, 5 bytes.
    return content + '\n';
}

// The path and the system's text for the error a failed call left in errno.
std::string becauseOf(const fs::path& path)
{
    return " (" + path.string() + ": " + std::strerror(errno) + ")";
}

// A folder in the target directory that the files are written into before
// any of them is moved into place, so that a full disk leaves no part of an
// installation behind; it goes with whatever it still holds.
class StagingFolder
{
public:
    // The folder lies inside the target directory because rename cannot cross file systems.
    // mkdtemp fills in the X characters in place and gives the folder mode 0700, so other users
    // cannot reach a staged key. An empty path_ marks a failure.
    explicit StagingFolder(const std::string& directory) : path_((fs::path(directory) / ".install-XXXXXX").string())
    {
        std::error_code ec;
        fs::create_directories(directory, ec);
        if (!::mkdtemp(path_.data()))
            path_.clear();
    }
    ~StagingFolder()
    {
        // Runs on each way out of installFiles. After a full installation only emptied subfolders
        // are left to remove.
        std::error_code ec;
        if (!path_.empty())
            fs::remove_all(path_, ec);
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    bool made() const { return !path_.empty(); }
    fs::path file(const std::string& relativePath) const { return fs::path(path_) / relativePath; }

private:
    std::string path_;
};

bool stage(const StagingFolder& staging, const std::string& directory, const std::string& relativePath,
           const std::vector<std::string_view>& pieces, bool privateStore)
{
    const fs::path staged = staging.file(relativePath);
    std::error_code ec;
    fs::create_directories(staged.parent_path(), ec);
    if (!ec && writeContent(staged, contentOf(pieces), privateStore))
        return true;
    // becauseOf reads errno, so a failure reported through ec is copied there first.
    if (ec)
        errno = ec.value();
    ZLOG_ERROR << "Error writing static resource '" << relativePath << "' to " << directory
               << becauseOf(fs::path(directory) / relativePath);
    return false;
}

// The file that was there keeps its owner where the process may keep it and
// its mode, as replaceFile keeps them; a key of the private store stays the
// owner's alone.
void keepProtectionOf(const fs::path& target, const fs::path& staged, bool privateStore)
{
    struct stat old;
    if (::stat(target.c_str(), &old) != 0 || !S_ISREG(old.st_mode))
        return;
    // The owner is set before the mode: if the process may not give the file its old owner, the
    // old mode is not copied either, since its group bits would then apply to another group. A
    // chown can also clear set-id bits, which the later chmod restores.
    if (::chown(staged.c_str(), old.st_uid, old.st_gid) != 0)
        return;
    if (!isPrivateKey(target, privateStore))
        ::chmod(staged.c_str(), old.st_mode & 07777);
}

bool moveIntoPlace(const StagingFolder& staging, const std::string& directory, const std::string& relativePath,
                   bool privateStore)
{
    const fs::path target = fs::path(directory) / relativePath;
    // The subdirectories are made only now, so a failed staging leaves no empty ones behind.
    if (!createParent(target, privateStore)) {
        ZLOG_ERROR << "Error creating directory for static resource '" << relativePath << "' in "
                   << directory;
        return false;
    }
    const fs::path staged = staging.file(relativePath);
    // Done before the rename, so the target name never shows the new content with a mode still to
    // be changed.
    keepProtectionOf(target, staged, privateStore);
    if (::rename(staged.c_str(), target.c_str()) != 0) {
        ZLOG_ERROR << "Error writing static resource '" << relativePath << "' to " << directory
                   << becauseOf(target);
        return false;
    }
    ZLOG_INFO << "Successfully installed '" << relativePath << "' to " << directory;
    return true;
}

// Integer division after adding blockSize - 1: for blocks of 4096, 4097 bytes give 8192 and 4096
// stay 4096. blockSize must not be 0.
size_t roundedUp(size_t bytes, size_t blockSize) { return (bytes + blockSize - 1) / blockSize * blockSize; }

} // namespace

bool StaticResources::installFiles(const std::string& directory)
{
    ZLOG_TRACE << "Installing resources to " << directory;
    const bool privateStore = isUserDataDir(directory);
    const StagingFolder staging(directory);
    if (!staging.made()) {
        ZLOG_ERROR << "Error creating directory for static resource '" << allFiles().front().first << "' in "
                   << directory << becauseOf(directory);
        return false;
    }
    // Nothing is moved until every file is staged; a write that fails here returns with the
    // installed files untouched.
    for (const auto& [path, pieces] : allFiles()) {
        if (!stage(staging, directory, path, pieces, privateStore))
            return false;
    }
    // Files go into place one at a time, so a failed move leaves those before it installed.
    for (const auto& [path, pieces] : allFiles()) {
        if (!moveIntoPlace(staging, directory, path, privateStore))
            return false;
    }
    return true;
}

size_t StaticResources::spaceNeeded(size_t blockSize)
{
    size_t bytes = 0;
    // Each file is rounded up by itself, since it is counted in whole blocks. A block size of 0
    // counts as 1, which gives the plain sum and avoids a division by zero.
    for (const auto& [path, pieces] : allFiles())
        bytes += roundedUp(contentOf(pieces).size(), blockSize == 0 ? 1 : blockSize);
    return bytes;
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

    if (!writeContent(target, contentOf(pieces), privateStore)) {
        ZLOG_ERROR << "Error writing static resource '" << relativePath << "' to " << directory
                   << becauseOf(target);
        return false;
    }
    ZLOG_INFO << "Successfully installed '" << relativePath << "' to " << directory;
    return true;
}

bool StaticResources::installFile(const std::string& directory, const std::string& relativePath,
                                  std::string_view text)
{
    // Goes through the vector overload, so a single text gets the same closing line feed.
    return installFile(directory, relativePath, std::vector<std::string_view>{text});
}

} // namespace zarvo
