/*
 * Finds the log file in use and reads its end. The path from currentPath can be handed to
 * readTail, which closes the descriptor it opened on success and failure alike.
 */
#include "app/client/impl/magic/commands/report_log_file.h"

#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <vector>

namespace zarvo {

std::string ReportLogFile::currentPath()
{
    std::vector<Log::LogAdapterId> adapters;
    Log::getAdapters(adapters);
    std::string path;
    // There is no break: among the names "a.log", "" and "b.log" the last non-empty one, "b.log",
    // wins.
    for (const Log::LogAdapterId& adapter : adapters)
        if (!adapter.persistentName.empty())
            path = adapter.persistentName;
    return path;
}

bool ReportLogFile::readTail(const std::string& path, size_t maxBytes, std::string& text)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status;
    // Checked on the open descriptor, since a directory can also be opened read-only.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return false;
    }
    const auto size = static_cast<size_t>(status.st_size);
    // The comparison keeps the unsigned subtraction from wrapping: 2500000 bytes with a limit of
    // 1000000 start at 1500000.
    const size_t start = size > maxBytes ? size - maxBytes : 0;
    std::string tail(size - start, '\0');
    size_t done = 0;
    while (done < tail.size()) {
        const ssize_t got = ::pread(fd, &tail[done], tail.size() - done, static_cast<off_t>(start + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break; // an error, or the file shrank under us
        done += static_cast<size_t>(got);
    }
    ::close(fd);
    if (done < tail.size())
        return false;
    // The caller's string changes only here, so a failed read leaves it as it was.
    text.swap(tail);
    return true;
}

} // namespace zarvo
