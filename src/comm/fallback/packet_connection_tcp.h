// PacketConnectionTCP: whole protocol packets over one TCP connection to a
// relay gateway. Packets follow each other back to back, each cut out by the
// total-length field of its own header (bytes 14 and 15).
//
// One send and one receive may be outstanding at a time; every completion
// runs on the io context's threads, never inside the call that started it,
// also when the packet asked for is already buffered. The owner keeps the
// stream alive until every operation it started has completed.
//
// A sender that starts each send from the previous one's completion, as the
// relay transceiver does, has its sends written in place while the socket
// takes them whole; each completion then runs on the same thread once the
// handler before it has returned, without a turn through the io service.
#pragma once

#include "comm/fallback/fb_connection_base.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace zarvo {

class PacketConnectionTCP : private boost::noncopyable
{
public:
    typedef boost::asio::ip::tcp::endpoint TcpEndpoint;
    typedef boost::function<void(const boost::system::error_code&)> Handler;
    typedef boost::function<void(const boost::system::error_code&, std::size_t)> RecvHandler;

    // Every packet fits: its length field has 16 bits.
    static constexpr std::size_t bufferSize = 65536;
    // The fixed part of every header, which holds the total length.
    static constexpr std::size_t headerLength = 16;

    explicit PacketConnectionTCP(boost::asio::io_context& io);

    // "TCP Connection <local> <-> <remote>" once connected, else empty.
    std::string name() const;
    TcpEndpoint localEndpoint() const;
    TcpEndpoint remoteEndpoint() const;
    ConnectionStats stats() const;

    void asyncConnect(const TcpEndpoint& endpoint, Handler handler);
    // Writes all bytes; the caller keeps them alive until the handler ran.
    void asyncSendPacket(const uint8_t* data, std::size_t length, Handler handler);
    // Delivers the next whole packet. "Zarvo errors" 3: the length field is
    // below 16 and the stream has lost its framing; 4: the packet does not fit
    // the capacity and stays buffered for the next receive.
    void asyncRecvPacket(uint8_t* buffer, std::size_t capacity, RecvHandler handler);
    // Lingers 1 s, shuts down both ways and closes; pending operations
    // complete with operation_aborted.
    void close();

private:
    void handleConnect(const boost::system::error_code& error, Handler handler);
    void readAtLeast(std::size_t missing, void (PacketConnectionTCP::*next)(const boost::system::error_code&, std::size_t));
    void headerRead(const boost::system::error_code& error, std::size_t count);
    void bodyRead(const boost::system::error_code& error, std::size_t count);
    void processHeader();
    void deliver(std::size_t length);
    void complete(const boost::system::error_code& error, std::size_t length);
    // Under mutex_: a send that the completion running on this thread
    // started, within the bound of a chain.
    bool chainsInPlace() const;
    // Under mutex_: the bytes the socket takes now without waiting; none on
    // an error, which the asynchronous write that follows then meets.
    std::size_t writeInPlace(const uint8_t* data, std::size_t length);
    // Runs a send's completion, then that of each send its handler wrote in place.
    void completeSends(boost::system::error_code error);
    uint16_t lengthField() const;

    boost::asio::ip::tcp::socket socket_;
    TcpEndpoint local_;
    TcpEndpoint remote_;
    ConnectionCounters counters_;
    mutable std::mutex mutex_;
    std::string name_;
    std::array<uint8_t, bufferSize> buffer_;
    std::size_t held_ = 0;
    Handler sendHandler_;
    // Set while completeSends runs a handler: the thread, and how many sends
    // went out in place before it.
    std::thread::id completingSendsOn_;
    int sendsChained_ = 0;
    bool sentInPlace_ = false;
    // A chain of sends written in place lets the io thread's other work (the
    // packets received, the timers) wait behind at most this many packets.
    static constexpr int sendsChainedAtMost = 16;
    RecvHandler recvHandler_;
    uint8_t* recvBuffer_ = nullptr;
    std::size_t recvCapacity_ = 0;
};

} // namespace zarvo
