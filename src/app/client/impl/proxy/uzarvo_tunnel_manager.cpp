/*
 * Looks up device connections by host and makes one when none is usable. getOrCreateConnection
 * holds a mutex of that host for the whole connect but the map's mutex only for short steps, so a
 * slow connect holds up creation for its own host alone. Dead entries are found and removed at
 * lookup. By default the function that makes connections is copied at construction from a
 * process-wide setting, which has a mutex of its own.
 */
#include "app/client/impl/proxy/uzarvo_tunnel_manager.h"

#include "app/client/impl/session/session_interface.h"
#include "app/common/connection/abstract_connection.h"
#include "app/common/connection/connection_factory.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "base/log.h"
#include "comm/framing/framing.h"

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {

// A function-local static is built on first use, so this also works during static initialisation
// of other files.
std::mutex& defaultMakerMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Connects through the session's client peer, as every other request path does.
UZarvoTunnelManager::Connector framingConnector(const std::shared_ptr<SessionInterface>& session)
{
    auto factory = std::make_shared<FramingConnectionAdapterFactory>(std::shared_ptr<BasicSessionInterface>(session));
    return [factory](std::shared_ptr<::AbstractConnection>& connection, const std::string& host, int& error) {
        return factory->createConnectionToHost(connection, host, error);
    };
}

UZarvoTunnelManager::FactoryMaker& installedDefaultMaker()
{
    static UZarvoTunnelManager::FactoryMaker maker = framingConnector;
    return maker;
}

} // namespace

UZarvoTunnelManager::FactoryMaker UZarvoTunnelManager::defaultFactoryMaker()
{
    std::lock_guard<std::mutex> lock(defaultMakerMutex());
    return installedDefaultMaker();
}

// A manager that already exists keeps the maker it was built with.
void UZarvoTunnelManager::setDefaultFactoryMaker(FactoryMaker makeFactory)
{
    std::lock_guard<std::mutex> lock(defaultMakerMutex());
    installedDefaultMaker() = std::move(makeFactory);
}

bool UZarvoTunnelManager::carriesStreams(const std::shared_ptr<::AbstractConnection>& connection)
{
    const auto adapter = std::dynamic_pointer_cast<FramingConnectionAdapter>(connection);
    // Another kind of connection has no framing to look at, so its own isOpen decides. A null
    // connection also comes this way and gives false.
    if (!adapter)
        return connection && connection->isOpen();
    const boost::shared_ptr<Framing> framing = adapter->framing();
    return framing && framing->isOpen() && !framing->rcvdQueue()->stopped();
}

UZarvoTunnelManager::UZarvoTunnelManager(FactoryMaker makeFactory) : makeFactory_(std::move(makeFactory)) {}

// Entries are never erased, so all callers for a host get the same mutex. Erasing one during a
// connect would let a second connect to that host run beside it.
std::shared_ptr<std::mutex> UZarvoTunnelManager::hostMutex(const std::string& host)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<std::mutex>& hostMutex = hostMutexes_[host];
    if (!hostMutex)
        hostMutex = std::make_shared<std::mutex>();
    return hostMutex;
}

std::shared_ptr<::AbstractConnection> UZarvoTunnelManager::getOrCreateConnection(
    const std::string& host, const std::shared_ptr<SessionInterface>& session, int& error)
{
    std::shared_ptr<std::mutex> creation = hostMutex(host);
    std::lock_guard<std::mutex> creating(*creation);
    // Looked up again under the host's mutex: of two callers, the second waits through the first's
    // connect and then finds its connection here. If the first failed, the second makes its own
    // attempt.
    if (std::shared_ptr<::AbstractConnection> cached = getConnection(host))
        return cached;
    // An empty maker or connector counts as a failed connect, since calling an empty std::function
    // throws.
    Connector connect = makeFactory_ ? makeFactory_(session) : Connector();
    std::shared_ptr<::AbstractConnection> connection;
    if (!connect || !connect(connection, host, error) || !connection) {
        ZLOG_ERROR << "The baseConnection was closed.";
        return {};
    }
    if (!connection->isOtherPeerMicroDevice()) {
        ZLOG_ERROR << "Make a uZarvo stream on something not a uzarvo connection";
        return {};
    }
    addConnection(host, connection);
    return connection;
}

std::shared_ptr<::AbstractConnection> UZarvoTunnelManager::getConnection(const std::string& host)
{
    // Must stay declared above the lock: locals are destroyed in reverse order, so the mutex is
    // released before this reference goes.
    std::shared_ptr<::AbstractConnection> stale;
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = connections_.find(host);
    if (found == connections_.end())
        return {};
    if (carriesStreams(found->second))
        return found->second;
    ZLOG_TRACE << "Removing closed micro tunnel to " << host << " from cache";
    // Released after the lock: a connection's destructor may take its own locks.
    stale = std::move(found->second);
    connections_.erase(found);
    return {};
}

void UZarvoTunnelManager::addConnection(const std::string& host, const std::shared_ptr<::AbstractConnection>& connection)
{
    // Above the lock for the same reason as stale in getConnection.
    std::shared_ptr<::AbstractConnection> replaced;
    std::lock_guard<std::mutex> lock(mutex_);
    replaced = connections_[host];
    connections_[host] = connection;
    ZLOG_TRACE << "Added micro tunnel to " << host << " to cache";
}

void UZarvoTunnelManager::removeConnection(const std::string& host)
{
    std::shared_ptr<::AbstractConnection> removed;
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = connections_.find(host);
    if (found != connections_.end()) {
        removed = std::move(found->second);
        connections_.erase(found);
    }
    ZLOG_TRACE << "Removing micro tunnel to " << host << " from cache";
}

} // namespace zarvo
