// The device end of a real UDP path for framing tests: a transceiver on a
// UDP socket bound to a given endpoint, which answers to the address the
// first datagram came from. A LAN TransceiverUDP only talks to the endpoint
// it was made with, so two of them cannot be paired; a client's LAN
// transceiver aimed at this one's port can. The socket belongs to the
// network namespace of the thread that creates the transceiver.
#pragma once

#include "support/device_end_transceiver.h"
#include "util/udp_socket.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <memory>
#include <string>

namespace zarvo {

class UdpDeviceTransceiver : public DeviceEndTransceiver,
                             public boost::enable_shared_from_this<UdpDeviceTransceiver>
{
public:
    typedef boost::asio::ip::udp::endpoint Endpoint;

    // Empty when the endpoint cannot be bound; port 0 lets the system choose.
    static boost::shared_ptr<UdpDeviceTransceiver> create(const std::string& name, const Endpoint& local);

    // The bound endpoint, with the port the system chose.
    Endpoint localEndpoint() const;

    int32_t keepAliveInterval() const override { return 0; }
    int32_t keepAliveTimeOut() const override { return 0; }
    // Drops the packet, as the network would, while no client has spoken
    // or when the socket's send buffer is full.
    int32_t trSendPacket(std::shared_ptr<Packet> packet) override;
    int32_t trQueuePacket(std::shared_ptr<Packet> packet) override;
    void trSendQueued() override;
    void asyncRecvPacket(unsigned char* buffer, uint64_t capacity, RecvHandler handler) override;
    // Batched as a client's UDP transceiver batches them.
    boost::optional<unsigned long> recvWaitingPacket(unsigned char* buffer, uint64_t capacity) override;
    void trClose() override;
    void holdSends() override;
    void releaseSends() override;
    std::shared_ptr<ZarvoIoService> receivingService() const override { return receiving_; }

private:
    explicit UdpDeviceTransceiver(const std::string& name);

    void received(const boost::system::error_code& error, size_t length, const RecvHandler& handler);
    void sendHeld(const HeldDatagrams::Datagrams& datagrams);
    void learnClient();

    // As a client's UDP transceiver, it takes and handles the peer's packets
    // on a thread of its own; declared first, so that it outlives the socket.
    std::shared_ptr<ZarvoIoService> receiving_;
    boost::asio::ip::udp::socket socket_;
    // Written only by the one pending receive.
    Endpoint sender_;
    udp::ReceiveBatch received_;
    Endpoint client_;
    HeldDatagrams held_{[this](const HeldDatagrams::Packets&, const HeldDatagrams::Datagrams& datagrams) {
        sendHeld(datagrams);
    }};
};

} // namespace zarvo
