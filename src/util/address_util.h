// Address utilities: the IPv4 addresses of the host's network interfaces and
// the address of a STUN server given as text.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <set>
#include <string>

namespace zarvo {

// Adds the dotted-decimal text of every IPv4 interface address (loopback and
// interfaces that are down included) to the set, which is not cleared first.
// False when the interface list cannot be read or an address not converted;
// addresses added before such a failure stay in the set.
bool getActiveInterfaces(std::set<std::string>& addresses);

// An IPv4 literal, or an IPv6 literal in brackets, optionally followed by ":"
// and a port (3478 when absent). No name is resolved: anything else gives
// 0.0.0.0:0 and an error line.
boost::asio::ip::udp::endpoint stunServer(const std::string& text);

} // namespace zarvo
