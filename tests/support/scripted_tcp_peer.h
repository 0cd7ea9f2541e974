// A TCP peer on 127.0.0.1 that plays a script: every accepted connection runs
// the test's script with its blocking socket on a thread of its own, and
// closes when the script returns (a peer that lives for a whole suite would
// otherwise gather every connection it ever took, and hand them all down to
// each child process the test starts). Also a
// few blocking helpers for scripts that speak the relay stream (packets back
// to back, each cut out by its header's total length).
#pragma once

#include "support/relay_packets.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zarvo {

class ScriptedTcpPeer
{
public:
    typedef boost::asio::ip::tcp::socket Socket;
    typedef std::function<void(Socket&)> Script;

    explicit ScriptedTcpPeer(Script script);
    // Shuts every accepted socket down, so that blocked scripts return, and
    // joins their threads.
    ~ScriptedTcpPeer();
    ScriptedTcpPeer(const ScriptedTcpPeer&) = delete;
    ScriptedTcpPeer& operator=(const ScriptedTcpPeer&) = delete;

    boost::asio::ip::tcp::endpoint endpoint() const { return endpoint_; }

    static void writeAll(Socket& socket, const RelayBytes& bytes);
    // One whole packet, or empty once the stream ends or breaks.
    static RelayBytes readPacket(Socket& socket);
    // Reads until the other side has closed: a linger close then never
    // meets unread data.
    static void drainUntilClosed(Socket& socket);

private:
    void acceptLoop();
    void closeEnded(const std::shared_ptr<Socket>& socket);

    Script script_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::tcp::endpoint endpoint_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::vector<std::shared_ptr<Socket>> sockets_;
    std::vector<std::thread> scripts_;
    std::thread acceptorThread_;
};

} // namespace zarvo
