// Tunnel strings of the form localport:remoteHost:remotePort[:deviceHost]
// and the printed names of the tunnel states.
#pragma once

#include <string>

namespace zarvo {
namespace quennic {

// Fields the string does not have keep the outputs' values; fields after the
// fourth are ignored. False when a port field is not a decimal int.
bool parseTunnelString(const std::string& text, int& localPort, std::string& remoteHost, int& remotePort,
                       std::string& deviceHost);

// "CLOSED" for -1 up to "REMOTE_RELAY_MICRO" for 6; "?" outside.
const char* tunnelStateName(int state);

} // namespace quennic
} // namespace zarvo
