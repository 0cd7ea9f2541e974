#include "support/udp_test_peer.h"

#include <poll.h>

namespace zarvo {

namespace {
// Larger than any datagram the tests exchange.
constexpr size_t maxDatagram = 65536;
} // namespace

UdpTestPeer::UdpTestPeer(const boost::asio::ip::address& address)
    : socket_(io_, UdpEndpoint(address, 0))
{
}

UdpTestPeer::UdpEndpoint UdpTestPeer::endpoint() const { return socket_.local_endpoint(); }

void UdpTestPeer::send(const Bytes& bytes, const UdpEndpoint& destination)
{
    socket_.send_to(boost::asio::buffer(bytes), destination);
}

bool UdpTestPeer::receive(Datagram& out, std::chrono::milliseconds wait)
{
    pollfd descriptor{socket_.native_handle(), POLLIN, 0};
    if (::poll(&descriptor, 1, static_cast<int>(wait.count())) != 1)
        return false;
    out.bytes.resize(maxDatagram);
    const size_t n = socket_.receive_from(boost::asio::buffer(out.bytes), out.sender);
    out.bytes.resize(n);
    return true;
}

std::vector<UdpTestPeer::Datagram> UdpTestPeer::receiveAll(std::chrono::milliseconds wait)
{
    const auto end = std::chrono::steady_clock::now() + wait;
    std::vector<Datagram> all;
    Datagram datagram;
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
        if (receive(datagram, std::chrono::duration_cast<std::chrono::milliseconds>(end - now) +
                                  std::chrono::milliseconds(1)))
            all.push_back(datagram);
    }
    return all;
}

} // namespace zarvo
