// The user "nobody", whom a test's child process becomes to see what an
// unprivileged process may do with files that root prepared for it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace zarvo {

struct UnprivilegedUser
{
    uid_t uid;
    gid_t gid;

    // Empty, with the reason in `whyNot`, when the process is not root or
    // the system has no such user.
    static std::optional<UnprivilegedUser> find(std::string& whyNot);

    // Drops the calling process to this user for good (supplementary groups,
    // group, then user); false when a step fails. Meant for a child process
    // (a death test), since there is no way back.
    bool become() const;
};

} // namespace zarvo
