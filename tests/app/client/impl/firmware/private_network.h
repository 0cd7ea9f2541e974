// Moves the test program into a network namespace of its own, so that the
// fixed ports of the firmware update (69, 22022) are private to it and no
// datagram leaves the machine. Threads and programs started afterwards from
// the calling thread are in the namespace too.
#pragma once

#include "support/test_util.h"

#include <sched.h>
#include <unistd.h>

#include <string>

namespace zarvo {
namespace test {

// Empty when the program is in its own network with "lo" up and 127.0.0.2
// (without a second address servers can't resolve loopback names); else why not.
inline std::string enterPrivateNetwork()
{
    static const std::string reason = [] () -> std::string {
        if (geteuid() != 0)
            return "needs root for a network namespace and port 69";
        if (unshare(CLONE_NEWNET) != 0)
            return "no network namespace can be made here";
        if (runCommand("ip link set lo up && ip addr add 127.0.0.2/8 dev lo") != 0)
            return "the private network's loopback can't be set up";
        return "";
    }();
    return reason;
}

} // namespace test
} // namespace zarvo
