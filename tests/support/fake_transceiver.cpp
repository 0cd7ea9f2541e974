/*
 * Simulates a connection in memory: a packet accepted on one end is copied as encoded bytes into
 * the other end's inbox, and from there into the buffer of an armed receive or to a caller that
 * polls. Handlers are kept until an event completes them, then swapped out under the mutex and
 * posted to the shared io service. Each end has its own mutex, which the methods ending in Locked
 * and postConnectCompletion expect to be held. Call join before sending, since without a peer the
 * bytes go nowhere.
 */
#include "support/fake_transceiver.h"

#include "comm/packet/packet.h"
#include "util/zarvo_error.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace zarvo {

boost::shared_ptr<FakeTransceiver> FakeTransceiver::create(const std::string& name, const Settings& settings)
{
    return boost::shared_ptr<FakeTransceiver>(new FakeTransceiver(name, settings));
}

FakeTransceiver::FakeTransceiver(const std::string& name, const Settings& settings)
    : Transceiver(name, settings.tagSupported), settings_(settings)
{
}

void FakeTransceiver::join(const boost::shared_ptr<FakeTransceiver>& a, const boost::shared_ptr<FakeTransceiver>& b)
{
    std::lock_guard<std::mutex> lockA(a->mutex_);
    std::lock_guard<std::mutex> lockB(b->mutex_);
    // Each end refers to the other weakly, so a joined pair does not keep itself alive.
    a->peer_ = b;
    b->peer_ = a;
}

bool FakeTransceiver::isOpenConn() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return !closed_;
}

bool FakeTransceiver::isClosedConn() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

int32_t FakeTransceiver::trSendPacket(std::shared_ptr<Packet> packet)
{
    Bytes bytes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            return SEND_REFUSED_CLOSED;
        if (sendAnswer_ != SEND_ACCEPTED)
            return sendAnswer_;
        const auto& out = packet->getOBuffer();
        bytes.assign(out->start(), out->start() + out->size());
        handedOver_.push_back(bytes);
    }
    // Called after the lock is released, because sendToPeer takes the same mutex, which is not
    // recursive. The packet counts as accepted even when the peer is gone or closed.
    sendToPeer(bytes);
    return SEND_ACCEPTED;
}

Framing::result_t FakeTransceiver::canSendPacket()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return canSend_;
}

void FakeTransceiver::asyncRecvPacket(unsigned char* buffer, uint64_t capacity, RecvHandler handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
        post([handler] { handler(boost::asio::error::operation_aborted, 0); });
        return;
    }
    recvHandler_ = std::move(handler);
    recvBuffer_ = buffer;
    recvCapacity_ = capacity;
    // A packet that came earlier completes the receive now, though the handler still runs later.
    // The buffer must stay valid until then, since a later arrival is written straight into it.
    completeReceiveLocked();
}

boost::optional<unsigned long> FakeTransceiver::recvWaitingPacket(unsigned char* buffer, uint64_t capacity)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (inbox_.empty() || arrivalsHeld_)
        return boost::none;
    return takeOldestArrivalLocked(buffer, capacity);
}

void FakeTransceiver::asyncConnect(ConnectHandler handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    connectHandler_ = std::move(handler);
    if (settings_.connectAtOnce)
        postConnectCompletion(boost::system::error_code());
}

void FakeTransceiver::trClose()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++closeCalls_;
    if (closed_)
        return;
    closed_ = true;
    if (connectHandler_)
        postConnectCompletion(boost::system::error_code(2, ZarvoErrorCategoryContainer::category()));
    if (recvHandler_) {
        RecvHandler aborted;
        aborted.swap(recvHandler_);
        post([aborted] { aborted(boost::asio::error::operation_aborted, 0); });
    }
    // Wakes takeArrived, which would otherwise sit out its full wait on a closed end.
    arrived_.notify_all();
}

bool FakeTransceiver::completeConnect(const boost::system::error_code& error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connectHandler_)
        return false;
    postConnectCompletion(error);
    return true;
}

void FakeTransceiver::postConnectCompletion(const boost::system::error_code& error)
{
    ConnectHandler handler;
    // The swap leaves no pending connect, so a close after completeConnect does not complete it a
    // second time.
    handler.swap(connectHandler_);
    // The handler runs without the lock, so it may call back into this object, and the count goes
    // up only after it returns. Holding self keeps the object alive until then.
    post([self = shared_from_this(), handler, error] {
        handler(error);
        std::lock_guard<std::mutex> lock(self->mutex_);
        ++self->connectCompletionsRun_;
    });
}

int FakeTransceiver::connectCompletionsRun() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connectCompletionsRun_;
}

void FakeTransceiver::setSendAnswer(int32_t answer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    sendAnswer_ = answer;
}

void FakeTransceiver::setCanSend(Framing::result_t answer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    canSend_ = answer;
}

void FakeTransceiver::sendToPeer(const Bytes& bytes)
{
    boost::shared_ptr<FakeTransceiver> peer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        peer = peer_.lock();
    }
    // The lock is released first: if both ends sent at once while holding their own mutexes, each
    // would wait for the other's.
    if (peer)
        peer->receive(bytes);
}

void FakeTransceiver::holdArrivals()
{
    std::lock_guard<std::mutex> lock(mutex_);
    arrivalsHeld_ = true;
}

void FakeTransceiver::releaseArrivals()
{
    std::lock_guard<std::mutex> lock(mutex_);
    arrivalsHeld_ = false;
    completeReceiveLocked();
}

bool FakeTransceiver::failReceive(const boost::system::error_code& error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!recvHandler_)
        return false;
    RecvHandler failed;
    failed.swap(recvHandler_);
    post([failed, error] { failed(error, 0); });
    return true;
}

bool FakeTransceiver::takeArrived(Bytes& out, std::chrono::milliseconds wait)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // A close ends the wait early, but packets that arrived before it can still be taken. Held
    // arrivals can be taken too, since arrivalsHeld_ is not looked at here.
    if (!arrived_.wait_for(lock, wait, [this] { return !inbox_.empty() || closed_; }) || inbox_.empty())
        return false;
    out = std::move(inbox_.front());
    inbox_.pop_front();
    return true;
}

std::vector<FakeTransceiver::Bytes> FakeTransceiver::handedOver() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return handedOver_;
}

int FakeTransceiver::closeCalls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return closeCalls_;
}

void FakeTransceiver::holdSends()
{
    std::lock_guard<std::mutex> lock(mutex_);
    holders_.push_back(std::this_thread::get_id());
}

void FakeTransceiver::releaseSends()
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto last = std::find(holders_.rbegin(), holders_.rend(), std::this_thread::get_id());
    // The base of a reverse iterator lies one place further on, hence the next. With holders A, B,
    // A and thread A releasing, last stands at index 2 and that entry is erased, leaving A, B. A
    // release without a hold changes nothing.
    if (last != holders_.rend())
        holders_.erase(std::next(last).base());
}

bool FakeTransceiver::holdsSendsHere() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(holders_.begin(), holders_.end(), std::this_thread::get_id()) != holders_.end();
}

void FakeTransceiver::receive(const Bytes& bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_)
        return;
    inbox_.push_back(bytes);
    completeReceiveLocked();
    arrived_.notify_all();
}

void FakeTransceiver::completeReceiveLocked()
{
    // One armed receive takes one packet: if three held arrivals are released, the first completes
    // the receive and two stay queued for later calls.
    if (!recvHandler_ || inbox_.empty() || arrivalsHeld_)
        return;
    const size_t length = takeOldestArrivalLocked(recvBuffer_, recvCapacity_);
    RecvHandler handler;
    handler.swap(recvHandler_);
    post([handler, length] { handler(boost::system::error_code(), length); });
}

size_t FakeTransceiver::takeOldestArrivalLocked(unsigned char* buffer, uint64_t capacity)
{
    const Bytes bytes = std::move(inbox_.front());
    inbox_.pop_front();
    // The rest of an oversized packet is lost: 1500 bytes into a capacity of 1000 give a length of
    // 1000, and the inbox entry is gone.
    const size_t length = std::min<uint64_t>(bytes.size(), capacity);
    std::memcpy(buffer, bytes.data(), length);
    return length;
}

void FakeTransceiver::post(std::function<void()> work)
{
    boost::asio::post(ZarvoIoServiceSingleton::instance(), std::move(work));
}

} // namespace zarvo
