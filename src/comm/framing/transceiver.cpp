/*
 * Holds what the transports share: defaults of the base class, and a batcher that passes encoded
 * packets on in the order they came. Packets wait in packets_ while the calling thread holds and a
 * batch has room; sendKept swaps them out and calls sendAll_ unlocked. The sending_ flag makes one
 * thread the sender, and the others leave their packets to it.
 */
#include "comm/framing/transceiver.h"

#include "base/log.h"
#include "comm/packet/packet.h"
#include "util/udp_socket.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/defer.hpp>

#include <algorithm>
#include <iterator>

// The transceivers log under this module; the base itself writes no line.
ZARVO_LOG_MODULE(TRANSCEIVE);

namespace zarvo {

void Transceiver::deferReceived(boost::asio::io_context& receiving, RecvHandler handler,
                                const boost::system::error_code& error, unsigned long length)
{
    boost::asio::defer(receiving, [handler = std::move(handler), error, length] { handler(error, length); });
}

std::shared_ptr<ZarvoIoService> Transceiver::receivingService() const
{
    return ZarvoIoServiceSingleton::instanceUnowned();
}

const size_t HeldDatagrams::maxHeld = udp::batchDatagrams;

HeldDatagrams::HeldDatagrams(std::function<void(const Packets&, const Datagrams&)> sendAll)
    : sendAll_(std::move(sendAll))
{
    packets_.reserve(maxHeld);
    inSend_.reserve(maxHeld);
    datagrams_.reserve(maxHeld);
}

HeldDatagrams::~HeldDatagrams() = default;

void HeldDatagrams::hold() { holders_.push_back(std::this_thread::get_id()); }

void HeldDatagrams::release(Lock& lock)
{
    // The base() of a reverse iterator lies one past its element, so next(last).base() is the
    // entry itself: with holders {A, B, A}, A's release leaves {A, B}, and A still holds.
    const auto last = std::find(holders_.rbegin(), holders_.rend(), std::this_thread::get_id());
    if (last != holders_.rend())
        holders_.erase(std::next(last).base());
    send(lock);
}

bool HeldDatagrams::callerHolds() const
{
    return std::find(holders_.begin(), holders_.end(), std::this_thread::get_id()) != holders_.end();
}

void HeldDatagrams::add(std::shared_ptr<Packet> packet) { packets_.push_back(std::move(packet)); }

void HeldDatagrams::send(Lock& lock)
{
    const bool keeps = packets_.size() < maxHeld && callerHolds();
    if (!sending_ && !keeps && !packets_.empty())
        sendKept(lock);
}

void HeldDatagrams::hand(std::shared_ptr<Packet> packet, Lock& lock)
{
    add(std::move(packet));
    send(lock);
}

void HeldDatagrams::sendNow(Lock& lock)
{
    // The running send uses inSend_ and datagrams_, so a second one must not start beside it.
    sendEnded_.wait(lock, [this] { return !sending_; });
    if (!packets_.empty())
        sendKept(lock);
}

void HeldDatagrams::sendKept(Lock& lock)
{
    sending_ = true;
    // Packets handed over during the unlocked send land in packets_, and their threads leave
    // because sending_ is set; without the loop they would wait for a later send.
    while (!packets_.empty()) {
        inSend_.swap(packets_);
        for (const std::shared_ptr<Packet>& packet : inSend_) {
            const auto& out = packet->getOBuffer();
            // Points into the packet's own buffer, which inSend_ keeps alive until sendAll_ has
            // returned.
            datagrams_.emplace_back(out->start(), out->used());
        }
        lock.unlock();
        sendAll_(inSend_, datagrams_);
        // The packets go with the lock released: a destructor may take locks of its own.
        inSend_.clear();
        datagrams_.clear();
        lock.lock();
    }
    sending_ = false;
    sendEnded_.notify_all();
}

} // namespace zarvo
