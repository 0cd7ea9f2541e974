/*
 * Cuts the TCP byte stream into packets by the length field in each header. A receive gathers at
 * least a header, then the rest of the packet, and copies it to the caller; bytes read beyond it
 * stay in buffer_ for the next receive. A send made from inside a send handler may be written
 * directly, with completeSends looping to report it. Each direction stores a single handler, so it
 * has room for one outstanding operation. Handlers are called without the mutex held, because they
 * may start the next operation, which locks it.
 */
#include "comm/fallback/packet_connection_tcp.h"

#include "base/configuration.h"
#include "base/log.h"
#include "comm/packet/logutil.h"
#include "util/zarvo_error.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <cstring>
#include <sstream>

ZARVO_LOG_MODULE(FALLBACK);

namespace zarvo {

namespace {

// How long close waits for unsent bytes to leave.
constexpr int lingerSeconds = 1;

const PacketConnectionTCP::TcpEndpoint unsetEndpoint(boost::asio::ip::address_v4::any(), 0);

} // namespace

PacketConnectionTCP::PacketConnectionTCP(boost::asio::io_context& io)
    : socket_(io), local_(unsetEndpoint), remote_(unsetEndpoint)
{
}

std::string PacketConnectionTCP::name() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return name_;
}

PacketConnectionTCP::TcpEndpoint PacketConnectionTCP::localEndpoint() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return local_;
}

PacketConnectionTCP::TcpEndpoint PacketConnectionTCP::remoteEndpoint() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return remote_;
}

ConnectionStats PacketConnectionTCP::stats() const { return counters_.stats(); }

void PacketConnectionTCP::asyncConnect(const TcpEndpoint& endpoint, Handler handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    socket_.async_connect(endpoint, [this, handler = std::move(handler)](const boost::system::error_code& error) {
        handleConnect(error, handler);
    });
}

void PacketConnectionTCP::handleConnect(const boost::system::error_code& error, Handler handler)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        boost::system::error_code ignored;
        if (!socket_.is_open() ||
            socket_.set_option(boost::asio::ip::tcp::no_delay(Configuration::instance->fallbackTcpNoDelay(false)),
                               ignored)) {
            ZLOG_DEBUG << name_ << " could not set tcp nodelay so running without this feature";
        }
    }
    boost::system::error_code ignored;
    TcpEndpoint local = socket_.local_endpoint(ignored);
    if (ignored)
        local = unsetEndpoint;
    TcpEndpoint remote = socket_.remote_endpoint(ignored);
    if (ignored)
        remote = unsetEndpoint;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        local_ = local;
        remote_ = remote;
        std::ostringstream name;
        name << "TCP Connection " << local << " <-> " << remote;
        name_ = name.str();
    }
    handler(error);
}

void PacketConnectionTCP::asyncSendPacket(const uint8_t* data, std::size_t length, Handler handler)
{
    // Logged before the lock is taken, because localEndpoint and remoteEndpoint lock the same
    // non-recursive mutex.
    PacketLogUtil::logSender(localEndpoint(), remoteEndpoint(), data, length);
    counters_.sent(length);
    std::lock_guard<std::mutex> lock(mutex_);
    sendHandler_ = std::move(handler);
    // After a full write, completeSends sees sentInPlace_ and calls the handler stored above. If
    // the kernel takes only 600 of 1000 bytes, the other 400 go through async_write, whose
    // completion reports the send.
    if (chainsInPlace()) {
        const std::size_t written = writeInPlace(data, length);
        if (written == length) {
            sentInPlace_ = true;
            return;
        }
        data += written;
        length -= written;
    }
    boost::asio::async_write(socket_, boost::asio::buffer(data, length),
                             [this](const boost::system::error_code& error, std::size_t) { completeSends(error); });
}

// Requires the thread that is running a send handler in completeSends, as the loop there reports
// an in-place write. The cap on chained sends makes a busy sender give the thread back to the io
// service.
bool PacketConnectionTCP::chainsInPlace() const
{
    return completingSendsOn_ == std::this_thread::get_id() && sendsChained_ < sendsChainedAtMost;
}

std::size_t PacketConnectionTCP::writeInPlace(const uint8_t* data, std::size_t length)
{
    // MSG_DONTWAIT avoids blocking on a full socket buffer while the mutex is held, and
    // MSG_NOSIGNAL gives an error instead of SIGPIPE. An error counts as nothing written, so
    // async_write tries the bytes again and reports any failure.
    const ssize_t written = ::send(socket_.native_handle(), data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    return written > 0 ? static_cast<std::size_t>(written) : 0;
}

// Loops instead of recursing, so chained sends do not deepen the stack. The handler is swapped out
// before the call because it may store the next send's handler in the same member.
void PacketConnectionTCP::completeSends(boost::system::error_code error)
{
    for (int chained = 0;; ++chained) {
        Handler handler;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            handler.swap(sendHandler_);
            sentInPlace_ = false;
            completingSendsOn_ = std::this_thread::get_id();
            sendsChained_ = chained;
        }
        handler(error);
        // The error belongs to the first send only; later rounds report in-place writes that went
        // out in full.
        error = {};
        // Declared after the handler, so released before it: the handler
        // may hold the last reference to the owner.
        std::lock_guard<std::mutex> lock(mutex_);
        completingSendsOn_ = std::thread::id();
        if (!sentInPlace_)
            return;
    }
}

void PacketConnectionTCP::asyncRecvPacket(uint8_t* buffer, std::size_t capacity, RecvHandler handler)
{
    recvHandler_ = std::move(handler);
    recvBuffer_ = buffer;
    recvCapacity_ = capacity;
    if (held_ >= headerLength) {
        // Served from the buffer without a socket read, but still on an io
        // thread: a caller that re-arms from its handler must not nest.
        boost::asio::post(socket_.get_executor(), [this] { processHeader(); });
        return;
    }
    readAtLeast(headerLength - held_, &PacketConnectionTCP::headerRead);
}

// Offers all the free buffer space but completes once the missing bytes are in. With 30 bytes of a
// 100-byte packet held, it waits for at least 70; any surplus belongs to later packets.
void PacketConnectionTCP::readAtLeast(std::size_t missing,
                                      void (PacketConnectionTCP::*next)(const boost::system::error_code&, std::size_t))
{
    std::lock_guard<std::mutex> lock(mutex_);
    boost::asio::async_read(socket_, boost::asio::buffer(buffer_.data() + held_, bufferSize - held_),
                            boost::asio::transfer_at_least(missing),
                            [this, next](const boost::system::error_code& error, std::size_t count) {
                                (this->*next)(error, count);
                            });
}

void PacketConnectionTCP::headerRead(const boost::system::error_code& error, std::size_t count)
{
    if (error) {
        complete(error, count);
        return;
    }
    held_ += count;
    processHeader();
}

void PacketConnectionTCP::bodyRead(const boost::system::error_code& error, std::size_t count)
{
    if (error) {
        complete(error, 0);
        return;
    }
    held_ += count;
    deliver(lengthField());
}

// Big-endian: bytes 0x05 and 0xDC give 1500. The value counts the header too, which is why
// processHeader refuses anything smaller than headerLength.
uint16_t PacketConnectionTCP::lengthField() const { return uint16_t((buffer_[14] << 8) | buffer_[15]); }

void PacketConnectionTCP::processHeader()
{
    if (held_ < headerLength) {
        ZLOG_ERROR << "Invalid packet size is less then " << headerLength;
        complete(make_error_code(ZarvoErrc::invalidHeader), 0);
        return;
    }
    const uint16_t length = lengthField();
    if (length < headerLength) {
        ZLOG_ERROR << "Invalid packet header, size: " << length;
        complete(make_error_code(ZarvoErrc::invalidHeader), 0);
        return;
    }
    if (held_ < length) {
        readAtLeast(length - held_, &PacketConnectionTCP::bodyRead);
        return;
    }
    deliver(length);
}

void PacketConnectionTCP::deliver(std::size_t length)
{
    counters_.received(length);
    if (recvCapacity_ < length) {
        ZLOG_ERROR << "Supplied buffer is too small to handle the packet.";
        complete(make_error_code(ZarvoErrc::bufferTooSmall), 0);
        return;
    }
    if (held_ < length) {
        complete(make_error_code(ZarvoErrc::socketClosedInPacket), 0);
        return;
    }
    std::memcpy(recvBuffer_, buffer_.data(), length);
    // The ranges may overlap, hence memmove. With 150 bytes held and a 100-byte packet, the last
    // 50 move to the front, where the next receive looks for a header.
    std::memmove(buffer_.data(), buffer_.data() + length, held_ - length);
    held_ -= length;
    PacketLogUtil::logReceiver(localEndpoint(), remoteEndpoint(), recvBuffer_, length);
    complete(boost::system::error_code(), length);
}

// Empties the member before the call, because the handler may start the next receive and store a
// new handler there.
void PacketConnectionTCP::complete(const boost::system::error_code& error, std::size_t length)
{
    RecvHandler handler;
    handler.swap(recvHandler_);
    handler(error, length);
}

// Errors are only logged, so a failed step does not keep the socket from being closed. Linger is
// set first because it governs how the close treats unsent bytes. Pending operations complete with
// an error, so their handlers can still run after this returns.
void PacketConnectionTCP::close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ZLOG_DEBUG << name_ << " close()";
    boost::system::error_code error;
    if (socket_.is_open()) {
        if (socket_.set_option(boost::asio::socket_base::linger(true, lingerSeconds), error))
            ZLOG_WARN << name_ << " An error occurred when setting linger option operations on socket: "
                      << error.value() << ": " << error.message();
        ZLOG_DEBUG << " socket_.shutdown";
        if (socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, error))
            ZLOG_DEBUG << " An error occurred when shutting down socket: " << error.value() << ": "
                       << error.message();
    }
    ZLOG_DEBUG << " socket_.close";
    if (socket_.close(error))
        ZLOG_DEBUG << " An error occurred when closing socket: " << error.value() << ": " << error.message();
}

} // namespace zarvo
