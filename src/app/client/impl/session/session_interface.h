// One user's logged-in context as every request, handle and web-UI page sees
// it: the connection layer's view plus the session's caches and its key.
#pragma once

#include "app/client/impl/session/basic_session_interface.h"

#include <memory>
#include <string>

namespace zarvo {

class HtmlDDManager;
class UZarvoConnectionManagerInterface;
class UZarvoTunnelManager;

class SessionInterface : public BasicSessionInterface
{
public:
    // The e-mail of the latest login attempt, successful or not.
    virtual void getLastUsedEmail(std::string& email) = 0;
    virtual void close() = 0;
    virtual std::shared_ptr<UZarvoConnectionManagerInterface> uzarvoConnectionManager() = 0;
    virtual std::shared_ptr<UZarvoTunnelManager> uzarvoTunnelManager() = 0;
    virtual std::shared_ptr<HtmlDDManager> htmlDDManager() = 0;
    virtual void clearConnections() = 0;
    virtual std::string getSessionKey() const = 0;
    virtual bool checkSessionKey(const std::string& token) const = 0;
    // keyId and key point to 16 bytes each.
    virtual bool setLocalSharedSecret(const std::string& deviceHost, const uint8_t* keyId, const uint8_t* key) = 0;
};

} // namespace zarvo
