// The shared state of one pre-shared-key LAN connect attempt. Every handler
// runs on the attempt's strand (a request's send completion only posts onto
// it) and holds a strong reference, so a late completion finds the callback
// empty and changes nothing.
#pragma once

#include "comm/local_connection/local_connection_types.h"
#include "comm/packet/packet.h"
#include "crypto/shared_key_crypto_aes.h"
#include "util/local_discovered_peer.h"
#include "util/udp_socket.h"
#include "util/zarvo_error.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace zarvo {

class LocalPskConnectionImpl : public std::enable_shared_from_this<LocalPskConnectionImpl>
{
public:
    using Callback = std::function<void(LocalPskOutcome)>;

    LocalPskConnectionImpl(const LocalConnectionOptions& options, const LocalDiscoveredPeer& peer,
                           Callback callback);

    // Needs the shared owner in place.
    void init();
    void abort();

private:
    enum class Phase { Connect, Verify };

    void userAbort();
    void postEnd(ZarvoErrc code);
    void armResendTimer();
    void resendTimeout(const boost::system::error_code& error);
    std::shared_ptr<Packet> createUConnectPskPacket() const;
    std::shared_ptr<Packet> createUVerifyPacket() const;
    std::shared_ptr<OBufferOwner> sealed(const std::shared_ptr<Packet>& packet) const;
    void sendPacket(const std::shared_ptr<OBufferOwner>& bytes);
    void recvPacket();
    void handlePacket(size_t length);
    void handleException(const std::shared_ptr<Packet>& packet);
    void handleUConnectPskPacket(const std::shared_ptr<Packet>& packet);
    void handleUVerifyPskPacket(const std::shared_ptr<Packet>& packet);
    void gotoUVerifyPhase();
    void abortConnectionAttempt(const boost::system::error_code& error);
    void abort(const boost::system::error_code& error);
    void connectSuccess();
    void stopOutstandingCallbacks();

    int32_t sendCount_ = 0;
    LocalConnectionOptions options_;
    Callback callback_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    std::shared_ptr<udp::socket> socket_;
    boost::asio::steady_timer resendTimer_;
    LocalDiscoveredPeer peer_;
    LocalPskResult result_;
    NSI abortNsi_;
    // One datagram at a time; a longer one is cut and then fails to decode.
    std::array<uint8_t, 1500> recvBuffer_{};
    boost::asio::ip::udp::endpoint senderEndpoint_;
    SharedKeyHandshake handshake_;
    boost::shared_ptr<CryptoContext> keyContext_;
    Phase phase_ = Phase::Connect;
    // Set once the abort datagram is on its way: from then on no request
    // leaves and no answer moves the attempt on.
    bool aborting_ = false;
    // Set on the strand once the outcome is out and nothing is left pending;
    // read by the owner's abort.
    std::atomic<bool> ended_{false};
};

} // namespace zarvo
