#include "base/static_resources.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"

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

bool userDataDir(std::string& directory)
{
    return Environment::accessInstance()->getZarvoUserDataDir(
        directory, Configuration::instance->dataDir(false));
}

bool writeAll(int fd, const std::string& content)
{
    size_t written = 0;
    while (written < content.size()) {
        ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

// A temporary file beside the target, created with the process's default
// permissions (the umask applies, as for a file written in place).
int createTemporaryBeside(const fs::path& target, std::string& temporaryPath)
{
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporaryPath = target.string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                        std::to_string(counter.fetch_add(1));
        int fd = ::open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Writes the content under a temporary name and renames it over the target,
// so that readers and concurrent installers only ever see a whole file. A
// short write (disk full) or a failing close leaves the target untouched.
bool replaceFile(const fs::path& target, const std::string& content)
{
    std::string temporaryPath;
    int fd = createTemporaryBeside(target, temporaryPath);
    if (fd < 0)
        return false;
    bool written = writeAll(fd, content);
    bool closed = ::close(fd) == 0;
    if (written && closed && ::rename(temporaryPath.c_str(), target.c_str()) == 0)
        return true;
    ::unlink(temporaryPath.c_str());
    return false;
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
    return userDataDir(directory) && installFiles(directory);
}

bool StaticResources::installCurlCertificates(const std::string& directory)
{
    ZLOG_TRACE << "Installing curl certificates to " << directory;
    return installFile(directory, kBundlePath, cacertpem);
}

bool StaticResources::installCurlCertificates()
{
    std::string directory;
    return userDataDir(directory) && installCurlCertificates(directory);
}

bool StaticResources::installFile(const std::string& directory, const std::string& relativePath,
                                  const std::vector<std::string_view>& pieces)
{
    const fs::path target = fs::path(directory) / relativePath;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
        ZLOG_ERROR << "Error creating directory for static resource '" << relativePath << "' in "
                   << directory;
        return false;
    }

    std::string content;
    for (std::string_view piece : pieces)
        content.append(piece);
    content += '\n';
    if (!replaceFile(target, content)) {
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
