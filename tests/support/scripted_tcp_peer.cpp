/*
 * Listens on a loopback port that the system picks, and runs the script for each accepted
 * connection on a new thread. The mutex covers the list of open sockets and the stop flag, which
 * the acceptor thread, the ending scripts and the destructor share. Threads of ended scripts stay
 * in scripts_ until the destructor joins them.
 */
#include "support/scripted_tcp_peer.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <algorithm>

namespace zarvo {

ScriptedTcpPeer::ScriptedTcpPeer(Script script)
    : script_(std::move(script)),
      acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0))
{
    // The acceptor already listens here, so clients may connect to endpoint() as soon as the
    // constructor returns.
    endpoint_ = acceptor_.local_endpoint();
    acceptorThread_ = std::thread([this] { acceptLoop(); });
}

ScriptedTcpPeer::~ScriptedTcpPeer()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (const auto& socket : sockets_)
            ::shutdown(socket->native_handle(), SHUT_RDWR);
    }
    // Wakes the blocked accept; the loop then sees the stop.
    boost::system::error_code ignored;
    boost::asio::io_context io;
    Socket wake(io);
    wake.connect(endpoint_, ignored);
    // The acceptor thread goes first, as it alone adds to scripts_; after that the list can be
    // walked without the lock. Holding the lock while joining would block scripts in closeEnded.
    acceptorThread_.join();
    for (std::thread& script : scripts_)
        script.join();
}

void ScriptedTcpPeer::acceptLoop()
{
    for (;;) {
        auto socket = std::make_shared<Socket>(io_);
        boost::system::error_code error;
        acceptor_.accept(*socket, error);
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked under the lock in which the destructor sets the flag, so no script starts after
        // its shutdown pass. A failed accept also ends the loop for good.
        if (stopping_ || error)
            return;
        socket->set_option(boost::asio::ip::tcp::no_delay(true), error);
        sockets_.push_back(socket);
        scripts_.emplace_back([this, socket] {
            script_(*socket);
            closeEnded(socket);
        });
    }
}

void ScriptedTcpPeer::closeEnded(const std::shared_ptr<Socket>& socket)
{
    // Under the lock, so that the destructor never shuts down a descriptor
    // that has been closed, and perhaps reused.
    std::lock_guard<std::mutex> lock(mutex_);
    sockets_.erase(std::find(sockets_.begin(), sockets_.end(), socket));
    boost::system::error_code ignored;
    socket->close(ignored);
}

void ScriptedTcpPeer::writeAll(Socket& socket, const RelayBytes& bytes)
{
    boost::system::error_code ignored;
    boost::asio::write(socket, boost::asio::buffer(bytes), ignored);
}

RelayBytes ScriptedTcpPeer::readPacket(Socket& socket)
{
    RelayBytes packet(16);
    boost::system::error_code error;
    boost::asio::read(socket, boost::asio::buffer(packet), error);
    // The total length, header included, is in bytes 14 and 15, high byte first: 0x01 0x2c is 300,
    // so 284 more are read. Below 16 the subtraction further down would wrap around.
    const std::size_t length = (packet[14] << 8) | packet[15];
    if (error || length < 16)
        return {};
    packet.resize(length);
    boost::asio::read(socket, boost::asio::buffer(packet.data() + 16, length - 16), error);
    return error ? RelayBytes() : packet;
}

void ScriptedTcpPeer::drainUntilClosed(Socket& socket)
{
    uint8_t sink[4096];
    boost::system::error_code error;
    while (!error)
        socket.read_some(boost::asio::buffer(sink), error);
}

} // namespace zarvo
