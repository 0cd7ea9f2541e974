/*
 * Works out from the effective user and the interface list whether the process may run its network
 * tests, and keeps that one answer for later calls.
 */
#include "support/netns_guard.h"

#include <net/if.h>
#include <unistd.h>

namespace zarvo_test {

namespace {

std::string checkNamespace()
{
    if (::geteuid() != 0)
        return "needs root for its private network namespace";
    struct if_nameindex* interfaces = ::if_nameindex();
    if (!interfaces)
        return "cannot list the network interfaces";
    std::string others;
    // if_nameindex() ends its array with an entry whose index is 0, so the loop needs no count.
    for (struct if_nameindex* each = interfaces; each->if_index != 0; ++each)
        if (std::string(each->if_name) != "lo")
            others += std::string(" ") + each->if_name;
    ::if_freenameindex(interfaces);
    if (!others.empty())
        return "runs only in a namespace with lo alone (found" + others + "); see netns_run.sh";
    return {};
}

} // namespace

const std::string& loopbackOnlyNamespaceMissing()
{
    static const std::string reason = checkNamespace();
    return reason;
}

} // namespace zarvo_test
