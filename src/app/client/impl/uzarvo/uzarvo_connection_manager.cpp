/*
 * Caches one connection wrapper per host and makes sure that connectOnce runs a single connect per
 * host at a time. The first caller without an open cached wrapper registers a future for the host,
 * connects outside the mutex, then caches the wrapper and publishes the outcome. Callers arriving
 * meanwhile find that future and wait on it. Both kinds of removal go through one routine that
 * closes and erases under the mutex.
 */
#include "app/client/impl/uzarvo/uzarvo_connection_manager.h"

#include "base/log.h"

#include <future>
#include <map>
#include <mutex>

ZARVO_LOG_MODULE(CONNECTION);

namespace zarvo {

class UZarvoConnectionManagerImpl
{
public:
    // Closes and forgets the host's wrapper; with `only`, just when it is that one.
    void remove(const std::string& host, const UZarvoConnectionWrapperPtr& only);
    // Caches what a connect made, and lets the calls that waited for it go.
    void endConnect(const std::string& host, const UZarvoConnectionWrapperPtr& made);

    // Guards both maps, so that a caller of connectOnce sees either the running connect or the
    // wrapper it made, with no gap between them.
    std::mutex mutex_;
    std::map<std::string, UZarvoConnectionWrapperPtr> connections_;
    // The outcome of each host's running connect, shared with the calls that wait for it.
    std::map<std::string, std::shared_future<DeviceConnectOutcome>> connecting_;
};

void UZarvoConnectionManagerImpl::endConnect(const std::string& host, const UZarvoConnectionWrapperPtr& made)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Erased after a failure too, so that the next call for the host starts a new connect.
    connecting_.erase(host);
    if (!made)
        return;
    connections_[host] = made;
    ZLOG_DEBUG << "Added micro connection to " << host << " to cache";
}

UZarvoConnectionManager::UZarvoConnectionManager() : impl_(new UZarvoConnectionManagerImpl) {}

UZarvoConnectionManager::~UZarvoConnectionManager() = default;

void UZarvoConnectionManager::addConnection(const std::string& host, const UZarvoConnectionWrapperPtr& connection)
{
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->connections_[host] = connection;
    ZLOG_DEBUG << "Added micro connection to " << host << " to cache";
}

void UZarvoConnectionManagerImpl::remove(const std::string& host, const UZarvoConnectionWrapperPtr& only)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = connections_.find(host);
    // Suppose a request fails on wrapper A while another has already cached B: the entry differs
    // from A, so B stays open and cached.
    if (only && (entry == connections_.end() || entry->second != only)) {
        ZLOG_DEBUG << "Keeping micro connection to " << host << ": not the one that failed";
        return;
    }
    if (entry != connections_.end() && entry->second && entry->second->isOpen()) {
        ZLOG_DEBUG << "Closing micro connection to " << host;
        entry->second->close();
    }
    ZLOG_DEBUG << "Removing micro connection to " << host << " from cache";
    if (entry != connections_.end())
        connections_.erase(entry);
}

void UZarvoConnectionManager::removeConnection(const std::string& host)
{
    impl_->remove(host, nullptr);
}

// Pass a wrapper, not null: null makes remove drop whatever the host has cached.
void UZarvoConnectionManager::removeFailedConnection(const std::string& host, const UZarvoConnectionWrapperPtr& failed)
{
    impl_->remove(host, failed);
}

UZarvoConnectionWrapperPtr UZarvoConnectionManager::getConnection(const std::string& host)
{
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    const auto entry = impl_->connections_.find(host);
    if (entry == impl_->connections_.end()) {
        ZLOG_DEBUG << "No cached micro connection to " << host;
        return nullptr;
    }
    ZLOG_DEBUG << "Re-using cached micro connection to " << host;
    return entry->second;
}

// Leaves running connects alone; a wrapper that one of them makes is cached when it ends, even
// after this call.
void UZarvoConnectionManager::clear()
{
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->connections_.clear();
}

// The connect function must not call connectOnce for the same host, as it would wait for its own
// outcome.
DeviceConnectOutcome UZarvoConnectionManager::connectOnce(const std::string& host, const DeviceConnect& connect)
{
    std::promise<DeviceConnectOutcome> outcome;
    {
        std::unique_lock<std::mutex> lock(impl_->mutex_);
        const auto cached = impl_->connections_.find(host);
        if (cached != impl_->connections_.end() && cached->second && cached->second->isOpen()) {
            ZLOG_DEBUG << "Re-using cached micro connection to " << host;
            return {cached->second};
        }
        const auto running = impl_->connecting_.find(host);
        if (running != impl_->connecting_.end()) {
            // Copied while the lock is held, because endConnect erases the map entry. The wait
            // itself must be outside the lock, since endConnect needs the mutex to finish.
            const std::shared_future<DeviceConnectOutcome> shared = running->second;
            lock.unlock();
            ZLOG_DEBUG << "Waiting for the running connect to " << host;
            return shared.get();
        }
        impl_->connecting_[host] = outcome.get_future().share();
    }
    // The connect runs outside the mutex: it may take its whole time-out,
    // while other hosts and the readers of the cache go on.
    DeviceConnectOutcome made;
    try {
        made = connect();
    } catch (...) {
        // The entry goes before the exception is published; otherwise a later call could still
        // join this failed connect. Waiting calls get the same exception from get().
        impl_->endConnect(host, nullptr);
        outcome.set_exception(std::current_exception());
        throw;
    }
    // Caching comes before set_value, so the wrapper is in the cache by the time waiting calls
    // wake. A null wrapper caches nothing, and they share its event code.
    impl_->endConnect(host, made.wrapper);
    outcome.set_value(made);
    return made;
}

} // namespace zarvo
