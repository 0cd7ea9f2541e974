#include "util/file_utils.h"

#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "base/logstack.h"

#include <boost/assert.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace fs = std::filesystem;

namespace {

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

File openFile(const std::string& path, const char* mode)
{
    return File(std::fopen(path.c_str(), mode), &std::fclose);
}

// "txt" and ".txt" name the same extension; "*" and "" stay as they are.
std::string extensionOfPattern(const std::string& pattern)
{
    if (pattern == "*" || pattern.empty() || pattern[0] == '.')
        return pattern;
    return "." + pattern;
}

} // namespace

bool existsAsAnything(const std::string& path)
{
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

bool isDirectory(const std::string& path)
{
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool readFile(const std::string& path, std::string& content)
{
    std::error_code ec;
    // Opening a directory succeeds on Linux and only the reads fail, and a
    // FIFO would block: only regular files are read.
    if (!fs::is_regular_file(path, ec))
        return false;
    File file = openFile(path, "r");
    if (!file)
        return false;
    std::string data;
    char chunk[8192];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0)
        data.append(chunk, n);
    if (std::ferror(file.get()))
        return false;
    content.swap(data);
    return true;
}

bool listFilesInDir(std::set<std::string>& names, const std::string& dir, const std::string& pattern)
{
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        ZLOG_ERROR << dir << " is not a directory";
        return false;
    }
    const std::string extension = extensionOfPattern(pattern);
    try {
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (extension != "*" && entry.path().extension().string() != extension)
                continue;
            if (entry.is_regular_file())
                names.insert(entry.path().filename().string());
        }
    } catch (const fs::filesystem_error& e) {
        ZLOG_ERROR << "List files in " << dir << " failed: " << e.what();
        return false;
    } catch (...) {
        ZLOG_ERROR << "List files in " << dir << " failed";
        return false;
    }
    return true;
}

std::string testZarvoDataDirHome()
{
    std::string base;
    if (!Environment::accessInstance()->getResourceDir(base, "test-data")) {
        ZLOG_FATAL << "Could not get static resource dir";
        logStackAndExit(__FILE__, __LINE__);
    }
    return base + "/test-data";
}

namespace {

// Only the first failure of the process writes the crash log.
std::atomic<bool> crashLogWritten{false};

std::string assertionMessage(const char* expression, const char* function, const char* file, long line)
{
    std::ostringstream os;
    os << "Application thrd {" << reinterpret_cast<const void*>(pthread_self()) << "} aborted as assertion '"
       << expression << "' failed in " << file << ", line " << line << " (" << function << ")";
    return os.str();
}

void appendToCrashLog(const std::string& message)
{
    try {
        std::string dataDir;
        if (!Environment::userDataDir(dataDir))
            return;
        File log = openFile(dataDir + "/zarvo-crash-log.txt", "a");
        if (!log)
            return;
        const std::string stamp =
            boost::posix_time::to_iso_extended_string(boost::posix_time::microsec_clock::local_time());
        std::fprintf(log.get(), "%s: %s\n", stamp.c_str(), message.c_str());
    } catch (...) {
        // The crash log is best effort; the failure itself is reported below.
    }
}

// Running on past a failed invariant leads into undefined behaviour, so
// every failure ends the process or throws, also without a data directory
// and after the first one; only the crash-log line is written once.
[[noreturn]] void handleFailedAssertion(const char* expression, const char* function, const char* file,
                                        long line)
{
    const std::string message = assertionMessage(expression, function, file, line);
    if (!crashLogWritten.exchange(true))
        appendToCrashLog(message);

    static LogHandle ZARVO_LOG_HANDLE(__FILE__, __LINE__, Log::LOG); // shadows the file's DEFAULT handle
    if (Configuration::instance->exitOnBoostAssertFail(false)) {
        ZLOG_FATAL << message;
        logStackAndExit(__FILE__, __LINE__);
    }
    ZLOG_ERROR << message;
    throw AssertionFailedException("Boost assertion failure: " + message);
}

} // namespace

} // namespace zarvo

namespace boost {

void assertion_failed(char const* expr, char const* function, char const* file, long line)
{
    zarvo::handleFailedAssertion(expr, function, file, line);
}

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file, long line)
{
    assertion_failed(expr, function, file, line);
}

} // namespace boost
