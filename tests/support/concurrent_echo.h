// Many TCP clients at once against an echo, each writing its own bytes whole
// and reading the echo back to their size, on one thread of the caller; and
// the echo itself, a TCP service on 127.0.0.1. What a tunnel's users feel
// when many of them share it: whether every echo came back exact, how long
// all took, and the longest time any client waited for data.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace zarvo {

// Echoes whatever each connection sends until that connection ends.
class TcpEchoService
{
public:
    TcpEchoService();
    ~TcpEchoService();
    TcpEchoService(const TcpEchoService&) = delete;
    TcpEchoService& operator=(const TcpEchoService&) = delete;

    uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    void accept();

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::vector<std::thread> threads_;
};

struct ConcurrentEcho
{
    bool allExact = false;
    double seconds = 0;
    // From a client's connect to its first echoed byte, the longest of all.
    double firstByteMaxMs = 0;
    // Between two reads of one client once its first byte came, the longest of all.
    double longestWaitMs = 0;
};

// clients at once to port on 127.0.0.1, bytes each (client k sends
// streamPattern(bytes, k + 1)); whoever is not done within limit is cut off
// and counts as not exact.
ConcurrentEcho echoAtOnce(uint16_t port, int clients, size_t bytes, std::chrono::seconds limit);

} // namespace zarvo
