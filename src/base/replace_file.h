// Replacing a file's content whole or not at all.
#pragma once

#include <sys/types.h>

#include <string>

namespace zarvo {

// Writes `content` under a temporary name beside the file and renames it over
// the file, so that readers and concurrent writers only ever see a whole file.
// The result is what opening the file for writing and truncating it would
// give, and no more:
// - a file the process cannot open for writing is left alone (false);
// - a symbolic link stays a link: the file it points to is replaced, in that
//   file's directory;
// - the new file gets the old one's mode, owner and group (it may hold
//   secrets); a missing file is created with the umask applied;
// - where the process may not give a new file that owner or group, or may not
//   create one beside the file, and for files that are not regular files, the
//   content is written in place instead.
// A short write (a full disk) or a failing close gives false, with errno
// telling why; the old file is then left as it was, except when it was being
// written in place.
bool replaceFile(const std::string& path, const std::string& content);

// The same, but the file ends up with `mode` in place of the old file's mode
// or the umask's, and never holds the content under a wider mode on the way
// (a private key written with 0600 is never readable by others, also when
// an earlier copy was).
bool replaceFile(const std::string& path, const std::string& content, mode_t mode);

// Owner read and write only: for a file that may come to hold a secret.
constexpr mode_t kPrivateFileMode = 0600;

// The same as the first form, but a missing file is created with
// `newFileMode` in place of the umask's: for files that may come to hold
// secrets. A file that exists keeps its mode (one its user shares on purpose
// stays shared).
bool replaceFileCreatingWithMode(const std::string& path, const std::string& content, mode_t newFileMode);

} // namespace zarvo
