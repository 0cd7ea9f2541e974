/*
 * Unpacks a zip archive into a directory through minizip, one archive at a time in the whole
 * process. The members are taken in archive order: each name is checked before a path is built
 * from it, and the bytes written are counted against a limit shared by the whole archive. The
 * first member that fails ends the run with false, and what was extracted before it stays on disk.
 * Errors go to the log, and standard exceptions are turned into false as well.
 */
#include "util/unzip/unzip.h"

#include "base/log.h"
#include "util/util.h"

#include <ioapi.h>
#include <unzip.h>

#include <boost/filesystem.hpp>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {

namespace fs = boost::filesystem;

// Constant-initialised, so it exists before any static initialiser could
// start an extraction.
std::mutex extractionMutex;

// minizip fills a too-small name buffer without a terminating NUL: it gets
// one byte less than the buffer, and the last byte is ours.
constexpr size_t nameBufferSize = 1026;
// With a buffer of 1026 bytes, minizip may fill 1025 and index 1025 holds the NUL. A name of 1025
// bytes therefore still fits, while one of 1026 is cut and later refused.
constexpr uLong maxNameLength = nameBufferSize - 1;
constexpr unsigned chunkSize = 16384;

std::string systemErrorText(int error)
{
    char buffer[1024];
    // The GNU strerror_r may return a text of its own and leave the buffer unused, so the returned
    // pointer is what counts.
    return strerror_r(error, buffer, sizeof buffer);
}

// Relative and without a ".." component, whichever separator the archive's
// author had in mind.
bool isSafeMemberName(const std::string& name)
{
    return !name.empty() && name[0] != '/' && name[0] != '\\' && !hasParentComponent(name);
}

// One run over one archive. It owns the minizip handle and keeps the caller's arguments as
// references, so it must not outlive the call that created it.
class Extraction
{
public:
    Extraction(const std::string& zipFile, const std::string& targetDir, const UnzipLimits& limits)
        : zipFile_(zipFile), targetDir_(targetDir), limits_(limits)
    {
    }
    ~Extraction()
    {
        if (zip_)
            unzClose(zip_);
    }
    Extraction(const Extraction&) = delete;
    Extraction& operator=(const Extraction&) = delete;

    // Checks that the file can be read, opens it, checks the member count and then extracts member
    // by member. An archive without members succeeds and creates nothing.
    bool run()
    {
        // minizip reports a failed open only as a null handle; this trial open yields the errno
        // that explains it in the log.
        if (!canOpenForReading())
            return false;
        // A null handle can also mean the archive without members, so the file is looked at before
        // this counts as a failure.
        if (!open())
            return isEmptyArchive();
        unz_global_info info;
        if (unzGetGlobalInfo(zip_, &info) != UNZ_OK) {
            ZLOG_ERROR << "Could not unpack zip file " << zipFile_ << ", invalid data";
            return false;
        }
        // Checked before the first member is extracted, so an archive with too many leaves nothing
        // behind.
        if (info.number_entry > limits_.maxMembers) {
            ZLOG_ERROR << "Could not unpack zip file " << zipFile_ << ": " << info.number_entry
                       << " members, at most " << limits_.maxMembers << " are allowed";
            return false;
        }
        for (uLong member = 0; member < info.number_entry; ++member) {
            if (!extractCurrent())
                return reportFailedMember();
            // The first member is current right after opening. With three members the step is made
            // after the first and second only, because stepping past the last returns an error.
            if (member + 1 < info.number_entry && unzGoToNextFile(zip_) != UNZ_OK) {
                ZLOG_ERROR << "Unzip failure: Could not proceed to next file";
                return false;
            }
        }
        return true;
    }

private:
    bool canOpenForReading() const
    {
        FILE* file = std::fopen(zipFile_.c_str(), "rb");
        if (!file) {
            // Saved at once, since building the log line could change errno.
            const int error = errno;
            ZLOG_ERROR << "Could not open zip file " << zipFile_ << ": " << systemErrorText(error);
            return false;
        }
        std::fclose(file);
        ZLOG_TRACE << "Successfully tested that zip could be opened: " << zipFile_;
        return true;
    }

    bool open()
    {
        zlib_filefunc_def functions;
        fill_fopen_filefunc(&functions);
        zip_ = unzOpen2(zipFile_.c_str(), &functions);
        return zip_ != nullptr;
    }

    // minizip takes an end record at offset 0 for a missing one, so it
    // refuses the one archive that has it there: the archive without members.
    bool isEmptyArchive() const
    {
        static const unsigned char emptyEndRecord[] = {'P', 'K', 5, 6, 0, 0, 0, 0, 0, 0, 0, 0};
        unsigned char start[sizeof emptyEndRecord] = {};
        FILE* file = std::fopen(zipFile_.c_str(), "rb");
        // A file shorter than the pattern fails the length test and is not taken for an empty
        // archive. Only these first bytes are compared.
        const bool empty = file && std::fread(start, 1, sizeof start, file) == sizeof start &&
                           std::memcmp(start, emptyEndRecord, sizeof start) == 0;
        if (file)
            std::fclose(file);
        if (!empty)
            ZLOG_ERROR << "Could not open zip file " << zipFile_;
        return empty;
    }

    // The current member's name, never read past the buffer; false when the
    // archive does not give it.
    bool currentName(std::string& name, unz_file_info& fileInfo)
    {
        char buffer[nameBufferSize];
        if (unzGetCurrentFileInfo(zip_, &fileInfo, buffer, maxNameLength, nullptr, 0, nullptr, 0) !=
            UNZ_OK)
            return false;
        // Needed when the name fills the whole length given to minizip; a shorter name already has
        // its own NUL.
        buffer[maxNameLength] = '\0';
        name = buffer;
        return true;
    }

    // Validates the member's name and then creates a directory or a file. The checks come before
    // the path is built, so a refused name never touches the disk.
    bool extractCurrent()
    {
        std::string name;
        unz_file_info fileInfo;
        if (!currentName(name, fileInfo)) {
            ZLOG_ERROR << "Could not access archive member info, is archive corrupt?";
            return false;
        }
        // A longer name was cut; a shorter string means an embedded NUL.
        if (fileInfo.size_filename > maxNameLength || name.size() != fileInfo.size_filename ||
            !isSafeMemberName(name)) {
            ZLOG_ERROR << "Refusing zip member '" << name << "' of " << zipFile_
                       << ": its name leads outside " << targetDir_ << " or is malformed";
            return false;
        }
        const fs::path output = fs::path(targetDir_) / name;
        // Zip archives mark a directory by a trailing slash. The name is not empty here, as
        // isSafeMemberName has refused that, so back() is valid.
        if (name.back() == '/')
            return extractDirectory(output);
        // The declared size spares making the file; the copy still counts
        // what really arrives, as a header may lie.
        if (fileInfo.uncompressed_size > limits_.maxTotalBytes - written_)
            return reportTooLarge();
        return extractFile(name, output);
    }

    bool extractDirectory(const fs::path& output)
    {
        boost::system::error_code error;
        // A directory that already exists is no error, so extracting over an earlier result works.
        fs::create_directories(output, error);
        if (error) {
            ZLOG_WARN << error.message();
            return false;
        }
        return true;
    }

    bool extractFile(const std::string& name, const fs::path& output)
    {
        // An archive need not list a directory before the files in it, or at all, so the parent is
        // created when needed.
        ensureParentExists(output);
        if (unzOpenCurrentFile(zip_) != UNZ_OK) {
            ZLOG_ERROR << "Could not open zip file member " << name;
            return false;
        }
        // An existing file of that name is emptied and overwritten.
        std::ofstream file(output.string(), std::ios::binary | std::ios::trunc);
        if (!file.is_open()) {
            const int error = errno;
            ZLOG_ERROR << "Failure when opening output file for zip member \"" << output.string()
                       << "\": " << error << " - " << systemErrorText(error);
            // The member was opened above and has to be closed on this path too.
            unzCloseCurrentFile(zip_);
            return false;
        }
        const bool copied = copyCurrent(name, output, file);
        // When finishFile has already closed the member, this second close merely returns an
        // error, which is ignored.
        if (!copied)
            unzCloseCurrentFile(zip_);
        return copied;
    }

    void ensureParentExists(const fs::path& output)
    {
        boost::system::error_code error;
        const fs::file_type type = fs::status(output.parent_path(), error).type();
        if (type != fs::file_not_found && type != fs::status_error)
            return;
        fs::create_directories(output.parent_path(), error);
        // Only a warning: if the directory is really missing, opening the output file fails next
        // and fails the member.
        if (error)
            ZLOG_WARN << error.message();
    }

    // Leaves the member open on failure, closes it on success.
    bool copyCurrent(const std::string& name, const fs::path& output, std::ofstream& file)
    {
        while (true) {
            // Gives the number of bytes unpacked, 0 at the member's end and a negative value on an
            // error.
            const int count = unzReadCurrentFile(zip_, buffer_.data(), chunkSize);
            if (count < 0) {
                ZLOG_ERROR << "An error occurred when reading file " << name << " from zip archive";
                return false;
            }
            if (count == 0)
                return finishFile(name, output, file);
            // The subtraction cannot wrap, because written_ grows only after this test and so
            // never exceeds the limit. With a limit of 100000 and 90000 written, 10000 remain: a
            // chunk of 16384 is refused before any of it is written.
            if (static_cast<uint64_t>(count) > limits_.maxTotalBytes - written_)
                return reportTooLarge();
            written_ += static_cast<uint64_t>(count);
            file.write(buffer_.data(), count);
            if (file.bad()) {
                ZLOG_ERROR << "Failure when extracting zip member \"" << output.string() << "\"";
                return false;
            }
        }
    }

    // A file that did not reach the disk whole, or whose bytes do not match
    // the archive's checksum, is a failed member, not an installed one.
    bool finishFile(const std::string& name, const fs::path& output, std::ofstream& file)
    {
        // Closing flushes what the stream still buffers, so a full disk may show only here. The
        // result is kept while the member is closed too.
        file.close();
        const bool written = !file.fail();
        // minizip compares the checksum when a fully read member is closed, so the return value
        // must not be ignored.
        if (unzCloseCurrentFile(zip_) != UNZ_OK) {
            ZLOG_ERROR << "Checksum mismatch in zip member " << name << " of " << zipFile_;
            return false;
        }
        if (!written) {
            ZLOG_ERROR << "Failure when extracting zip member \"" << output.string() << "\"";
            return false;
        }
        ZLOG_AT(LogMask::verb1) << "Extracted file " << output.string();
        return true;
    }

    bool reportTooLarge() const
    {
        ZLOG_ERROR << "Zip file " << zipFile_ << " unpacks to more than " << limits_.maxTotalBytes << " bytes";
        return false;
    }

    bool reportFailedMember()
    {
        // The archive still stands on the failed member, so its name can be read again for the
        // message.
        std::string name;
        unz_file_info fileInfo;
        if (!currentName(name, fileInfo))
            ZLOG_ERROR << "Unzip failure: Could not extract file name info when trying to create detailed error";
        else
            ZLOG_ERROR << "Unzip failure: Could not extract file '" << name << "'";
        return false;
    }

    const std::string& zipFile_;
    const std::string& targetDir_;
    const UnzipLimits& limits_;
    unzFile zip_ = nullptr;
    // Bytes unpacked from all members so far, not just the current one; the limit applies to the
    // sum.
    uint64_t written_ = 0;
    std::array<char, chunkSize> buffer_;
};

} // namespace

bool unzip(const std::string& zipFile, const std::string& targetDir, const UnzipLimits& limits)
{
    ZLOG_TRACE << "Trying to unpack " << zipFile << " into " << targetDir;
    // Held until the extraction object is gone, so the archive is closed before the next
    // extraction starts.
    std::lock_guard<std::mutex> lock(extractionMutex);
    ZLOG_AT(LogMask::verb1) << "..continuing";
    try {
        // The object is a temporary, so its destructor closes the archive on success, failure and
        // exception alike.
        return Extraction(zipFile, targetDir, limits).run();
    } catch (const std::exception& e) {
        ZLOG_ERROR << "Unzip of " << zipFile << " failed: " << e.what();
        return false;
    }
}

} // namespace zarvo
