/*
 * Plays a relay connection by script: handlers are stored or answered under one mutex, and
 * completions are posted to the io context, so no handler runs inside the call that caused it.
 * Sends work only between a successful completeConnect and stop, while delivered packets wait in a
 * queue until a receive is armed. Stopping is final: it completes what is pending with an error,
 * and later connects, sends and receives get the same error.
 */
#include "support/fallback_fakes.h"

#include "util/zarvo_error.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>

namespace zarvo {

namespace {

boost::system::error_code stoppedError()
{
    return boost::system::error_code(2, ZarvoErrorCategoryContainer::category());
}

} // namespace

boost::shared_ptr<FakeFallbackConnection> FakeFallbackConnection::create(boost::asio::io_context& io,
                                                                         const std::string& name)
{
    return boost::shared_ptr<FakeFallbackConnection>(new FakeFallbackConnection(io, name));
}

// The io context is held by reference and must outlive the connection.
FakeFallbackConnection::FakeFallbackConnection(boost::asio::io_context& io, std::string name)
    : io_(io), name_(std::move(name))
{
}

void FakeFallbackConnection::asyncConnect(ConnectHandler handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
        boost::asio::post(io_, [handler] { handler(stoppedError()); });
        return;
    }
    connectHandler_ = std::move(handler);
}

void FakeFallbackConnection::completeConnect(const boost::system::error_code& error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connectHandler_)
        return;
    // Takes effect before the handler is posted, so the handler can send straight away. A failed
    // connect leaves the connection neither open nor closed.
    open_ = !error;
    ConnectHandler handler;
    handler.swap(connectHandler_);
    boost::asio::post(io_, [handler, error] { handler(error); });
}

void FakeFallbackConnection::asyncSendPacket(const uint8_t* data, std::size_t length, SendHandler handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A send before the connect succeeds fails like one after stop: its bytes are not recorded and
    // its handler gets the error.
    const boost::system::error_code error = open_ ? boost::system::error_code() : stoppedError();
    if (open_) {
        sent_.emplace_back(data, data + length);
        ++stats_.numwrite;
        stats_.writebytes += length;
    }
    // The bytes are recorded and counted by now, so a held send that is later completed with an
    // error still shows in sent and in the statistics. Sends on a connection that is not open are
    // not held.
    if (open_ && holdSends_) {
        heldSends_.push_back(std::move(handler));
        return;
    }
    boost::asio::post(io_, [handler, error] { handler(error); });
}

void FakeFallbackConnection::setKind(bool micro, bool keepAlive)
{
    std::lock_guard<std::mutex> lock(mutex_);
    micro_ = micro;
    keepAlive_ = keepAlive;
}

void FakeFallbackConnection::holdSends()
{
    std::lock_guard<std::mutex> lock(mutex_);
    holdSends_ = true;
}

bool FakeFallbackConnection::completeSend(const boost::system::error_code& error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (heldSends_.empty())
        return false;
    SendHandler handler = std::move(heldSends_.front());
    heldSends_.erase(heldSends_.begin());
    boost::asio::post(io_, [handler, error] { handler(error); });
    return true;
}

size_t FakeFallbackConnection::heldSends() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return heldSends_.size();
}

void FakeFallbackConnection::asyncRecvPacket(uint8_t* buffer, std::size_t capacity, RecvHandler handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
        boost::asio::post(io_, [handler] { handler(stoppedError(), 0); });
        return;
    }
    recvHandler_ = std::move(handler);
    recvBuffer_ = buffer;
    recvCapacity_ = capacity;
    deliverPending();
}

void FakeFallbackConnection::deliver(const std::vector<uint8_t>& packet)
{
    std::lock_guard<std::mutex> lock(mutex_);
    arrived_.push_back(packet);
    deliverPending();
}

void FakeFallbackConnection::deliverPending()
{
    // One receive takes one packet; the others keep their order for later receives.
    if (!recvHandler_ || arrived_.empty())
        return;
    const std::vector<uint8_t> packet = arrived_.front();
    arrived_.erase(arrived_.begin());
    const std::size_t n = std::min(packet.size(), recvCapacity_);
    // An empty vector may give a null data pointer, which memcpy must not get even for zero bytes.
    if (n != 0)
        std::memcpy(recvBuffer_, packet.data(), n);
    ++stats_.numread;
    // Counts the bytes copied, not the packet's size: 1500 bytes into a buffer of 1000 add 1000,
    // and the other 500 are dropped.
    stats_.readbytes += n;
    RecvHandler handler;
    handler.swap(recvHandler_);
    boost::asio::post(io_, [handler, n] { handler(boost::system::error_code(), n); });
}

bool FakeFallbackConnection::stop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first call does the work and returns true, so pending handlers are completed once.
    if (closed_)
        return false;
    closed_ = true;
    open_ = false;
    if (connectHandler_) {
        ConnectHandler handler;
        handler.swap(connectHandler_);
        boost::asio::post(io_, [handler] { handler(stoppedError()); });
    }
    if (recvHandler_) {
        RecvHandler handler;
        handler.swap(recvHandler_);
        boost::asio::post(io_, [handler] { handler(stoppedError(), 0); });
    }
    for (SendHandler& handler : heldSends_)
        boost::asio::post(io_, [handler] { handler(stoppedError()); });
    heldSends_.clear();
    return true;
}

bool FakeFallbackConnection::isOpen() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

bool FakeFallbackConnection::isClosed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

std::string FakeFallbackConnection::stateString() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_ ? "FB_CLOSED" : open_ ? "FB_DATA" : "FB_CONNECTING";
}

ConnectionStats FakeFallbackConnection::getConnectionStats() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}

void FakeFallbackConnection::setStats(const ConnectionStats& stats)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Later traffic adds to these values: with numwrite set to 100, the next send on an open
    // connection makes it 101.
    stats_ = stats;
}

std::vector<std::vector<uint8_t>> FakeFallbackConnection::sent() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

} // namespace zarvo
