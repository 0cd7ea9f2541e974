/*
 * Races a set of relay connections and carries packets over the first one that connects.
 * asyncConnect starts them all; connected() takes the results, keeps the winner in chosen_ and
 * stops the rest. The owner's handler gets an error only when the last relay has failed or trClose
 * came first. Packets then pass from trSendPacket through a bounded queue to startSend, and
 * packetSent starts the next, so one send runs at a time. connectMutex_ guards the relay set, the
 * winner and the handler, sendMutex_ the queue.
 */
#include "comm/framing/transceiverFB.h"

#include "base/configuration.h"
#include "base/log.h"
#include "comm/packet/packet.h"
#include "util/zarvo_error.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/post.hpp>

ZARVO_LOG_MODULE(TRANSCEIVE);

namespace zarvo {


TransceiverFB::TransceiverFB(const std::string& name, FallbackSet relays, bool tagSupported)
    : Transceiver(name, tagSupported), relays_(std::move(relays))
{
}

TransceiverFB::~TransceiverFB() { ZLOG_TRACE << "TransceiverFB::~TransceiverFB"; }

boost::shared_ptr<TransceiverFB> TransceiverFB::create(const std::string& name, FallbackSet relays,
                                                       bool tagSupported)
{
    return boost::shared_ptr<TransceiverFB>(new TransceiverFB(name, std::move(relays), tagSupported),
                                            &TransceiverFB::deleter);
}

void TransceiverFB::deleter(TransceiverFB* transceiver)
{
    // Closing before the destructor finds a whole object, but the reference count is already zero:
    // nothing trClose calls may use shared_from_this.
    transceiver->trClose();
    delete transceiver;
}

boost::shared_ptr<FallbackConnection> TransceiverFB::chosen() const
{
    std::lock_guard<std::mutex> lock(connectMutex_);
    return chosen_;
}

Framing::connect_t TransceiverFB::connType() const
{
    const auto relay = chosen();
    // Until a relay is chosen this answers FB_RELAY and both keep-alive values are 0, so read them
    // after the connect.
    return relay && relay->isMicroTcpFallback() ? Framing::FB_MICRO_RELAY : Framing::FB_RELAY;
}

int32_t TransceiverFB::keepAliveInterval() const
{
    const auto relay = chosen();
    return relay && relay->requiresKeepAlive() ? Configuration::instance->microKeepAliveInterval(false) : 0;
}

int32_t TransceiverFB::keepAliveTimeOut() const
{
    const auto relay = chosen();
    return relay && relay->requiresKeepAlive() ? Configuration::instance->microKeepAliveTimeOut(false) : 0;
}

bool TransceiverFB::isReliable() const
{
    const auto relay = chosen();
    return relay && relay->isReliable();
}

void TransceiverFB::asyncConnect(ConnectHandler handler)
{
    state_ = CONNECTING;
    // Held over the loop so that connected() on another thread cannot erase from relays_ while it
    // is walked. A relay must therefore not report inside its asyncConnect: connected() would lock
    // the same mutex again.
    std::lock_guard<std::mutex> lock(connectMutex_);
    connectHandler_ = std::move(handler);
    auto self = shared_from_this();
    for (const auto& relay : relays_)
        relay->asyncConnect([self, relay](const boost::system::error_code& error) { self->connected(error, relay); });
}

void TransceiverFB::connected(const boost::system::error_code& error,
                              const boost::shared_ptr<FallbackConnection>& relay)
{
    if (state_ == CLOSED)
        return;
    std::lock_guard<std::mutex> lock(connectMutex_);
    // Erased whatever the result, so an empty set means the last relay has failed, and
    // closeRestOpenFBs does not stop the winner. With three relays, one failure leaves two; if the
    // next connects, the third is stopped and its late report ends at the chosen_ check.
    relays_.erase(relay);
    if (chosen_) {
        ZLOG_TRACE << "Fallback already assigned.";
        return;
    }
    if (error) {
        ZLOG_ERROR << "fallback connection could not be connected. " << error.message()
                   << " remaining fallback connections: " << relays_.size();
        if (relays_.empty()) {
            state_ = CLOSED;
            postConnectHandlerLocked(error);
        }
        return;
    }
    // A close that got in between wins; this relay is no longer in the set it stops.
    if (state_ == CLOSED) {
        relay->stop();
        return;
    }
    state_ = CONNECTED;
    chosen_ = relay;
    postConnectHandlerLocked(error);
    closeRestOpenFBs();
}

void TransceiverFB::postConnectHandlerLocked(const boost::system::error_code& error)
{
    if (!connectHandler_)
        return;
    ConnectHandler handler;
    // The swap empties the member, so the handler goes out once: a trClose after a successful
    // connect finds none and posts nothing.
    handler.swap(connectHandler_);
    // Moved into the post: a copy left here may hold the last reference to
    // the framing, whose close would then run under the connect lock.
    boost::asio::post(ZarvoIoServiceSingleton::instance(),
                      [handler = std::move(handler), error] { handler(error); });
}

void TransceiverFB::closeRestOpenFBs()
{
    for (const auto& relay : relays_)
        relay->stop();
    relays_.clear();
}

void TransceiverFB::asyncRecvPacket(unsigned char* buffer, uint64_t capacity, RecvHandler handler)
{
    const auto relay = chosen();
    // Before a relay is chosen there is nothing to receive from.
    if (!relay) {
        const boost::system::error_code stopped = make_error_code(ZarvoErrc::stopped);
        boost::asio::post(ZarvoIoServiceSingleton::instance(), [handler, stopped] { handler(stopped, 0); });
        return;
    }
    relay->asyncRecvPacket(buffer, capacity,
                           [handler](const boost::system::error_code& error, std::size_t n) { handler(error, n); });
}

int32_t TransceiverFB::trSendPacket(std::shared_ptr<Packet> packet)
{
    ZLOG_TRACE << "TransceiverFB::trSendPacket";
    switch (state_.load()) {
    case CONNECTED:
        break;
    case CLOSED:
        return SEND_REFUSED_CLOSED;
    default:
        return SEND_REFUSED_BUSY;
    }
    // state_ turns CONNECTED just before chosen_ is set, but connected() does both under
    // connectMutex_, which chosen() takes too, so the pointer is there.
    if (chosen()->isClosed())
        return SEND_REFUSED_CLOSED;
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        // Counts waiting packets only; the one being sent has left the queue, so maxQueued + 1 can
        // be pending.
        if (queue_.size() >= maxQueued) {
            ZLOG_ERROR << "tcp fb send queue is too large, discarding the message.";
            return SEND_REFUSED_BUSY;
        }
        queue_.push_back(std::move(packet));
    }
    startSend();
    return SEND_ACCEPTED;
}

Framing::result_t TransceiverFB::canSendPacket()
{
    std::lock_guard<std::mutex> lock(sendMutex_);
    // Looks at the queue alone: trSendPacket may still refuse after an OK, while connecting or
    // once closed.
    return queue_.size() >= maxQueued ? Framing::SEND_BUSY : Framing::OK;
}

void TransceiverFB::startSend()
{
    ZLOG_TRACE << "TransceiverFB::startSend";
    std::shared_ptr<Packet> packet;
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        if (sending_) {
            ZLOG_TRACE << "return because we are already sending.";
            return;
        }
        if (queue_.empty()) {
            ZLOG_TRACE << "No more messages, returning";
            return;
        }
        sending_ = true;
        packet = queue_.front();
        queue_.pop_front();
    }
    const auto& out = packet->getOBuffer();
    auto self = shared_from_this();
    // The handler holds the packet because the relay gets a bare pointer into its buffer.
    // sendMutex_ is free by now, so packetSent can take it even if it runs inside this call.
    chosen()->asyncSendPacket(out->start(), out->used(), [self, packet](const boost::system::error_code& error) {
        self->packetSent(error, packet);
    });
}

void TransceiverFB::packetSent(const boost::system::error_code& error, const std::shared_ptr<Packet>&)
{
    ZLOG_TRACE << "TransceiverFB::packetSent";
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        sending_ = false;
    }
    if (error == ZarvoErrc::alreadySending) {
        ZLOG_ERROR << "Alredy sending try again later. " << error.message();
        return;
    }
    if (error)
        ZLOG_ERROR << "sending of packet failed " << error.message();
    // Also after a failed send: that packet is dropped and the next one is tried.
    startSend();
}

void TransceiverFB::trClose()
{
    {
        std::lock_guard<std::mutex> lock(closeMutex_);
        // A flag apart from state_, which is also CLOSED once the last relay has failed; the
        // deleter calls this again after an owner's close.
        if (closing_)
            return;
        closing_ = true;
        state_ = CLOSED;
    }
    std::lock_guard<std::mutex> lock(connectMutex_);
    postConnectHandlerLocked(make_error_code(ZarvoErrc::stopped));
    closeRestOpenFBs();
    if (chosen_) {
        ZLOG_TRACE << name() << " trClose: fallback stopped. shared use_count=" << chosen_.use_count()
                   << " (1 to destroy)";
        chosen_->stop();
    }
}

} // namespace zarvo
