// Asks one discovered device to accept an unencrypted LAN session: U_CONNECT
// sent and resent on a timer until the device accepts or refuses. The
// outcome arrives once, posted, through the callback; destroying the handle
// aborts the attempt.
#pragma once

#include "comm/local_connection/local_connection_types.h"
#include "util/local_discovered_peer.h"

#include <functional>
#include <memory>

namespace zarvo {

class LocalUnencryptedConnectionImpl;

class LocalUnencryptedConnection
{
public:
    using Callback = std::function<void(LocalUnencryptedOutcome)>;

    LocalUnencryptedConnection(const LocalConnectionOptions& options, const LocalDiscoveredPeer& peer,
                               Callback callback);
    ~LocalUnencryptedConnection();
    LocalUnencryptedConnection(const LocalUnencryptedConnection&) = delete;
    LocalUnencryptedConnection& operator=(const LocalUnencryptedConnection&) = delete;

    // Ends a running attempt with 18 "Canceled"; safe at any time and from any thread.
    void abort();

private:
    std::shared_ptr<LocalUnencryptedConnectionImpl> impl_;
};

} // namespace zarvo
