/*
 * Looks up the uid and gid of nobody as root and switches the process to them.
 */
#include "support/unprivileged_user.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace zarvo {

std::optional<UnprivilegedUser> UnprivilegedUser::find(std::string& whyNot)
{
    if (::geteuid() != 0) {
        whyNot = "needs root to act as the user nobody";
        return std::nullopt;
    }
    const passwd* entry = ::getpwnam("nobody");
    if (!entry) {
        whyNot = "the system has no user nobody";
        return std::nullopt;
    }
    return UnprivilegedUser{entry->pw_uid, entry->pw_gid};
}

bool UnprivilegedUser::become() const
{
    // The user goes last: once root is given up, the process may no longer change its groups.
    return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0 && ::geteuid() == uid;
}

} // namespace zarvo
