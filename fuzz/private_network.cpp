/*
 * Tries once per process to move into a new network namespace and bring up its loopback, and keeps
 * the reason for failure in a static, so that later calls repeat the first answer without trying
 * again.
 */
#include "private_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>

namespace zarvo_fuzz {

namespace {

// Empty when the process is in a network of its own with loopback up; else why not.
std::string enterPrivateNetwork()
{
    if (geteuid() != 0)
        return "needs root for a network namespace";
    if (unshare(CLONE_NEWNET) != 0)
        return "no network namespace can be made here";
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq loopback{};
    std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first so that IFF_UP is added to them instead of replacing them.
    // The chain stops at the first failure, so a bad socket never reaches ioctl.
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &loopback) == 0 &&
                    (loopback.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &loopback) == 0);
    if (fd >= 0)
        ::close(fd);
    return up ? "" : "the private network's loopback can't be brought up";
}

} // namespace

bool enterPrivateNetworkOnce(const char* target)
{
    static const std::string reason = enterPrivateNetwork();
    static const bool told = reason.empty() || (std::cerr << target << ": every input skipped: " << reason
                                                          << std::endl,
                                                true);
    (void)told;
    return reason.empty();
}

} // namespace zarvo_fuzz
