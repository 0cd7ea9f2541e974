// UDPChannel: an application's network channel over one dual-stack UDP
// socket. Each received datagram becomes a message through the factory and is
// posted on the automata list; messages, packets and raw bytes go out to UDP
// endpoints. Receiving and send completions run on one io thread.
#pragma once

#include "framework/channel.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <cstddef>
#include <memory>
#include <string>

class UDPSocket;

namespace zarvo {
class ZarvoIoService;
}

class UDPChannel : public NetworkChannel, public boost::enable_shared_from_this<UDPChannel>
{
public:
    static boost::shared_ptr<UDPChannel> create(std::shared_ptr<AutomataList> automataList,
                                                boost::shared_ptr<NetworkMessageFactory> factory);
    ~UDPChannel() override;
    UDPChannel(const UDPChannel&) = delete;
    UDPChannel& operator=(const UDPChannel&) = delete;

    // The port that the next initialise binds; 0 lets the system choose.
    void setLocalPort(int port) { localPort_ = port; }

    // Opens and binds the socket; reason 1000003 on failure.
    bool initialise(int& reason) override;
    // Starts the io thread and the receive loop.
    bool run() override;
    // Stops the socket: the receive loop ends and later sends fail with "stopped".
    void close() override;
    // Closes and joins the io thread.
    void stop() override;
    std::string getName() const override;

    // False only for 0.0.0.0 port 0, the UDP form of empty and websocket endpoints.
    bool canSendMessage(const zarvo::Endpoint& destination) override;
    bool sendMessage(const zarvo::Endpoint& destination, boost::shared_ptr<Message> message) override;
    bool sendMessage(const zarvo::Endpoint& destination, std::shared_ptr<zarvo::Packet> packet) override;
    bool sendMessage(const zarvo::Endpoint& destination, const unsigned char* bytes, unsigned long length) override;

    // One received datagram; the bytes are valid during the call only.
    void handleNewUDPMessage(const unsigned char* bytes, std::size_t length,
                             const boost::asio::ip::udp::endpoint& sender);
    // An IPv4-mapped or IPv4-compatible sender as its IPv4 address, same port.
    static boost::asio::ip::udp::endpoint convertToIPv4EpIfPossible(const boost::asio::ip::udp::endpoint& endpoint);

    // The bound address; 0.0.0.0 port 0 before initialise.
    boost::asio::ip::udp::endpoint localEndpoint() const;

private:
    UDPChannel(std::shared_ptr<AutomataList> automataList, boost::shared_ptr<NetworkMessageFactory> factory);

    bool iSendMessage(const zarvo::Endpoint& destination, const boost::shared_ptr<unsigned char[]>& data,
                      std::size_t length);

    int localPort_ = 0;
    // Declared before the socket so that it is released after it: the socket's
    // asio object must not outlive the io_context it was made on.
    std::shared_ptr<zarvo::ZarvoIoService> ioService_;
    // Set once by initialise, before any send or run; kept until destruction.
    boost::shared_ptr<UDPSocket> socket_;
    boost::mutex mutex_;
};
