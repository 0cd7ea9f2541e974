// A plain blocking UDP socket on 127.0.0.1 that a test drives by hand: it
// plays the far side of a datagram protocol, sends exactly the bytes it is
// given and waits a bounded time for what arrives.
#pragma once

#include "util/udp_socket.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace zarvo {

class UdpTestPeer
{
public:
    typedef std::vector<uint8_t> Bytes;
    typedef boost::asio::ip::udp::endpoint UdpEndpoint;

    struct Datagram
    {
        Bytes bytes;
        UdpEndpoint sender;
    };

    // Bound to 127.0.0.1 on a port the system picks, or on the address given.
    explicit UdpTestPeer(const boost::asio::ip::address& address = boost::asio::ip::make_address("127.0.0.1"));

    UdpEndpoint endpoint() const;
    void send(const Bytes& bytes, const UdpEndpoint& destination);
    // The next datagram, waiting up to `wait`; false when none came.
    bool receive(Datagram& out, std::chrono::milliseconds wait);
    // Every datagram that arrives within `wait`.
    std::vector<Datagram> receiveAll(std::chrono::milliseconds wait);
    // Asks the system for a receive buffer of this many bytes, for a test
    // that lets more arrive before it reads than the default holds.
    void requestReceiveBuffer(int bytes);

private:
    boost::asio::io_context io_;
    boost::asio::ip::udp::socket socket_;
};

// An IPv4 udp::socket on the process-wide io service, bound to a port the system picks.
std::shared_ptr<udp::socket> openLoopbackSocket();
// The socket's port on 127.0.0.1.
boost::asio::ip::udp::endpoint loopbackEndpoint(const std::shared_ptr<udp::socket>& socket);

} // namespace zarvo
