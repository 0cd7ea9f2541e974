/*
 * Lays a hosts file of the test's own over /etc/hosts, and keeps the reason when a step fails.
 */
#include "support/private_hosts.h"

#include "support/netns_guard.h"

#include <sched.h>
#include <sys/mount.h>

#include <fstream>

namespace zarvo {

std::string PrivateHosts::missing_ = "the private hosts file is not set up";

std::string PrivateHosts::mount()
{
    const std::string& netns = zarvo_test::loopbackOnlyNamespaceMissing();
    if (!netns.empty())
        return netns;
    // Without MS_PRIVATE on the whole tree, the bind mount below could spread back to the mount
    // namespace the process came from.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "cannot make a private mount namespace";
    dir_ = std::make_unique<ConfigurationTestDir>();
    std::ofstream(dir_->file("hosts")) << "127.0.0.1 localhost\n" << entries_;
    if (::mount(dir_->file("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        return "cannot bind-mount a private /etc/hosts";
    return {};
}

} // namespace zarvo
