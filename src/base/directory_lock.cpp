/*
 * Opens a directory and tries for an exclusive flock until it is held, an error rules out another
 * try or the tries run out, leaving the outcome in held_ and error_.
 */
#include "base/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace zarvo {

DirectoryLock::DirectoryLock(const std::string& directory, int tries, std::chrono::milliseconds pause)
    : fd_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
    if (fd_ < 0) {
        error_ = errno;
        return;
    }
    for (int attempt = 0; attempt < tries; ++attempt) {
        // With 3 tries the caller sleeps at most twice.
        if (attempt > 0)
            std::this_thread::sleep_for(pause);
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            held_ = true;
            error_ = 0;
            return;
        }
        error_ = errno;
        if (error_ != EWOULDBLOCK && error_ != EINTR)
            return;
    }
}

DirectoryLock::~DirectoryLock()
{
    // Closing the last descriptor of the open directory releases the lock.
    if (fd_ >= 0)
        ::close(fd_);
}

} // namespace zarvo
