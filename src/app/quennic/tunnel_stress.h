// Load tests of the tunnel layer: one tunnel opened and closed over and
// over, and a numbered series of tunnels with a live count of their states.
#pragma once

#include "app/client/api/zarvo_client_api.h"

#include <cstdint>
#include <string>

namespace zarvo {
namespace quennic {

// Mode "tunnel", "session", "client" or "timing"; never returns.
[[noreturn]] void stressTunnels(const std::string& deviceHost, const std::string& tunnelString,
                                const std::string& mode);
void stressOpenAndCloseTunnel(zarvo_opaque_handle session, const std::string& deviceHost, int localPort,
                              int remotePort, long long iteration);
// Local ports portBase + j (as int: a port past 65535 is the C API's to
// refuse) to the device hosts j + "." + hostBase.
[[noreturn]] void startTunnels(const std::string& hostBase, int portBase, int targetPort, uint64_t count);

} // namespace quennic
} // namespace zarvo
