// A session's cache of device request connections: at most one wrapper per
// device host, shared by the requests of the session to that device.
#pragma once

#include "app/client/impl/uzarvo/uzarvo_connection_wrapper.h"

#include <memory>
#include <string>

namespace zarvo {

class UZarvoConnectionManagerInterface
{
public:
    virtual ~UZarvoConnectionManagerInterface() = default;

    // Replaces (and releases) an earlier wrapper of the host.
    virtual void addConnection(const std::string& host, const UZarvoConnectionWrapperPtr& connection) = 0;
    // Closes the host's wrapper when it is open, then forgets it.
    virtual void removeConnection(const std::string& host) = 0;
    // Empty when none is cached. The wrapper is not tested: callers check isOpen.
    virtual UZarvoConnectionWrapperPtr getConnection(const std::string& host) = 0;
    virtual void clear() = 0;
};

} // namespace zarvo
