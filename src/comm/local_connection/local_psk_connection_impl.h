// The shared state of one pre-shared-key LAN connect attempt. Every handler
// runs on the attempt's strand (a request's send completion only posts onto
// it) and holds a strong reference, so a late completion finds the callback
// empty and changes nothing.
#pragma once

#include "comm/local_connection/lan_exchange.h"
#include "comm/local_connection/local_connection_types.h"
#include "comm/packet/packet.h"
#include "crypto/shared_key_crypto_aes.h"
#include "util/local_discovered_peer.h"
#include "util/zarvo_error.h"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <memory>

namespace zarvo {

class LocalPskConnectionImpl : public LanExchange<LocalPskConnectionImpl>
{
public:
    using Callback = std::function<void(LocalPskOutcome)>;

    LocalPskConnectionImpl(const LocalConnectionOptions& options, const LocalDiscoveredPeer& peer,
                           Callback callback);

    // Needs the shared owner in place.
    void init();
    void abort();

private:
    friend class LanExchange<LocalPskConnectionImpl>;
    enum class Phase { Connect, Verify };

    bool running() const { return static_cast<bool>(callback_); }
    bool aborting() const { return aborting_; }
    void userAbort();
    void postEnd(ZarvoErrc code);
    void resendTimeout();
    std::shared_ptr<Packet> createUConnectPskPacket() const;
    std::shared_ptr<Packet> createUVerifyPacket() const;
    std::shared_ptr<OBufferOwner> sealed(const std::shared_ptr<Packet>& packet) const;
    void handlePacket(size_t length);
    void handleException(const std::shared_ptr<Packet>& packet);
    void handleUConnectPskPacket(const std::shared_ptr<Packet>& packet);
    void handleUVerifyPskPacket(const std::shared_ptr<Packet>& packet);
    void gotoUVerifyPhase();
    void abortConnectionAttempt(const boost::system::error_code& error);
    void abort(const boost::system::error_code& error);
    void connectSuccess();

    Callback callback_;
    LocalPskResult result_;
    NSI abortNsi_;
    SharedKeyHandshake handshake_;
    boost::shared_ptr<CryptoContext> keyContext_;
    Phase phase_ = Phase::Connect;
    // Set once the abort datagram is on its way: from then on no request
    // leaves and no answer moves the attempt on.
    bool aborting_ = false;
};

} // namespace zarvo
