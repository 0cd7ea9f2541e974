// What `stat` says of a file, to show that an operation left it exactly as it
// was: the same inode (not replaced), owner, group, mode, size and times
// (neither written nor changed).
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <tuple>

namespace zarvo {

struct FileState
{
    bool exists = false;
    ino_t inode = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    off_t size = 0;
    timespec modified = {};
    timespec changed = {};

    static FileState of(const std::string& path)
    {
        struct stat status = {};
        if (::lstat(path.c_str(), &status) != 0)
            return {};
        return {true, status.st_ino, status.st_mode, status.st_uid, status.st_gid, status.st_size,
                status.st_mtim, status.st_ctim};
    }

    // Permission bits only.
    mode_t permissions() const { return mode & 07777; }

    bool operator==(const FileState& other) const { return tied() == other.tied(); }
    bool operator!=(const FileState& other) const { return !(*this == other); }

private:
    std::tuple<bool, ino_t, mode_t, uid_t, gid_t, off_t, time_t, long, time_t, long> tied() const
    {
        return {exists, inode, mode, owner, group, size, modified.tv_sec, modified.tv_nsec, changed.tv_sec,
                changed.tv_nsec};
    }
};

// Permission bits as they are written, "0644", for readable test messages.
inline std::string octalMode(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", unsigned(mode & 07777));
    return text;
}

inline std::ostream& operator<<(std::ostream& out, const FileState& state)
{
    if (!state.exists)
        return out << "(missing)";
    return out << "inode " << state.inode << " mode " << std::oct << state.mode << std::dec << " owner "
               << state.owner << ":" << state.group << " size " << state.size << " modified "
               << state.modified.tv_sec << "." << state.modified.tv_nsec << " changed " << state.changed.tv_sec
               << "." << state.changed.tv_nsec;
}

} // namespace zarvo
