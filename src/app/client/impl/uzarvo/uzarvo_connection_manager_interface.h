// A session's cache of device request connections: at most one wrapper per
// device host, shared by the requests of the session to that device.
#pragma once

#include "app/client/impl/uzarvo/uzarvo_connection_wrapper.h"

#include <functional>
#include <memory>
#include <string>

namespace zarvo {

// What a connect to a device gave: the wrapper, or none and the event code
// of the failure.
struct DeviceConnectOutcome
{
    UZarvoConnectionWrapperPtr wrapper;
    int eventCode = 0;
};

class UZarvoConnectionManagerInterface
{
public:
    typedef std::function<DeviceConnectOutcome()> DeviceConnect;

    virtual ~UZarvoConnectionManagerInterface() = default;

    // Replaces (and releases) an earlier wrapper of the host.
    virtual void addConnection(const std::string& host, const UZarvoConnectionWrapperPtr& connection) = 0;
    // Closes the host's wrapper when it is open, then forgets it.
    virtual void removeConnection(const std::string& host) = 0;
    // The same, only while the host's wrapper is `failed`: one that another
    // request has cached since stays.
    virtual void removeFailedConnection(const std::string& host, const UZarvoConnectionWrapperPtr& failed) = 0;
    // Empty when none is cached. The wrapper is not tested: callers check isOpen.
    virtual UZarvoConnectionWrapperPtr getConnection(const std::string& host) = 0;
    virtual void clear() = 0;
    // The host's open cached wrapper; without one, the outcome of `connect`,
    // whose wrapper is cached. Calls for a host whose connect is running wait
    // for it and share its outcome instead of connecting again: a device may
    // keep only its newest session, so a second connect can end the first.
    virtual DeviceConnectOutcome connectOnce(const std::string& host, const DeviceConnect& connect) = 0;
};

} // namespace zarvo
