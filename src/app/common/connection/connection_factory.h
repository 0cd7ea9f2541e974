// Turns a device id into a connection to that device. Every request path
// (device requests, RPC invocations, tunnels) connects through one of these.
#pragma once

#include <memory>
#include <string>

class AbstractConnection;

namespace zarvo {

class ConnectionFactory
{
public:
    virtual ~ConnectionFactory() = default;

    // Blocks until the connect ends: true with connection set, or false with
    // errorCode set and connection empty.
    virtual bool createConnectionToHost(std::shared_ptr<AbstractConnection>& connection, const std::string& host,
                                        int& errorCode) = 0;
    // True when every pending connect was aborted (also when none is pending).
    virtual bool abortPendingConnectionRequests() = 0;
};

} // namespace zarvo
