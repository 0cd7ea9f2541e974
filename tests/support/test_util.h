// Files and shell commands for tests: whole-file reads and writes, and a
// runner for cross-checks with command-line tools.
#pragma once

#include <sys/types.h>

#include <string>

namespace zarvo {

// Runs a shell command; its exit status (-1 when it did not exit normally),
// with standard output in output.
int runCommand(const std::string& command, std::string* output = nullptr);

// The whole content; empty when the file can't be read.
std::string readFile(const std::string& path);
// Replaces the content, creating missing parent directories first.
void writeFile(const std::string& path, const std::string& content);
// writeFile, then the file's permission bits set to `mode`; false when they
// could not be.
bool writeFileWithMode(const std::string& path, const std::string& content, mode_t mode);

// The running program's own path, for a test that starts itself as a
// child; empty when it can't be read.
std::string selfPath();

} // namespace zarvo
