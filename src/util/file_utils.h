// File helpers (whole-file reads, directory listings, the test-data
// directory) and the process's handler for failed Boost assertions, which
// writes the crash log into the user data directory.
#pragma once

#include <exception>
#include <set>
#include <string>
#include <utility>

namespace zarvo {

// Thrown by the assertion handler when exitOnBoostAssertFail is off.
class AssertionFailedException : public std::exception
{
public:
    explicit AssertionFailedException(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// Replaces `content` with every byte of the regular file at `path`; false,
// with `content` unchanged, for anything else (missing, directory, FIFO) and
// on a read error.
bool readFile(const std::string& path, std::string& content);

// True when `path` names anything at all (file, directory, FIFO, ...); false
// when it is missing or its status cannot be read. One stat call: request
// paths test files this way on every device request.
bool existsAsAnything(const std::string& path);
// True when `path` names a directory (links followed); false when it is
// anything else, missing, or its status cannot be read. One stat call.
bool isDirectory(const std::string& path);

// Adds to `names` the regular files of `dir` (not recursive) whose extension
// equals `pattern` ("txt" and ".txt" alike; "" selects files without one);
// "*" selects every regular file. False, after an error line, when `dir` is
// not a directory or cannot be listed.
bool listFilesInDir(std::set<std::string>& names, const std::string& dir, const std::string& pattern);

// The "test-data" directory among the packaged resources; ends the process
// when there is none.
std::string testZarvoDataDirHome();

} // namespace zarvo
