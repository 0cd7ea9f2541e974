// One UDP socket shared by many STUN transactions. It keeps one receive
// pending, matches answers to requests by transaction id alone (so answers
// from a server's other address and port count), and can hand its socket
// over to a connection (`takeSocket`).
#pragma once

#include "util/stun/stun_utils.h"

#include <boost/asio/io_context.hpp>

#include <map>
#include <memory>
#include <mutex>

namespace zarvo {
namespace stun {

class StunSocket : public std::enable_shared_from_this<StunSocket>
{
public:
    // An IPv4 socket on an ephemeral port of the process-wide io service, receiving.
    static std::shared_ptr<StunSocket> create();

    explicit StunSocket(boost::asio::io_context& ioService);
    StunSocket(const StunSocket&) = delete;
    StunSocket& operator=(const StunSocket&) = delete;

    // Opens and binds the socket; failures show as a cancelled socket.
    void init();
    // The handler runs once: with the answer, the send's error, or cancelled
    // (posted) when the socket is cancelled.
    void asyncSendRequest(StunMessage message, const UdpEndpoint& destination, ResponseHandler handler);
    void cancelRequest(const TransactionId& id);
    // Final: pending requests end with cancelled, later ones are refused.
    void cancel();
    // Cancels, then hands the open socket over; the STUN receive is no longer pending.
    std::unique_ptr<udp::socket> takeSocket();
    // The bound port; 0 when the socket failed to open or was taken.
    uint16_t localPort() const;

private:
    void recvPacket();
    void packetReceived(const boost::system::error_code& error, boost::optional<StunAnswer> answer);
    void messageSent(const boost::system::error_code& error, const TransactionId& id);
    void post(ResponseHandler handler, const boost::system::error_code& error);

    std::unique_ptr<udp::socket> socket_;
    mutable std::mutex mutex_;
    std::map<TransactionId, ResponseHandler> transactions_;
    bool cancelled_ = false;
    boost::asio::io_context& ioService_;
};

} // namespace stun
} // namespace zarvo
