// What a session's cached connection to a device host has learned from the
// device: its hardware version, the driver URL it announced, and the kind
// of connection. Device pages show it, and driver descriptors follow it.
#pragma once

#include <memory>
#include <string>

namespace zarvo {

class SessionInterface;

struct CachedConnectionInfo
{
    std::string microVersion;
    std::string customUrl;
    std::string connectionType; // "P2P", "TCP", "HTTP", "LocalLegacy", ...
};

// False when there is no session or it holds no connection to the host.
bool findCachedConnectionInfo(const std::shared_ptr<SessionInterface>& session, const std::string& host,
                              CachedConnectionInfo& info);

} // namespace zarvo
