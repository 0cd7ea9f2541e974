// TransceiverUDP: carries a packet framing's encoded packets as single UDP
// datagrams to one device endpoint. The remote variant (createOnSocket)
// takes over the NAT analysis' socket and connects by rendezvous; the LAN
// variant (create) opens its own IPv4 socket and talks to the device at once.
#pragma once

#include "comm/framing/transceiver.h"
#include "util/ipxdata.h"
#include "util/object_tracker.h"
#include "util/udp_socket.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zarvo {

class Rendezvous;

class TransceiverUDP : public Transceiver, public boost::enable_shared_from_this<TransceiverUDP>
{
public:
    typedef std::shared_ptr<udp::socket> SocketPtr;
    typedef boost::asio::ip::udp::endpoint UdpEndpoint;

    enum state_t : uint32_t { NEW = 0, CONNECTED = 2, CLOSED = 3 };

    // The remote variant over the given open socket; nothing is sent yet.
    static boost::shared_ptr<TransceiverUDP> createOnSocket(const std::string& name, const SocketPtr& socket,
                                                            uint32_t devicePart, bool tagSupported,
                                                            const IPXdata& client, const IPXdata& device);
    // The LAN variant with its own socket on an ephemeral port.
    static boost::shared_ptr<TransceiverUDP> create(const std::string& name, bool tagSupported,
                                                    const UdpEndpoint& device);
    ~TransceiverUDP() override;

    Framing::connect_t connType() const override;
    bool isOpenConn() const override;
    bool isClosedConn() const override;
    int32_t keepAliveInterval() const override;
    int32_t keepAliveTimeOut() const override;
    boost::shared_ptr<RendezvousStats> rendezvousStats() override;
    std::shared_ptr<ZarvoIoService> receivingService() const override;
    // Always SEND_ACCEPTED: send errors are neither reported nor retried.
    // The datagram goes out at once, on the caller's thread or on the one
    // already sending, when the socket takes it; only when its buffer is
    // full does the send wait on the io service, and later packets queue
    // behind it, so the order holds.
    int32_t trSendPacket(std::shared_ptr<Packet> packet) override;
    int32_t trQueuePacket(std::shared_ptr<Packet> packet) override;
    void trSendQueued() override;
    Framing::result_t canSendPacket() override { return Framing::OK; }
    // Any datagram arriving on the socket is delivered, whoever sent it;
    // lastSenderIsPeer tells whether its sender is the peer.
    void asyncRecvPacket(unsigned char* buffer, uint64_t capacity, RecvHandler handler) override;
    // Takes all that waits with one system call and hands it out one
    // packet at a time; a receive started while some are left gets the next
    // of them, its handler posted.
    boost::optional<unsigned long> recvWaitingPacket(unsigned char* buffer, uint64_t capacity) override;
    bool lastSenderIsPeer() const override;
    void trustLastSender() override;
    void asyncConnect(ConnectHandler handler) override;
    // Sends what is held back first.
    void trClose() override;
    // The packets held back leave together, with as few system calls as the
    // system allows.
    void holdSends() override;
    void releaseSends() override;

    // The peer endpoint in use; the rendezvous' choice once it succeeded.
    UdpEndpoint peerEndpoint() const;

private:
    TransceiverUDP(const std::string& name, bool tagSupported, bool local, uint32_t devicePart);
    static boost::shared_ptr<TransceiverUDP> own(TransceiverUDP* transceiver);
    static void deleter(TransceiverUDP* transceiver);

    // The IPv4 form of an IPv4-mapped or IPv4-compatible device endpoint.
    void connectNoRendevouz();
    void connected(const boost::system::error_code& error, const boost::shared_ptr<Rendezvous>& rendezvous,
                   const ConnectHandler& handler);
    SocketPtr socket() const;
    // Asks for socket buffers that hold a whole stream window; says once
    // per process when the system grants less.
    void sizeBuffersForWindow(const SocketPtr& socket) const;
    void logSent(const SocketPtr& socket, const UdpEndpoint& peer, const Packet& packet) const;
    void queuedSendDone();
    // Hands the packets to the socket in order; those its full buffer does
    // not take wait on the io service.
    void sendHeld(const HeldDatagrams::Packets& packets, const HeldDatagrams::Datagrams& datagrams);

    const uint8_t local_;
    const uint32_t devicePart_;
    ObjectTracker tracker_{"zarvo::TransceiverUDP"};
    // The sender of the datagram last delivered, and those that delivered a
    // fresh packet of the peer, the newest last; both belong to the receive path,
    // which handles one datagram at a time.
    UdpEndpoint sender_;
    std::vector<UdpEndpoint> trustedSenders_;
    // Datagrams already taken from the socket and not yet delivered; the
    // receive path's too.
    udp::ReceiveBatch received_;
    // Its own receiving thread's, when it made its socket itself; set before it is shared.
    std::shared_ptr<ZarvoIoService> receiving_;
    // Replaced once, by a successful rendezvous, before its connect handler runs.
    SocketPtr socket_;
    std::atomic<uint32_t> state_;
    UdpEndpoint peer_;
    boost::shared_ptr<RendezvousStats> rendezvousStats_;
    // Sends waiting on the io service because the socket's buffer was
    // full; while there are any, a new send queues behind them.
    std::atomic<int> queuedSends_{0};
    HeldDatagrams::Mutex sendMutex_;
    HeldDatagrams held_{[this](const HeldDatagrams::Packets& packets, const HeldDatagrams::Datagrams& datagrams) {
        sendHeld(packets, datagrams);
    }};
    // Guards the closed flag, the socket and peer replacement, and the
    // statistics; never held while a handler runs.
    mutable std::mutex mutex_;
    bool closed_ = false;
    const bool rendezvous_;
    boost::weak_ptr<Rendezvous> runningRendezvous_;
    IPXdata client_;
    IPXdata device_;
};

} // namespace zarvo
