// The shared state of one unencrypted LAN connect attempt. It arms its resend
// timer, sends its first request and starts its receive on the owner's
// thread; from then on every handler runs on the attempt's strand (a send's
// completion only posts onto it) and holds a strong reference, so a late
// completion finds the callback empty and changes nothing.
#pragma once

#include "comm/local_connection/lan_exchange.h"
#include "comm/local_connection/local_connection_types.h"
#include "comm/packet/packet.h"
#include "util/local_discovered_peer.h"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <memory>

namespace zarvo {

class LocalUnencryptedConnectionImpl : public LanExchange<LocalUnencryptedConnectionImpl>
{
public:
    using Callback = std::function<void(LocalUnencryptedOutcome)>;

    LocalUnencryptedConnectionImpl(const LocalConnectionOptions& options,
                                   const LocalDiscoveredPeer& peer, Callback callback);

    // Needs the shared owner in place.
    void init();
    void abort();

private:
    friend class LanExchange<LocalUnencryptedConnectionImpl>;

    bool running() const { return static_cast<bool>(callback_); }
    // This exchange sends the device no farewell.
    bool aborting() const { return false; }
    void resendTimeout();
    // Sends a request and arms the resend timer.
    void sendRequest();
    std::shared_ptr<Packet> createUConnectRequestPacket() const;
    void handlePacket(size_t length);
    void connectSuccess(const NSI& nsi, const PeerCapability& capabilities);
    void abort(const boost::system::error_code& error);

    Callback callback_;
};

} // namespace zarvo
