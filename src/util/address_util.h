// Address utilities: the IPv4 addresses of the host's network interfaces.
#pragma once

#include <set>
#include <string>

namespace zarvo {

// Adds the dotted-decimal text of every IPv4 interface address (loopback and
// interfaces that are down included) to the set, which is not cleared first.
// False when the interface list cannot be read or an address not converted;
// addresses added before such a failure stay in the set.
bool getActiveInterfaces(std::set<std::string>& addresses);

} // namespace zarvo
