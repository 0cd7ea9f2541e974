// The session's device connection cache. Hosts are the host part of a
// request URL as it is spelt there: no case folding, no port. Every operation
// holds one mutex for its whole run, the closing of a removed connection
// included, and never calls back into the session; only a connect that
// connectOnce runs goes on outside it.
#pragma once

#include "app/client/impl/uzarvo/uzarvo_connection_manager_interface.h"

#include <memory>

namespace zarvo {

class UZarvoConnectionManagerImpl;

class UZarvoConnectionManager : public UZarvoConnectionManagerInterface
{
public:
    UZarvoConnectionManager();
    ~UZarvoConnectionManager() override;
    UZarvoConnectionManager(const UZarvoConnectionManager&) = delete;
    UZarvoConnectionManager& operator=(const UZarvoConnectionManager&) = delete;

    void addConnection(const std::string& host, const UZarvoConnectionWrapperPtr& connection) override;
    void removeConnection(const std::string& host) override;
    void removeFailedConnection(const std::string& host, const UZarvoConnectionWrapperPtr& failed) override;
    UZarvoConnectionWrapperPtr getConnection(const std::string& host) override;
    // Wrappers that nobody else holds close their connections as they go.
    void clear() override;
    DeviceConnectOutcome connectOnce(const std::string& host, const DeviceConnect& connect) override;

private:
    std::unique_ptr<UZarvoConnectionManagerImpl> impl_;
};

} // namespace zarvo
