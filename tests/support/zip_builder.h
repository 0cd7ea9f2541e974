// Writes zip archives for tests, hostile ones included: members may carry a
// wrong CRC, and names may be patched afterwards (an embedded NUL).
#pragma once

#include <string>
#include <vector>

namespace zarvo_test {

struct ZipMember
{
    std::string name;    // ends in "/" for a directory member
    std::string content; // deflated
    bool wrongCrc = false; // stored raw with a CRC that does not match
};

// False when the archive could not be written.
bool writeZip(const std::string& path, const std::vector<ZipMember>& members);

// Replaces every occurrence of `from` in the file's bytes by `to` (same
// length), e.g. to put a NUL into a member name where both headers carry it.
bool patchFile(const std::string& path, const std::string& from, const std::string& to);

} // namespace zarvo_test
