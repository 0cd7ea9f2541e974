#include "app/client/impl/uzarvo/uzarvo_connection_manager.h"

#include "base/log.h"

#include <map>
#include <mutex>

ZARVO_LOG_MODULE(CONNECTION);

namespace zarvo {

class UZarvoConnectionManagerImpl
{
public:
    std::mutex mutex_;
    std::map<std::string, UZarvoConnectionWrapperPtr> connections_;
};

UZarvoConnectionManager::UZarvoConnectionManager() : impl_(new UZarvoConnectionManagerImpl) {}

UZarvoConnectionManager::~UZarvoConnectionManager() = default;

void UZarvoConnectionManager::addConnection(const std::string& host, const UZarvoConnectionWrapperPtr& connection)
{
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->connections_[host] = connection;
    ZLOG_DEBUG << "Added micro connection to " << host << " to cache";
}

void UZarvoConnectionManager::removeConnection(const std::string& host)
{
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    const auto entry = impl_->connections_.find(host);
    if (entry != impl_->connections_.end() && entry->second && entry->second->isOpen()) {
        ZLOG_DEBUG << "Closing micro connection to " << host;
        entry->second->close();
    }
    ZLOG_DEBUG << "Removing micro connection to " << host << " from cache";
    if (entry != impl_->connections_.end())
        impl_->connections_.erase(entry);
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

void UZarvoConnectionManager::clear()
{
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->connections_.clear();
}

} // namespace zarvo
