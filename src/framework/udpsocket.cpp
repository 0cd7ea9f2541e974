/*
 * Binds one UDP socket and reads it in a loop: each completion hands its datagram to the handler,
 * then arms the next receive. All receives share one buffer and one sender endpoint, so run must
 * be called once only; a second loop would write over the first. Pending receives, sends and
 * posted retries hold a shared reference, so the object lives until the last of them has finished.
 * Closing stops the socket, which ends the loop, and the destructor closes it.
 */
#include "framework/udpsocket.h"

#include "base/log.h"
#include "comm/packet/logutil.h"
#include "util/event.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/post.hpp>

#include <new>
#include <utility>

ZARVO_LOG_MODULE(MESSAGE);

namespace {

bool isValidPort(int port) { return port >= 0 && port <= 0xFFFF; }

} // namespace

boost::shared_ptr<UDPSocket> UDPSocket::createUDPSocket(int port, boost::asio::io_context& ioService,
                                                        ReceiveHandler onReceive, int& reason)
{
    // Nothrow turns a failed allocation of this object, large because it contains the receive
    // buffer, into the null pointer tested below.
    boost::shared_ptr<UDPSocket> socket(new (std::nothrow) UDPSocket(ioService, std::move(onReceive)));
    if (!socket) {
        ZLOG_ERROR << "Can't create UDP socket: " << "Out of memory for socket";
        reason = zarvo::Event::UDP_SOCKET_CREATION_ERROR;
        return socket;
    }
    // On failure the only reference is dropped here, so the destructor closes whatever init had
    // opened.
    if (!socket->init(port, reason))
        return boost::shared_ptr<UDPSocket>();
    return socket;
}

UDPSocket::UDPSocket(boost::asio::io_context& ioService, ReceiveHandler onReceive)
    : onReceive_(std::move(onReceive)), ioService_(ioService), socket_(ioService)
{
}

UDPSocket::~UDPSocket()
{
    ZLOG_TRACE << "UDPSocket::~UDPSocket";
    boost::system::error_code ignored;
    socket_.close(ignored);
}

bool UDPSocket::init(int port, int& reason)
{
    boost::system::error_code error;
    // The range is tested before the cast, because 65536 would wrap to 0 and bind a port of the
    // system's choice instead of failing. A failed open skips the bind and keeps its own error.
    if (!isValidPort(port))
        error = boost::asio::error::invalid_argument;
    else if (!socket_.open(error))
        socket_.bind_port(static_cast<uint16_t>(port), error);
    if (error) {
        ZLOG_ERROR << "Can't create UDP socket on port: " << port << ": " << "open: " << error.message() << "; "
                   << error.category().name() << ":" << error.value();
        reason = zarvo::Event::UDP_SOCKET_CREATION_ERROR;
        return false;
    }

    // The socket is already bound here, so failing to read its address is logged and does not fail
    // the creation.
    boost::system::error_code localError;
    localEndpoint_ = socket_.local_endpoint(localError);
    if (localError) {
        ZLOG_WARN << "Could not get local endpoint " << localError.message();
    }
    int sendSize = 0;
    int receiveSize = 0;
    boost::system::error_code sizeError;
    socket_.bufferSizes(sendSize, receiveSize, sizeError);
    ZLOG_INFO << "UDP socket created, bound to " << localEndpoint_ << ". Send buffer size: " << sendSize
              << ", Recv buffer size: " << receiveSize;
    return true;
}

void UDPSocket::run()
{
    ZLOG_TRACE << "UDPSocket::run() " << this;
    receiveMessage();
}

void UDPSocket::receiveMessage()
{
    ZLOG_TRACE << "socket_.async_receive_from " << this;
    // The operation writes into members, so the captured reference must keep this object alive
    // until the handler has run.
    socket_.async_receive_from(boost::asio::buffer(receiveBuffer_), senderEndpoint_,
                               [self = shared_from_this()](const boost::system::error_code& error, std::size_t bytes) {
                                   self->receiveHandler(error, bytes);
                               });
}

void UDPSocket::receiveHandler(const boost::system::error_code& error, std::size_t bytes)
{
    ZLOG_TRACE << "UDPSocket::receiveHandler " << this;
    if (error) {
        handleReceiveError(error);
        return;
    }
    // Only an unbroken run of failures counts: 99 failures, one datagram and 99 more failures
    // leave the loop running.
    consecutiveReceiveFailures_ = 0;
    zarvo::PacketLogUtil::logReceiver(localEndpoint_.port(), senderEndpoint_, receiveBuffer_.data(), bytes);
    // The handler must return before the next receive is armed, since that receive may overwrite
    // the bytes and the sender.
    onReceive_(receiveBuffer_.data(), bytes, senderEndpoint_);
    receiveMessage();
}

void UDPSocket::handleReceiveError(const boost::system::error_code& error)
{
    // Tested first, so that the failure caused by close ends the loop without being counted or
    // armed again.
    if (socket_.isStopped()) {
        ZLOG_TRACE << ": Exception while closing... not error: " << error.category().name() << ":"
                   << error.value();
        return;
    }
    ZLOG_DEBUG << ": Caught an exception (" << error.value() << ") " << error.message();
    // Only a deliberate cancel aborts a receive; nobody wants more data then.
    if (error == boost::asio::error::operation_aborted)
        return;
    // The hundredth failure in a row returns without posting a retry, so nothing is armed any
    // more; sending is not affected.
    if (++consecutiveReceiveFailures_ >= maxConsecutiveReceiveFailures) {
        ZLOG_ERROR << "UDP receive failed " << consecutiveReceiveFailures_
                   << " times in a row, no longer receiving on " << localEndpoint_;
        return;
    }
    // Posted, so that a socket that fails at once does not recurse.
    boost::asio::post(ioService_, [self = shared_from_this()] { self->receiveMessage(); });
}

void UDPSocket::sendMessage(udp_endpoint destination, boost::shared_ptr<unsigned char[]> data, std::size_t length)
{
    // An IPv6 socket takes only IPv6 endpoints, so a.b.c.d becomes ::ffff:a.b.c.d with the same
    // port.
    if (destination.address().is_v4() && !localEndpoint_.address().is_v4()) {
        destination = udp_endpoint(boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped,
                                                                    destination.address().to_v4()),
                                   destination.port());
    }
    zarvo::PacketLogUtil::logSender(localEndpoint_.port(), destination, data.get(), length);
    // The handler captures data because asio does not copy the bytes; they must stay valid until
    // the send completes.
    socket_.async_send_to(boost::asio::buffer(data.get(), length), destination,
                          [self = shared_from_this(), data](const boost::system::error_code& error, std::size_t) {
                              messageSent(self, data, error);
                          });
}

// A failed send is only logged, as sendMessage has returned long before and its caller gets no
// result.
void UDPSocket::messageSent(const boost::shared_ptr<UDPSocket>&, const boost::shared_ptr<unsigned char[]>&,
                            const boost::system::error_code& error)
{
    if (error) {
        ZLOG_ERROR << "Failed to send UDP packet: " << error.message();
        return;
    }
    ZLOG_AT(zarvo::LogMask::trffc) << "packet sent";
}

void UDPSocket::close()
{
    ZLOG_TRACE << " UDPSocket::close" << this;
    boost::system::error_code ignored;
    socket_.stopSendRecv(ignored);
}
