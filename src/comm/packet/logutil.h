// One log entry per packet sent or received over TCP or UDP, from its bytes
// or from a packet object, at the depth the PROTOCOL mask asks for.
#pragma once

#include "comm/packet/packet.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>

namespace zarvo {

// Class-level only. The byte forms test the trace bit before they copy or
// parse anything, so that default log settings cost no parsing per datagram.
class PacketLogUtil
{
public:
    typedef boost::asio::ip::tcp::endpoint TcpEndpoint;
    typedef boost::asio::ip::udp::endpoint UdpEndpoint;

    static void logReceiver(const TcpEndpoint& local, const TcpEndpoint& remote,
                            const uint8_t* bytes, size_t count);
    static void logSender(const TcpEndpoint& local, const TcpEndpoint& remote,
                          const uint8_t* bytes, size_t count);
    static void logReceiver(uint16_t localPort, const UdpEndpoint& remote, const uint8_t* bytes,
                            size_t count);
    static void logReceiver(uint16_t localPort, const UdpEndpoint& remote, const Packet& packet);
    // dataLevel raises the one-line form to the level info.
    static void logSender(uint16_t localPort, const UdpEndpoint& remote, const Packet& packet,
                          bool dataLevel);
    static void logSender(uint16_t localPort, const UdpEndpoint& remote, const uint8_t* bytes,
                          size_t count);
    // Whether the byte forms log anything now, so that a caller can skip
    // looking up what it would pass them (a local port is a system call).
    static bool bytesLogged();
};

} // namespace zarvo
