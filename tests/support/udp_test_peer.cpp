/*
 * Exchanges datagrams by blocking calls, so io_ is never run; poll bounds how long a receive
 * waits, and receiveAll repeats receive until its deadline. The two free functions instead open a
 * socket on the process-wide io service and give its loopback address.
 */
#include "support/udp_test_peer.h"

#include <poll.h>

namespace zarvo {

namespace {
// Larger than any datagram the tests exchange.
constexpr size_t largestDatagram = 65536;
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
    // receive_from alone would block without limit. A negative wait would do the same here, as
    // poll takes it for no timeout.
    pollfd descriptor{socket_.native_handle(), POLLIN, 0};
    if (::poll(&descriptor, 1, static_cast<int>(wait.count())) != 1)
        return false;
    out.bytes.resize(largestDatagram);
    const size_t n = socket_.receive_from(boost::asio::buffer(out.bytes), out.sender);
    // Cuts the buffer to the datagram's length; an empty datagram leaves no bytes and still counts
    // as received.
    out.bytes.resize(n);
    return true;
}

std::vector<UdpTestPeer::Datagram> UdpTestPeer::receiveAll(std::chrono::milliseconds wait)
{
    const auto end = std::chrono::steady_clock::now() + wait;
    std::vector<Datagram> all;
    Datagram datagram;
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
        // The cast rounds down, so 0.4 ms left would become 0 and poll would return at once, over
        // and over; the added millisecond makes it wait, at the cost of running slightly past the
        // end.
        if (receive(datagram, std::chrono::duration_cast<std::chrono::milliseconds>(end - now) +
                                  std::chrono::milliseconds(1)))
            all.push_back(datagram);
    }
    return all;
}

void UdpTestPeer::requestReceiveBuffer(int bytes)
{
    socket_.set_option(boost::asio::socket_base::receive_buffer_size(bytes));
}

std::shared_ptr<udp::socket> openLoopbackSocket()
{
    auto socket = std::make_shared<udp::socket>(ZarvoIoServiceSingleton::instance());
    boost::system::error_code error;
    socket->open_ipv4(error);
    socket->bind_port(0, error);
    return socket;
}

boost::asio::ip::udp::endpoint loopbackEndpoint(const std::shared_ptr<udp::socket>& socket)
{
    boost::system::error_code error;
    return boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                          socket->local_endpoint(error).port());
}

} // namespace zarvo
