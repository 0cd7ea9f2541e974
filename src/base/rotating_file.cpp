/*
 * Appends through one std::ofstream and shifts the file along numbered names when its write
 * position passes the limit. getOfStream drives this: it checks the position, closes and renames
 * if needed, then reopens the path. The limit is checked only when the stream is fetched, so a
 * file can outgrow it by whatever is written in between.
 */
#include "base/rotating_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "base/replace_file.h"

ZARVO_LOG_MODULE(LOG);

namespace zarvo {

namespace fs = std::filesystem;

namespace {

// A log holds what the process did, names and addresses among it: a file
// that the log creates is its owner's only. Anything already at the path is
// left alone, so an existing log keeps its mode.
void createPrivateWhenMissing(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
    if (fd >= 0)
        ::close(fd);
}

} // namespace

RotatingFile::RotatingFile(std::string path, int64_t sizeLimit, int64_t fileCount)
    : path_(std::move(path)), sizeLimit_(sizeLimit), fileCount_(std::max<int64_t>(fileCount, 2))
{
    if (fileCount_ > maxFileCount) {
        ZLOG_WARN << "Log file count " << fileCount_ << " bounded to " << maxFileCount;
        fileCount_ = maxFileCount;
    }
}

RotatingFile::~RotatingFile() = default;

std::streamoff RotatingFile::position()
{
    // -1 is below a limit of zero or more, so a closed stream asks for no rotation.
    if (!stream_.is_open() || stream_.fail())
        return -1;
    return stream_.tellp();
}

std::ofstream& RotatingFile::getOfStream()
{
    if (shouldRotate())
        rotate();
    if (!stream_.is_open())
        open();
    return stream_;
}

bool RotatingFile::shouldRotate() { return position() > sizeLimit_; }

bool RotatingFile::rotate()
{
    stream_.flush();
    stream_.close();
    // Runs from the oldest name down so that no rename hits a file not yet moved. With fileCount_
    // 3, c = 3 moves path.1 onto path.2, whose old content is lost, and c = 2 moves path to
    // path.1.
    for (int64_t c = fileCount_; c >= 2; --c) {
        std::error_code ec;
        if (fs::exists(filePath(c - 2), ec))
            fs::rename(filePath(c - 2), filePath(c - 1), ec);
    }
    return true;
}

void RotatingFile::open()
{
    if (stream_.is_open()) {
        stream_.setstate(std::ios::failbit);
        return;
    }
    stream_.clear();
    // Comes before the stream opens, because std::ofstream cannot set a mode and would create the
    // file with the umask's.
    createPrivateWhenMissing(path_);
    stream_.open(path_, std::ios::out | std::ios::app);
    if (stream_.is_open())
        stream_.clear();
    else
        stream_.setstate(std::ios::failbit);
}

std::string RotatingFile::filePath(int64_t i) const
{
    return i == 0 ? path_ : path_ + "." + std::to_string(i);
}

void RotatingFile::removeFileRotations()
{
    // Closed first, or later writes would go to a file that has lost its name.
    stream_.close();
    for (int64_t i = 0; i < fileCount_; ++i) {
        std::error_code ec;
        fs::remove(filePath(i), ec);
    }
}

int64_t RotatingFile::countFiles() const
{
    int64_t count = 0;
    for (int64_t i = 0; i < fileCount_; ++i) {
        std::error_code ec;
        if (fs::exists(filePath(i), ec))
            ++count;
    }
    return count;
}

} // namespace zarvo
