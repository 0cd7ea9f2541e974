// An advisory lock (flock) on a directory, held while the object lives:
// processes that take it on the same directory take turns. The lock is on
// the directory itself, so that taking it writes nothing, and it protects
// files in it that are replaced by a rename, which a lock on the file
// itself would not.
#pragma once

#include <chrono>
#include <string>

namespace zarvo {

class DirectoryLock
{
public:
    // Tries without blocking up to `tries` times, `pause` apart, so that a
    // process that holds the lock and hangs never hangs the caller.
    DirectoryLock(const std::string& directory, int tries, std::chrono::milliseconds pause);
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

    bool held() const { return held_; }
    // Why the lock is not held (an errno value; EWOULDBLOCK: another holds
    // it still); 0 when held.
    int error() const { return error_; }

private:
    int fd_ = -1;
    bool held_ = false;
    int error_ = 0;
};

} // namespace zarvo
