// The LAN half of a connect attempt: discovers the device by its id, then
// runs the unencrypted or the pre-shared-key exchange, or hands back the
// announced endpoint of a device that offers neither. The outcome arrives
// exactly once, on a process-wide io worker, never from inside the
// constructor, abort or the destructor, and possibly after the owner is gone.
#pragma once

#include "comm/local_connection/local_connection_types.h"

#include <functional>
#include <memory>

namespace zarvo {

class LocalConnectionImpl;

class LocalConnection
{
public:
    using Callback = std::function<void(LocalConnectionResult)>;

    LocalConnection(const LocalConnectionOptions& options, Callback callback);
    ~LocalConnection();
    LocalConnection(const LocalConnection&) = delete;
    LocalConnection& operator=(const LocalConnection&) = delete;

    // Safe at any time and from any thread; returns at once.
    void abort();

private:
    std::shared_ptr<LocalConnectionImpl> impl_;
};

} // namespace zarvo
