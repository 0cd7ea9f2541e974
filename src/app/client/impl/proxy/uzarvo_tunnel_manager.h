// UZarvoTunnelManager: a session's cache of open connections to device hosts,
// on which its streams and tunnels run. At most one connection per host, only
// to micro devices, and only one connect at a time per host: callers that
// arrive together for a host share the connection the first one makes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class AbstractConnection;

namespace zarvo {

class SessionInterface;

class UZarvoTunnelManager
{
public:
    // A connect to a device host, as a connection factory runs it: blocks,
    // then true with the connection, or false with an event code in error.
    typedef std::function<bool(std::shared_ptr<::AbstractConnection>& connection, const std::string& host, int& error)>
        Connector;
    // Makes the connector of one getOrCreateConnection call for the session.
    typedef std::function<Connector(const std::shared_ptr<SessionInterface>&)> FactoryMaker;

    explicit UZarvoTunnelManager(FactoryMaker makeFactory = defaultFactoryMaker());

    // The cached open connection, else a new one; empty with error set (an
    // event code) when the connect failed or the peer is not a micro device.
    std::shared_ptr<::AbstractConnection> getOrCreateConnection(const std::string& host,
                                                              const std::shared_ptr<SessionInterface>& session,
                                                              int& error);
    // The cached connection when it carries streams; any other is dropped.
    std::shared_ptr<::AbstractConnection> getConnection(const std::string& host);
    void addConnection(const std::string& host, const std::shared_ptr<::AbstractConnection>& connection);
    void removeConnection(const std::string& host);

    // What new caches connect with: by default a FramingConnectionAdapterFactory
    // on the session, so connects go through its client peer. Tests replace it.
    static FactoryMaker defaultFactoryMaker();
    static void setDefaultFactoryMaker(FactoryMaker makeFactory);

    // True for an open connection whose framing has not been closed. A packet
    // framing that its keep-alive closes still reads open until its receive
    // path has unwound, which a busy machine may put off past the next open;
    // the receive queue that the close stops tells at once.
    static bool carriesStreams(const std::shared_ptr<::AbstractConnection>& connection);

private:
    std::shared_ptr<std::mutex> hostMutex(const std::string& host);

    FactoryMaker makeFactory_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<::AbstractConnection>> connections_;
    std::map<std::string, std::shared_ptr<std::mutex>> hostMutexes_;
};

} // namespace zarvo
