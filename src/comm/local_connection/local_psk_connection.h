// Opens an encrypted LAN session to one discovered device with the key both
// sides hold: U_CONNECT_PSK proves the key and trades nonces, U_VERIFY_PSK
// answers the device's challenge, then the data-phase keys are derived. The
// outcome arrives once, posted, through the callback; destroying the handle
// aborts the attempt.
#pragma once

#include "comm/local_connection/local_connection_types.h"
#include "util/local_discovered_peer.h"

#include <functional>
#include <memory>

namespace zarvo {

class LocalPskConnectionImpl;

class LocalPskConnection
{
public:
    using Callback = std::function<void(LocalPskOutcome)>;

    LocalPskConnection(const LocalConnectionOptions& options, const LocalDiscoveredPeer& peer,
                       Callback callback);
    ~LocalPskConnection();
    LocalPskConnection(const LocalPskConnection&) = delete;
    LocalPskConnection& operator=(const LocalPskConnection&) = delete;

    // Tells the device and then ends a running attempt with 18 "Canceled";
    // safe at any time and from any thread.
    void abort();

private:
    std::shared_ptr<LocalPskConnectionImpl> impl_;
};

} // namespace zarvo
