// Unpacks a zip archive into a directory, one extraction at a time in the
// whole process. Member names are hostile: nothing is ever written outside
// the target directory, and the archive's size is capped.
#pragma once

#include <cstdint>
#include <string>

namespace zarvo {

struct UnzipLimits
{
    // Far above any real bundle; a bigger archive is a zip bomb, not a driver.
    uint64_t maxTotalBytes = uint64_t(256) << 20;
    uint64_t maxMembers = 10000;
};

// True when every member was extracted; false at the first failure, with
// the files written before it left on disk. Never throws.
bool unzip(const std::string& zipFile, const std::string& targetDir,
           const UnzipLimits& limits = UnzipLimits());

} // namespace zarvo
