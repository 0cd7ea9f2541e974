#include "base/replace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace zarvo {

namespace {

// A new file beside the target, created with the process's default
// permissions (the umask applies, as for a file written in place).
int createTemporaryBeside(const std::string& target, std::string& temporaryPath)
{
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporaryPath = target + ".tmp-" + std::to_string(::getpid()) + "-" +
                        std::to_string(counter.fetch_add(1));
        const int fd = ::open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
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

} // namespace

bool replaceFile(const std::string& path, const std::string& content)
{
    std::string temporaryPath;
    const int fd = createTemporaryBeside(path, temporaryPath);
    if (fd < 0)
        return false;
    const bool written = writeAll(fd, content);
    const bool closed = ::close(fd) == 0;
    if (written && closed && ::rename(temporaryPath.c_str(), path.c_str()) == 0)
        return true;
    ::unlink(temporaryPath.c_str());
    return false;
}

} // namespace zarvo
