// The session as the connection layer sees it: whether it is logged in, its
// client peer, and the abort of a pending connect.
#pragma once

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <memory>
#include <string>

class ClientPeer;

namespace zarvo {

class ControllerResolver;

class BasicSessionInterface
{
public:
    virtual ~BasicSessionInterface() = default;

    // eventCode receives the failure's event code; force logs out a session
    // that is already logged in first.
    virtual bool login(std::string email, std::string password, int& eventCode, bool force,
                       boost::shared_ptr<ControllerResolver> resolver, int debugPort) = 0;
    // True when a client peer was stopped.
    virtual bool logout() = 0;
    virtual bool isLoggedIn() const = 0;
    // Empty when logged out.
    virtual std::shared_ptr<ClientPeer> getClientPeer() = 0;
    // connectHandle: the client part of the pending connect's NSI.
    virtual bool abortPendingConnection(uint32_t connectHandle) = 0;
};

} // namespace zarvo
