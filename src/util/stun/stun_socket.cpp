/*
 * Runs many STUN transactions over one UDP socket. A request stores its handler under the
 * transaction id and then sends; each finished receive looks up the id, calls the handler and
 * starts the next receive, until an error or a cancel ends the loop. Whoever takes the entry out
 * of the map, be it an answer, a failed send or a cancel, is the one to finish the request. The
 * mutex guards the map, the cancelled flag and the socket pointer, and handlers run without it.
 */
#include "util/stun/stun_socket.h"

#include "base/log.h"
#include "util/buffer.h"
#include "util/zarvo_error.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/post.hpp>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {
namespace stun {

namespace {

BufPHShort hex(const TransactionId& id)
{
    return BufPHShort(id.bytes.data(), id.bytes.size());
}

} // namespace

std::shared_ptr<StunSocket> StunSocket::create()
{
    auto socket = std::make_shared<StunSocket>(ZarvoIoServiceSingleton::instance());
    socket->init();
    return socket;
}

StunSocket::StunSocket(boost::asio::io_context& ioService)
    : socket_(new udp::socket(ioService)), ioService_(ioService)
{
}

// Has to run after a shared_ptr owns the object, because recvPacket calls shared_from_this; the
// constructor could not do this. If the open fails, the receive on the closed socket completes
// with an error, and packetReceived turns that into cancel().
void StunSocket::init()
{
    boost::system::error_code error;
    if (!socket_->open_ipv4(error))
        socket_->bind_port(0, error);
    recvPacket();
}

void StunSocket::recvPacket()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked under the lock before socket_ is used, since takeSocket leaves that pointer null
    // once the flag is set.
    if (cancelled_)
        return;
    // The pending receive holds a reference to this object, so dropping the last outside pointer
    // does not end it; cancel() or takeSocket() does.
    StunUtils::recvStunPacket(*socket_, [self = shared_from_this()](const boost::system::error_code& error,
                                                                    boost::optional<StunAnswer> answer) {
        self->packetReceived(error, std::move(answer));
    });
}

void StunSocket::packetReceived(const boost::system::error_code& error, boost::optional<StunAnswer> answer)
{
    if (error) {
        cancel();
        return;
    }
    // An undecodable datagram arrives with error 0 and no answer; it is skipped and receiving goes
    // on.
    if (answer) {
        const TransactionId& id = answer->second.transactionId_;
        ZLOG_TRACE << "Received a message: " << "TransactionId: " << hex(id) << " from ep: " << answer->first;
        ResponseHandler handler;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto found = transactions_.find(id);
            if (found != transactions_.end()) {
                handler = std::move(found->second);
                transactions_.erase(found);
            }
        }
        // Empty when the id is unknown, for instance a repeated answer or one that comes after
        // cancelRequest. The lock is released by now, so the handler may send or cancel on this
        // socket.
        if (handler) {
            ZLOG_TRACE << "calling handler to transactionId " << "TransactionId: " << hex(id);
            handler(make_error_code(ZarvoErrc::success), std::move(answer));
        }
    }
    recvPacket();
}

void StunSocket::asyncSendRequest(StunMessage message, const UdpEndpoint& destination, ResponseHandler handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) {
        post(std::move(handler), StunUtils::cancelled());
        return;
    }
    const TransactionId id = message.transactionId_;
    ZLOG_TRACE << "registering handler to transaction id " << "TransactionId: " << hex(id);
    // Stored under the same lock as the send is started, so neither a quick answer nor a failed
    // send can look for the entry too early. Ids must differ among pending requests, as the map
    // holds one handler for each.
    transactions_[id] = std::move(handler);
    StunUtils::asyncSendStunRequest(*socket_, destination, message,
                                    [self = shared_from_this(), id](const boost::system::error_code& error) {
                                        self->messageSent(error, id);
                                    });
}

void StunSocket::messageSent(const boost::system::error_code& error, const TransactionId& id)
{
    if (!error)
        return;
    ZLOG_ERROR << error.message();
    ResponseHandler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = transactions_.find(id);
        // The request was already answered or cancelled, so its handler is gone and the send error
        // is only logged.
        if (found == transactions_.end())
            return;
        handler = std::move(found->second);
        transactions_.erase(found);
    }
    handler(error, boost::none);
}

void StunSocket::cancelRequest(const TransactionId& id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = transactions_.find(id);
    if (found == transactions_.end())
        return;
    post(std::move(found->second), StunUtils::cancelled());
    transactions_.erase(found);
}

void StunSocket::cancel()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_)
        return;
    cancelled_ = true;
    if (socket_) {
        boost::system::error_code ignored;
        // Makes the pending receive complete with an error; the cancel() that follows from it
        // returns at the flag.
        socket_->cancel(ignored);
    }
    for (auto& transaction : transactions_)
        post(std::move(transaction.second), StunUtils::cancelled());
    transactions_.clear();
}

std::unique_ptr<udp::socket> StunSocket::takeSocket()
{
    // Comes before the lock because cancel() takes the same non-recursive mutex. Nothing can start
    // in between, as the flag is never reset. A second call returns null.
    cancel();
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(socket_);
}

uint16_t StunSocket::localPort() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!socket_)
        return 0;
    boost::system::error_code error;
    const UdpEndpoint local = socket_->local_endpoint(error);
    return error ? 0 : local.port();
}

// Callers hold mutex_, so the handler is queued on the io service rather than called here; a
// handler that used this socket again would otherwise deadlock.
void StunSocket::post(ResponseHandler handler, const boost::system::error_code& error)
{
    boost::asio::post(ioService_, [handler = std::move(handler), error] { handler(error, boost::none); });
}

} // namespace stun
} // namespace zarvo
