#include "base/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>

namespace zarvo {

namespace {

namespace fs = std::filesystem;

// The kernel gives up on a path after as many links.
constexpr int kMaxLinkHops = 40;

enum class Outcome { replaced, failed, notAllowed };

// The file that a chain of symbolic links ends at (it need not exist); empty
// for a loop or a link that cannot be read.
std::string followLinks(const std::string& path)
{
    fs::path current = path;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(current, error)))
            return current.string();
        const fs::path link = fs::read_symlink(current, error);
        if (error)
            return {};
        current = link.is_absolute() ? link : current.parent_path() / link;
    }
    return {};
}

int createTemporaryBeside(const std::string& target, mode_t mode, std::string& temporaryPath)
{
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporaryPath = target + ".tmp-" + std::to_string(::getpid()) + "-" +
                        std::to_string(counter.fetch_add(1));
        const int fd = ::open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

bool writeAll(int fd, const std::string& content)
{
    size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

bool deniedByPermissions() { return errno == EACCES || errno == EPERM; }

// The modes a caller asks for: one for the file whatever it had, or one for
// a file that does not exist yet.
struct WantedMode
{
    std::optional<mode_t> always;
    std::optional<mode_t> forNewFile;
};

// The mode asked for always, else the old file's, else the one asked for a
// new file, else none (the umask's stays).
std::optional<mode_t> modeFor(const struct stat* old, const WantedMode& wanted)
{
    if (wanted.always)
        return wanted.always;
    if (old)
        return old->st_mode & 07777;
    return wanted.forNewFile;
}

// Owner and group before mode: a change of owner may clear set-id bits.
bool takeOverProtection(int fd, const struct stat* old, std::optional<mode_t> mode)
{
    return (!old || ::fchown(fd, old->st_uid, old->st_gid) == 0) && (!mode || ::fchmod(fd, *mode) == 0);
}

// A new file beside `target` with the protection of the old one (if any),
// renamed over it once its content is written. The new file is private until
// it has the old protection (or the mode asked for), so the content is never
// readable by more users than before. Without either the umask applies, as
// for a file created by opening it for writing.
Outcome replaceByRename(const std::string& target, const struct stat* old, const std::string& content,
                        const WantedMode& wanted)
{
    std::string temporaryPath;
    const std::optional<mode_t> mode = modeFor(old, wanted);
    const int fd = createTemporaryBeside(target, mode ? 0600 : 0666, temporaryPath);
    if (fd < 0)
        return deniedByPermissions() ? Outcome::notAllowed : Outcome::failed;
    if (!takeOverProtection(fd, old, mode)) {
        const Outcome outcome = deniedByPermissions() ? Outcome::notAllowed : Outcome::failed;
        ::close(fd);
        ::unlink(temporaryPath.c_str());
        return outcome;
    }
    const bool written = writeAll(fd, content);
    int error = errno;
    const bool closed = ::close(fd) == 0;
    if (written && !closed)
        error = errno;
    if (written && closed && ::rename(temporaryPath.c_str(), target.c_str()) == 0)
        return Outcome::replaced;
    if (written && closed)
        error = errno;
    ::unlink(temporaryPath.c_str());
    errno = error;
    return Outcome::failed;
}

// Overwrites the open file from its start and cuts it to the new length; a
// failed write leaves it partly written. A mode asked for is set first, on
// a regular file only (a device keeps its own).
bool writeInPlace(int fd, const std::string& content, bool regular, std::optional<mode_t> wanted)
{
    return (!wanted || !regular || ::fchmod(fd, *wanted) == 0) && writeAll(fd, content) &&
           (!regular || ::ftruncate(fd, static_cast<off_t>(content.size())) == 0);
}

bool replaceFileWithMode(const std::string& path, const std::string& content, const WantedMode& wanted)
{
    const std::string target = followLinks(path);
    if (target.empty())
        return false;
    // Non-blocking, so that a FIFO without a reader fails instead of hanging.
    const int fd = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT && replaceByRename(target, nullptr, content, wanted) == Outcome::replaced;

    bool done = false;
    struct stat old;
    if (::fstat(fd, &old) == 0) {
        const bool regular = S_ISREG(old.st_mode);
        // A device or FIFO (a link to /dev/null, say) is written, never renamed over.
        const Outcome outcome = regular ? replaceByRename(target, &old, content, wanted) : Outcome::notAllowed;
        done = outcome == Outcome::replaced ||
               (outcome == Outcome::notAllowed && writeInPlace(fd, content, regular, wanted.always));
    }
    const bool closed = ::close(fd) == 0;
    return done && closed;
}

} // namespace

bool replaceFile(const std::string& path, const std::string& content)
{
    return replaceFileWithMode(path, content, {});
}

bool replaceFile(const std::string& path, const std::string& content, mode_t mode)
{
    return replaceFileWithMode(path, content, {mode, std::nullopt});
}

bool replaceFileCreatingWithMode(const std::string& path, const std::string& content, mode_t newFileMode)
{
    return replaceFileWithMode(path, content, {std::nullopt, newFileMode});
}

} // namespace zarvo
