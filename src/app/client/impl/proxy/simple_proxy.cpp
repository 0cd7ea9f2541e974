/*
 * Opens the local listener of a tunnel once the session has a usable connection to the device.
 * With a cached connection, run starts the listener on the caller's thread; otherwise a detached
 * thread connects first and then starts it. Both paths end in startLocalProxy, whose result
 * becomes the status that getProxyState builds on. The mutex orders a listener's start against a
 * stop, while status and last error are atomics that can be polled without it. The public class
 * forwards to a shared implementation, so a connect thread may outlive the object that started it.
 */
#include "app/client/impl/proxy/simple_proxy.h"

#include "app/client/impl/proxy/local_proxy_server.h"
#include "app/client/impl/proxy/local_proxy_worker.h"
#include "app/client/impl/proxy/uzarvo_tunnel_manager.h"
#include "app/client/impl/session/session_interface.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "base/log.h"
#include "base/zarvothreadbasic.h"
#include "comm/framing/framing.h"
#include "util/event.h"
#include "util/running_count.h"

#include <boost/asio/error.hpp>

#include <atomic>
#include <mutex>

ZARVO_LOG_MODULE(APP);

namespace zarvo {

namespace {

// getInitialConnectionStatus hands these numbers out unchanged, so renumbering them changes what
// callers see.
const int32_t STATUS_LISTENING = 0;
const int32_t STATUS_STARTING = 1;
const int32_t STATUS_FAILED = 2;
// Names no event: the tunnel has had no failure.
const int32_t NO_ERROR_YET = 1;

// A type without a case is reported as unknown, not as an error, so a new framing type has to be
// added here to show up as local, P2P or relay.
zarvo_tunnel_state stateOfFramingType(int type)
{
    switch (type) {
    case 0:
    case Framing::UDP_P2P:
        return ZARVO_TUNNEL_REMOTE_P2P;
    case Framing::FB_RELAY:
    case 3:
        return ZARVO_TUNNEL_REMOTE_RELAY;
    case Framing::MICRO_LOCAL:
    case Framing::UDP_LOCAL:
        return ZARVO_TUNNEL_LOCAL;
    case Framing::FB_MICRO_RELAY:
        return ZARVO_TUNNEL_REMOTE_RELAY_MICRO;
    default:
        return ZARVO_TUNNEL_UNKNOWN_CONNECTION;
    }
}

// The connect threads still running, over all tunnels. Such a thread may
// hold the last reference to a client peer, whose timers live on the
// process-wide io service: a shutdown waits for them before that goes.
// Never destroyed: a detached connect thread may leave after static
// destruction has begun.
RunningCount& connectThreads()
{
    static RunningCount* count = new RunningCount;
    return *count;
}

} // namespace

// Must be owned by a shared_ptr before run is called, because run takes a further reference to it
// for the connect thread.
class SimpleProxyImpl : public std::enable_shared_from_this<SimpleProxyImpl>
{
public:
    SimpleProxyImpl(const std::shared_ptr<SessionInterface>& session, uint16_t localPort,
                    const std::string& deviceHost, const std::string& remoteHost, int32_t remotePort)
        : localPort_(localPort), deviceHost_(deviceHost), remoteHost_(remoteHost), remotePort_(remotePort),
          session_(session)
    {
    }

    bool run();
    bool stop();
    uint16_t getPort();
    int32_t getLastError();
    zarvo_tunnel_state getProxyState();
    std::string getHost();
    int32_t getInitialConnectionStatus() { return status_; }

private:
    // Takes mutex_ itself, so a caller must not hold it.
    int32_t startLocalProxy();
    void runStateMachine(const std::string& name);
    void fail(int32_t error);

    std::mutex mutex_;
    // The requested port until the listener has started, then the port that the listener reports.
    uint16_t localPort_;
    std::string deviceHost_;
    std::string remoteHost_;
    int32_t remotePort_;
    std::atomic<int32_t> lastError_{NO_ERROR_YET};
    std::shared_ptr<LocalProxyServer> listener_;
    // Read without the lock by the polled state.
    std::atomic<bool> hasListener_{false};
    std::atomic<int32_t> status_{STATUS_STARTING};
    // Goes false in stop and never back, so a stopped proxy cannot start listening again.
    bool running_ = true;
    std::unique_ptr<ZarvoBasicThread> connectThread_;
    std::shared_ptr<SessionInterface> session_;
};

// True means only that the attempt was made. When the listener cannot start on a cached connection
// the result is still true, and the failure shows in the status and the last error.
bool SimpleProxyImpl::run()
{
    // Declared outside the block so that the lock is gone before startLocalProxy, which locks the
    // same non-recursive mutex.
    std::shared_ptr<UZarvoTunnelManager> connections;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!session_->isLoggedIn()) {
            lastError_ = Event::NOT_LOGGED_IN;
            return false;
        }
        if (!LocalProxyWorker::isValidRemoteHost(remoteHost_)) {
            ZLOG_ERROR << "Refusing a remote host with blanks or control characters";
            lastError_ = Event::TUNNEL_COULD_NOT_START;
            return false;
        }
        connections = session_->uzarvoTunnelManager();
    }
    if (connections->getConnection(deviceHost_)) {
        status_ = startLocalProxy();
        return true;
    }
    std::shared_ptr<SimpleProxyImpl> self = shared_from_this();
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the thread exists, so that a waitForConnectThreads right after run already
    // sees it. Counting inside the thread would leave a gap.
    connectThreads().enter();
    connectThread_.reset(new ZarvoBasicThread("SimpleProxy", [self](const std::string& name) mutable {
        self->runStateMachine(name);
        // The proxy, and with it the last hold on a connection's objects,
        // may go here: the thread counts as running until then.
        self.reset();
        connectThreads().leave();
    }));
    // Without a thread the body that would call leave does not run, so the count is given back
    // here. fail touches only atomics and may be called with the mutex held.
    if (!connectThread_->thread_object()) {
        connectThreads().leave();
        fail(Event::TUNNEL_COULD_NOT_START);
        return false;
    }
    connectThread_->detach();
    return true;
}

// The connect runs without the mutex, so stop and the getters need not wait for it. A stop during
// the connect does not cancel it: startLocalProxy then finds running_ false and the status goes
// from 1 to 2, not to 0.
void SimpleProxyImpl::runStateMachine(const std::string&)
{
    // An exception leaving a thread body ends the process.
    try {
        ZLOG_TRACE << "Running proxy state machine";
        std::shared_ptr<UZarvoTunnelManager> connections = session_->uzarvoTunnelManager();
        status_ = STATUS_STARTING;
        int error = 0;
        if (connections->getOrCreateConnection(deviceHost_, session_, error)) {
            status_ = startLocalProxy();
            return;
        }
        lastError_ = error;
        status_ = STATUS_FAILED;
    } catch (const std::exception& error) {
        ZLOG_ERROR << "Proxy state machine failed: " << error.what();
        fail(Event::TUNNEL_COULD_NOT_START);
    } catch (...) {
        ZLOG_ERROR << "Proxy state machine failed";
        fail(Event::TUNNEL_COULD_NOT_START);
    }
}

// The error is stored before the status, so a poller that sees the failed status also finds its
// error.
void SimpleProxyImpl::fail(int32_t error)
{
    lastError_ = error;
    status_ = STATUS_FAILED;
}

// Returns the status for the caller to store and sets the last error itself. A proxy that was
// already stopped gives the failed status and leaves the last error alone.
int32_t SimpleProxyImpl::startLocalProxy()
{
    // One step under the lock, so that a stop either comes first and no
    // listener starts, or comes after and stops it.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_)
        return STATUS_FAILED;
    boost::system::error_code error;
    try {
        listener_ = std::make_shared<LocalProxyServer>(localPort_, deviceHost_, remoteHost_, remotePort_, session_);
        hasListener_ = true;
        if (listener_->start(error)) {
            localPort_ = listener_->getPort();
            ZLOG_TRACE << "Successfully created tunnel to " << deviceHost_ << ", listening on port " << localPort_;
            return STATUS_LISTENING;
        }
    } catch (const std::exception& failure) {
        // The manager's stop thread could not be started.
        error = boost::asio::error::no_memory;
        ZLOG_ERROR << "Could not create the tunnel listener: " << failure.what();
    }
    // The no_memory set in the catch above matches neither named case, so a thrown failure is
    // reported as TUNNEL_COULD_NOT_START.
    if (error == boost::asio::error::address_in_use) {
        lastError_ = Event::PORT_ALREADY_IN_USE;
    } else if (error == boost::asio::error::invalid_argument) {
        lastError_ = Event::INVALID_PORT_NUMBER;
    } else {
        lastError_ = Event::TUNNEL_COULD_NOT_START;
        ZLOG_ERROR << "Unspecified error reported: " << error.message();
    }
    ZLOG_ERROR << "Could not start tunnel TCP endpoint " << localPort_;
    return STATUS_FAILED;
}

bool SimpleProxyImpl::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
    }
    // Held while the listener stops, so getPort and getHost block until that is done. Nothing that
    // the listener's stop waits for may take this mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    if (listener_)
        listener_->stop();
    return true;
}

uint16_t SimpleProxyImpl::getPort()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return localPort_;
}

int32_t SimpleProxyImpl::getLastError()
{
    return lastError_;
}

std::string SimpleProxyImpl::getHost()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return deviceHost_;
}

// Worked out afresh on each call: status 2 gives closed and status 1 connecting, while status 0
// depends on the device connection as it is now. The lookup also drops a dead connection from the
// session's cache, after which the tunnel reads as ready for reconnect though its listener is
// still up.
zarvo_tunnel_state SimpleProxyImpl::getProxyState()
{
    // Read once, so that the tests below judge the same value even if the connect thread changes
    // it meanwhile.
    int32_t status = status_;
    if (!hasListener_ && status == STATUS_STARTING)
        return ZARVO_TUNNEL_CONNECTING;
    if (status == STATUS_FAILED)
        return ZARVO_TUNNEL_CLOSED;
    if (status != STATUS_LISTENING)
        return ZARVO_TUNNEL_CONNECTING;
    std::shared_ptr<::AbstractConnection> connection = session_->uzarvoTunnelManager()->getConnection(deviceHost_);
    if (!connection || !connection->isOpen())
        return ZARVO_TUNNEL_READY_FOR_RECONNECT;
    auto adapter = std::dynamic_pointer_cast<FramingConnectionAdapter>(connection);
    boost::shared_ptr<Framing> framing = adapter ? adapter->framing() : boost::shared_ptr<Framing>();
    if (!framing)
        return ZARVO_TUNNEL_UNKNOWN_CONNECTION;
    // Tested before the type, so a framing that is not unique reads as connecting whatever its
    // type is.
    if (!framing->isUnique())
        return ZARVO_TUNNEL_CONNECTING;
    return stateOfFramingType(framing->framingType());
}

SimpleProxy::SimpleProxy(const std::shared_ptr<SessionInterface>& session, uint16_t localPort,
                         const std::string& deviceHost, const std::string& remoteHost, int32_t remotePort)
    : impl_(std::make_shared<SimpleProxyImpl>(session, localPort, deviceHost, remoteHost, remotePort))
{
}

// Drops only this object's reference. A connect thread still running holds its own and goes on to
// listen unless stop was called.
SimpleProxy::~SimpleProxy() = default;

bool SimpleProxy::run()
{
    return impl_->run();
}

bool SimpleProxy::stop()
{
    return impl_->stop();
}

bool SimpleProxy::waitForConnectThreads(std::chrono::milliseconds timeout)
{
    return connectThreads().awaitNone(timeout) == 0;
}

uint16_t SimpleProxy::getPort()
{
    return impl_->getPort();
}

int32_t SimpleProxy::getLastError()
{
    return impl_->getLastError();
}

zarvo_tunnel_state SimpleProxy::getProxyState()
{
    return impl_->getProxyState();
}

std::string SimpleProxy::getHost()
{
    return impl_->getHost();
}

int32_t SimpleProxy::getInitialConnectionStatus()
{
    return impl_->getInitialConnectionStatus();
}

} // namespace zarvo
