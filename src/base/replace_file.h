// Replacing a file's content whole or not at all.
#pragma once

#include <string>

namespace zarvo {

// Writes `content` under a temporary name beside `path` and renames it over
// `path`, so that readers and concurrent writers only ever see a whole file.
// A short write (a full disk) or a failing close leaves the old file as it
// was and gives false.
bool replaceFile(const std::string& path, const std::string& content);

} // namespace zarvo
