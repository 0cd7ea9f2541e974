// A controller in its forwarding role for tests with a device of their own:
// clients send their connect requests to the client port, the device
// announces itself with any datagram to the device port, and each request
// and answer is passed on through a forwarding context per client NSI, as
// the controller between client and device does. The contexts check what
// they forward; the device's answers, with its IPX data, reach the client
// unchanged. The statistics datagrams that clients send to the client port
// (the device id names the controller's address) are kept.
#pragma once

#include "comm/handshake/facadecontextconnect.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zarvo {

class ForwardingController
{
public:
    typedef boost::asio::ip::udp::endpoint UdpEndpoint;

    // Binds both endpoints at once; throws when one is taken.
    ForwardingController(const UdpEndpoint& clientPort, const UdpEndpoint& devicePort);
    ~ForwardingController();
    ForwardingController(const ForwardingController&) = delete;
    ForwardingController& operator=(const ForwardingController&) = delete;

    // Where the device's last datagram came from; empty until it spoke.
    UdpEndpoint device() const;
    // Forgets the device, the forwardings and the statistics so far,
    // before another device announces itself.
    void forgetDevice();
    // The statistics datagrams received so far, oldest first.
    std::vector<std::vector<uint8_t>> statistics() const;
    // Messages forwarded to the client and to the device.
    size_t forwardedToClient() const;
    size_t forwardedToDevice() const;

private:
    struct Port
    {
        Port(boost::asio::io_context& io, const UdpEndpoint& endpoint) : socket(io, endpoint) {}
        boost::asio::ip::udp::socket socket;
        UdpEndpoint sender;
        std::vector<uint8_t> buffer = std::vector<uint8_t>(65536);
    };

    void receiveOn(Port& port);
    void forward(Port& port, const std::vector<uint8_t>& bytes);
    boost::shared_ptr<FacadeContextCO_CP_SP> contextFor(uint32_t nsiCP, const UdpEndpoint& client);

    boost::asio::io_context io_;
    Port client_;
    Port device_;
    mutable std::mutex mutex_;
    UdpEndpoint deviceEndpoint_;
    size_t toClient_ = 0;
    size_t toDevice_ = 0;
    std::vector<std::vector<uint8_t>> statistics_;
    struct Forwarding
    {
        boost::shared_ptr<FacadeContextCO_CP_SP> context;
        UdpEndpoint client;
    };
    std::map<uint32_t, Forwarding> contexts_;
    std::thread thread_;
};

} // namespace zarvo
