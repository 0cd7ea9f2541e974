// The device end of a data phase whose datagrams arrive on a socket that
// something else owns (the LAN test device's port, which also answers the
// connect exchange): the owner hands over each datagram from the client and
// then lets the framing take them on its own receiving thread, and sends go
// out through the owner's sender to that client. That thread is the one of
// the receiving service, where the framing's timers and its streams'
// completions run too. Keep-alive times are the client's own, so an idle
// device keeps the path alive as a device does.
#pragma once

#include "support/device_end_transceiver.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zarvo {

class HandedDatagramTransceiver : public DeviceEndTransceiver,
                                  public boost::enable_shared_from_this<HandedDatagramTransceiver>
{
public:
    typedef std::vector<uint8_t> Bytes;
    typedef boost::asio::ip::udp::endpoint Endpoint;
    // Sends the datagrams, oldest first.
    typedef std::function<void(std::vector<Bytes>& datagrams, const Endpoint& to)> Sender;

    // As many full-sized datagrams as the LAN test device's 4 MiB socket
    // receive buffer holds: a burst that its socket took is not dropped here.
    static const size_t maxQueuedDatagrams;

    static boost::shared_ptr<HandedDatagramTransceiver> create(const std::string& name, const Endpoint& client,
                                                               Sender sender,
                                                               std::shared_ptr<ZarvoIoService> receiving);

    // A datagram from the client, kept for the framing's receive; dropped,
    // as the network would, while too many wait unread.
    void deliver(Bytes datagram);
    // Hands what was delivered to the receive that waits for it, on the
    // calling thread: the framing's handler runs here and takes the rest
    // through recvWaitingPacket, with no hand-over to an io thread and its
    // wake-up per datagram. From one thread at a time, the one that
    // delivers, and never under a lock that the framing's handlers take.
    void takeDelivered();

    int32_t keepAliveInterval() const override;
    int32_t keepAliveTimeOut() const override;
    int32_t trSendPacket(std::shared_ptr<Packet> packet) override;
    // The framing hands its packets over under its own lock and sends them
    // after releasing it, so that the sender's copies and system calls run
    // outside that lock, which every sender of the data phase takes.
    int32_t trQueuePacket(std::shared_ptr<Packet> packet) override;
    void trSendQueued() override;
    void asyncRecvPacket(unsigned char* buffer, uint64_t capacity, RecvHandler handler) override;
    // A datagram handed over meanwhile, taken on the receiving thread
    // without a hand-over to another.
    boost::optional<unsigned long> recvWaitingPacket(unsigned char* buffer, uint64_t capacity) override;
    void trClose() override;
    // What the receive path's packets let out goes to the sender together.
    void holdSends() override;
    void releaseSends() override;
    std::shared_ptr<ZarvoIoService> receivingService() const override { return receiving_; }

private:
    HandedDatagramTransceiver(const std::string& name, const Endpoint& client, Sender sender,
                              std::shared_ptr<ZarvoIoService> receiving);

    // Copies the oldest datagram into the pending receive and completes it
    // on an io thread; the caller holds receiveMutex_.
    void completePending();
    // Moves the oldest datagram into the buffer, cut to its capacity, and
    // returns its length; the caller holds receiveMutex_ and knows one waits.
    size_t takeOldest(unsigned char* buffer, uint64_t capacity);
    // Hands the held packets to the sender.
    void sendHeld(const HeldDatagrams::Packets& packets);

    const Endpoint client_;
    const Sender sender_;
    const std::shared_ptr<ZarvoIoService> receiving_;
    // The receive path's own lock, apart from the send path's mutex_: the
    // thread that hands datagrams over takes it once or twice per datagram.
    // Sharing one lock with it, a device stream's send on a busy machine
    // waited there for over half a second, holding the stream's own lock,
    // which the receiving thread then waited for in turn.
    // It guards everything below up to held_.
    mutable HeldDatagrams::Mutex receiveMutex_;
    bool receiveClosed_ = false;
    std::deque<Bytes> queued_;
    unsigned char* buffer_ = nullptr;
    uint64_t capacity_ = 0;
    RecvHandler pending_;
    // While takeDelivered runs receive handlers: a receive started meanwhile
    // is completed by its loop instead of being posted to an io thread.
    bool taking_ = false;
    HeldDatagrams held_{[this](const HeldDatagrams::Packets& packets, const HeldDatagrams::Datagrams&) {
        sendHeld(packets);
    }};
    // The bytes of the held packets on their way to the sender; the sending thread's.
    std::vector<Bytes> outgoing_;
};

} // namespace zarvo
