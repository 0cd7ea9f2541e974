// UDPSocket: the socket of a UDP channel. Runs a receive loop on the
// channel's io thread, handing each datagram to the handler it was made with,
// and sends datagrams; every pending operation holds a shared reference to it.
#pragma once

#include "util/udp_socket.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <functional>

class UDPSocket : public boost::enable_shared_from_this<UDPSocket>
{
public:
    using udp_endpoint = boost::asio::ip::udp::endpoint;
    // Called on the io thread for each datagram received; the bytes are valid
    // during the call only.
    using ReceiveHandler =
        std::function<void(const unsigned char* bytes, std::size_t length, const udp_endpoint& sender)>;

    // The largest datagram the channel hands on.
    static constexpr std::size_t receiveBufferSize = 65536;
    // A receive that fails on its own (not by closing) is armed again; this
    // many failures in a row mean the socket is broken for good, and the loop
    // ends instead of spinning on the io thread.
    static constexpr int maxConsecutiveReceiveFailures = 100;

    // Opens and binds a socket whose handlers run on ioService; null with
    // reason 1000003 on failure. ioService must outlive the socket.
    static boost::shared_ptr<UDPSocket> createUDPSocket(int port, boost::asio::io_context& ioService,
                                                        ReceiveHandler onReceive, int& reason);
    ~UDPSocket();
    UDPSocket(const UDPSocket&) = delete;
    UDPSocket& operator=(const UDPSocket&) = delete;

    // Starts the receive loop.
    void run();
    void receiveMessage();
    void receiveHandler(const boost::system::error_code& error, std::size_t bytes);
    // From any thread. An IPv4 destination is mapped on an IPv6 socket.
    void sendMessage(udp_endpoint destination, boost::shared_ptr<unsigned char[]> data, std::size_t length);
    static void messageSent(const boost::shared_ptr<UDPSocket>& socket, const boost::shared_ptr<unsigned char[]>& data,
                            const boost::system::error_code& error);
    // Stops the socket for good: pending and later operations fail with "stopped".
    void close();

    // Recorded after binding; 0.0.0.0 port 0 when it could not be read.
    const udp_endpoint& localEndpoint() const { return localEndpoint_; }

private:
    UDPSocket(boost::asio::io_context& ioService, ReceiveHandler onReceive);

    bool init(int port, int& reason);
    void handleReceiveError(const boost::system::error_code& error);

    udp_endpoint senderEndpoint_;
    std::array<unsigned char, receiveBufferSize> receiveBuffer_;
    udp_endpoint localEndpoint_;
    ReceiveHandler onReceive_;
    boost::asio::io_context& ioService_;
    zarvo::udp::socket socket_;
    // Touched on the io thread only.
    int consecutiveReceiveFailures_ = 0;
};
