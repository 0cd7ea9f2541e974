/*
 * Carries datagrams between a framing and a socket owned elsewhere. Incoming ones wait in a
 * bounded queue until the delivering thread runs the framing's pending receive, or the framing
 * polls for more; outgoing packets are held, copied to plain bytes and passed to the owner's
 * sender. The two directions have separate locks and closed flags. Closing flushes the held
 * packets first, then drops unread datagrams and aborts the pending receive.
 */
#include "support/handed_datagram_transceiver.h"

#include "base/configuration.h"
#include "comm/packet/packet.h"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cstring>

namespace zarvo {

// 4 MiB is 4194304 bytes, which at 1400 bytes each gives 2995 whole datagrams.
const size_t HandedDatagramTransceiver::maxQueuedDatagrams = (4u << 20) / 1400;

boost::shared_ptr<HandedDatagramTransceiver>
HandedDatagramTransceiver::create(const std::string& name, const Endpoint& client, Sender sender,
                                  std::shared_ptr<ZarvoIoService> receiving)
{
    return boost::shared_ptr<HandedDatagramTransceiver>(
        new HandedDatagramTransceiver(name, client, std::move(sender), std::move(receiving)));
}

HandedDatagramTransceiver::HandedDatagramTransceiver(const std::string& name, const Endpoint& client, Sender sender,
                                                     std::shared_ptr<ZarvoIoService> receiving)
    : DeviceEndTransceiver(name), client_(client), sender_(std::move(sender)), receiving_(std::move(receiving))
{
}

void HandedDatagramTransceiver::deliver(Bytes datagram)
{
    std::lock_guard<HeldDatagrams::Mutex> lock(receiveMutex_);
    // A full queue drops the newcomer and keeps the older datagrams. Queuing alone wakes no
    // receive: takeDelivered has to follow, or a receive that already waits stays pending.
    if (receiveClosed_ || queued_.size() >= maxQueuedDatagrams)
        return;
    queued_.push_back(std::move(datagram));
}

// Bounded by what is queued: only the calling thread delivers, and each
// round takes one datagram.
void HandedDatagramTransceiver::takeDelivered()
{
    HeldDatagrams::Lock lock(receiveMutex_);
    // Makes asyncRecvPacket, when a handler calls it to receive again, only register the receive;
    // the loop below then completes it on this thread.
    taking_ = true;
    while (pending_ && !queued_.empty()) {
        const size_t length = takeOldest(buffer_, capacity_);
        RecvHandler handler;
        // The swap empties pending_ before the handler runs, so the handler can register the next
        // receive. The lock is let go for the call because that registration and recvWaitingPacket
        // take receiveMutex_ themselves. With three datagrams queued, a handler may get the first
        // here, poll the other two and register again; the loop then ends on the empty queue.
        handler.swap(pending_);
        lock.unlock();
        handler(boost::system::error_code(), length);
        lock.lock();
    }
    // Cleared under the same lock as the loop's last test, so a receive registered later sees
    // false and posts its own completion if a datagram waits.
    taking_ = false;
}

int32_t HandedDatagramTransceiver::keepAliveInterval() const
{
    return Configuration::instance->microKeepAliveInterval(false);
}

int32_t HandedDatagramTransceiver::keepAliveTimeOut() const
{
    return Configuration::instance->microKeepAliveTimeOut(false);
}

int32_t HandedDatagramTransceiver::trSendPacket(std::shared_ptr<Packet> packet)
{
    // The result tells only whether the packet was accepted, not whether it has gone out.
    const int32_t result = trQueuePacket(std::move(packet));
    trSendQueued();
    return result;
}

int32_t HandedDatagramTransceiver::trQueuePacket(std::shared_ptr<Packet> packet)
{
    std::lock_guard<HeldDatagrams::Mutex> lock(mutex_);
    if (closed_)
        return SEND_REFUSED_CLOSED;
    held_.add(std::move(packet));
    return SEND_ACCEPTED;
}

void HandedDatagramTransceiver::trSendQueued()
{
    // The lock itself is passed on, so that held_ can let go of it while sendHeld runs.
    HeldDatagrams::Lock lock(mutex_);
    held_.send(lock);
}

void HandedDatagramTransceiver::holdSends()
{
    std::lock_guard<HeldDatagrams::Mutex> lock(mutex_);
    held_.hold();
}

void HandedDatagramTransceiver::releaseSends()
{
    HeldDatagrams::Lock lock(mutex_);
    held_.release(lock);
}

// Without the mutex, as the held packets' one sender: once trClose has
// returned, the owner of the sender may be gone, and a close waits for this
// send to end; nothing is kept after a close.
void HandedDatagramTransceiver::sendHeld(const HeldDatagrams::Packets& packets)
{
    // The sender gets this vector by non-const reference and may change it, so each batch starts
    // from an empty one.
    outgoing_.clear();
    for (const std::shared_ptr<Packet>& packet : packets) {
        const auto& out = packet->getOBuffer();
        outgoing_.emplace_back(out->start(), out->start() + out->used());
    }
    sender_(outgoing_, client_);
}

void HandedDatagramTransceiver::asyncRecvPacket(unsigned char* buffer, uint64_t capacity, RecvHandler handler)
{
    std::lock_guard<HeldDatagrams::Mutex> lock(receiveMutex_);
    if (receiveClosed_) {
        postReceived(handler, boost::asio::error::operation_aborted, 0);
        return;
    }
    // There is room for one pending receive: a second call before completion would replace the
    // first one's buffer and handler. The buffer must stay valid until the handler runs.
    buffer_ = buffer;
    capacity_ = capacity;
    pending_ = handler;
    if (!queued_.empty() && !taking_)
        completePending();
}

boost::optional<unsigned long> HandedDatagramTransceiver::recvWaitingPacket(unsigned char* buffer, uint64_t capacity)
{
    std::lock_guard<HeldDatagrams::Mutex> lock(receiveMutex_);
    // None means that nothing waits or the receive side is closed; an empty datagram gives a
    // length of 0 instead.
    if (receiveClosed_ || queued_.empty())
        return boost::none;
    return takeOldest(buffer, capacity);
}

size_t HandedDatagramTransceiver::takeOldest(unsigned char* buffer, uint64_t capacity)
{
    const Bytes& datagram = queued_.front();
    // A datagram longer than the buffer loses its tail: 1400 bytes into a capacity of 1000 return
    // 1000, and the pop discards the rest.
    const size_t length = std::min<size_t>(datagram.size(), capacity);
    std::memcpy(buffer, datagram.data(), length);
    queued_.pop_front();
    return length;
}

void HandedDatagramTransceiver::completePending()
{
    const size_t length = takeOldest(buffer_, capacity_);
    RecvHandler handler;
    handler.swap(pending_);
    postReceived(handler, boost::system::error_code(), length);
}

void HandedDatagramTransceiver::trClose()
{
    {
        HeldDatagrams::Lock lock(mutex_);
        if (closed_)
            return;
        // Packets accepted earlier still go out, so this comes before closed_ turns queuing away.
        held_.sendNow(lock);
        closed_ = true;
    }
    // Taken only after mutex_ is released, so a close never holds both locks.
    std::lock_guard<HeldDatagrams::Mutex> lock(receiveMutex_);
    receiveClosed_ = true;
    queued_.clear();
    if (!pending_)
        return;
    RecvHandler handler;
    handler.swap(pending_);
    postReceived(handler, boost::asio::error::operation_aborted, 0);
}

} // namespace zarvo
