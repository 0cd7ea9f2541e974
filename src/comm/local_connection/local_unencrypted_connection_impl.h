// The shared state of one unencrypted LAN connect attempt. It sends its first
// request and starts its receive on the owner's thread; from then on every
// handler runs on the attempt's strand (a send's completion only posts onto
// it) and holds a strong reference, so a late completion finds the callback
// empty and changes nothing.
#pragma once

#include "comm/local_connection/local_connection_types.h"
#include "comm/packet/packet.h"
#include "util/local_discovered_peer.h"
#include "util/udp_socket.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace zarvo {

class LocalUnencryptedConnectionImpl
    : public std::enable_shared_from_this<LocalUnencryptedConnectionImpl>
{
public:
    using Callback = std::function<void(LocalUnencryptedOutcome)>;

    LocalUnencryptedConnectionImpl(const LocalConnectionOptions& options,
                                   const LocalDiscoveredPeer& peer, Callback callback);

    // Needs the shared owner in place.
    void init();
    void abort();

private:
    void armResendTimer();
    void UConnectTimeout(const boost::system::error_code& error);
    // The first request, sent at once on the owner's thread.
    boost::system::error_code sendFirstRequest();
    // Sends a request and arms the resend timer.
    void sendRequest();
    void armResend();
    std::shared_ptr<Packet> createUConnectRequestPacket() const;
    void sendPacket(const std::shared_ptr<Packet>& packet);
    void recvPacket();
    void handlePacket(size_t length);
    void connectSuccess(const NSI& nsi, const PeerCapability& capabilities);
    void abort(const boost::system::error_code& error);
    void stopOutstandingCallbacks();

    int32_t sendCount_ = 0;
    LocalConnectionOptions options_;
    Callback callback_;
    LocalDiscoveredPeer peer_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    std::shared_ptr<udp::socket> socket_;
    boost::asio::steady_timer resendTimer_;
    // One datagram at a time; a longer one is cut and then fails to decode.
    std::array<uint8_t, 1500> recvBuffer_{};
    boost::asio::ip::udp::endpoint senderEndpoint_;
    // Set on the strand once the outcome is out and nothing is left pending;
    // read by the owner's abort.
    std::atomic<bool> ended_{false};
};

} // namespace zarvo
