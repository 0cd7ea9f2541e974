// Turns a device id into a connection to that device. Every request path
// (device requests, RPC invocations, tunnels) connects through one of these.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

class AbstractConnection;
class ClientPeer;

namespace zarvo {

class BasicSessionInterface;
class PendingConnectionRequest;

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

// Connects through the session's client peer and hands out the device's
// framing wrapped as a FramingConnectionAdapter. Several threads may connect
// through one factory at once; each connect can be aborted from another.
class FramingConnectionAdapterFactoryImpl
{
public:
    explicit FramingConnectionAdapterFactoryImpl(const std::shared_ptr<BasicSessionInterface>& session);

    bool createConnectionToHost(std::shared_ptr<AbstractConnection>& connection, const std::string& host,
                                int& errorCode);
    bool abortPendingConnectionRequests();

    size_t pendingRequests() const;

private:
    bool connectTo(std::shared_ptr<AbstractConnection>& connection, const std::string& host,
                   const std::shared_ptr<ClientPeer>& clientPeer, const std::string& name,
                   const std::shared_ptr<PendingConnectionRequest>& request, int& errorCode, std::string& text);
    void forget(const std::shared_ptr<PendingConnectionRequest>& request);

    std::shared_ptr<BasicSessionInterface> session_;
    mutable std::mutex mutex_;
    std::set<std::shared_ptr<PendingConnectionRequest>> pending_;
};

class FramingConnectionAdapterFactory : public ConnectionFactory
{
public:
    explicit FramingConnectionAdapterFactory(const std::shared_ptr<BasicSessionInterface>& session);
    ~FramingConnectionAdapterFactory() override;

    bool createConnectionToHost(std::shared_ptr<AbstractConnection>& connection, const std::string& host,
                                int& errorCode) override;
    bool abortPendingConnectionRequests() override;

    const FramingConnectionAdapterFactoryImpl& impl() const { return *impl_; }

private:
    std::unique_ptr<FramingConnectionAdapterFactoryImpl> impl_;
};

} // namespace zarvo
