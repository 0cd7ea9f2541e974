// The device of the NAT scenario, run as a child process inside the lab's
// second host namespace: it learns its public UDP endpoint from the STUN
// server, announces itself to the forwarding controller, answers the
// client's handshake through it as the device role, and then serves the
// data phase with a framing of the device role that, like the client's,
// races its own rendezvous on the same UDP socket against the relay
// gateway. Streams the client opens are echoed.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <string>

namespace zarvo {

struct NatDeviceSetup
{
    boost::asio::ip::udp::endpoint stun;
    boost::asio::ip::udp::endpoint controller;
    boost::asio::ip::tcp::endpoint gateway;
    boost::asio::ip::address privateAddress;
    std::string certificatePath;
    std::string keyPath;
    // The client's certificate: the test identities are made anew by each process.
    std::string userCertificatePath;
    // Announced as NAT type 7, as a device behind a symmetric NAT finds.
    bool symmetric = false;
    // The websocket relay the device names to the client beside the TCP
    // one; none when empty.
    std::string websocketUrl;

    // One line, for the child's environment.
    std::string text() const;
    static NatDeviceSetup parse(const std::string& text);
};

class NatTestDevice
{
public:
    // Runs for `life`; empty when the handshake was answered and both
    // paths were offered, else what failed.
    static std::string serve(const NatDeviceSetup& setup, std::chrono::seconds life);
};

} // namespace zarvo
