// WSChannelClient: an application's network channel over websocket client
// connections that others open and close. Each connection handed to it is
// read one packet at a time, in order; each packet becomes a message through
// the factory. Only handshake messages and raw bytes are sent.
#pragma once

#include "framework/channel.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace zarvo {

class WebsocketConnection;
class WebsocketClientConnection;

class WSChannelClient : public NetworkChannel, public boost::enable_shared_from_this<WSChannelClient>
{
public:
    // The largest packet a connection may deliver; a longer one ends its chain.
    static constexpr std::size_t receiveBufferSize = 65536;

    static boost::shared_ptr<WSChannelClient> create(std::shared_ptr<AutomataList> automataList,
                                                     boost::shared_ptr<NetworkMessageFactory> factory);

    // The channel has no transport of its own: these do nothing and succeed.
    bool initialise(int& reason) override;
    bool run() override;
    void close() override;
    void stop() override;
    std::string getName() const override;

    // Always false: the connection is chosen by the endpoint, not by the channel.
    bool canSendMessage(const Endpoint& destination) override;
    // Only a FacadeMessage is sent.
    bool sendMessage(const Endpoint& destination, boost::shared_ptr<Message> message) override;
    bool sendMessage(const Endpoint& destination, std::shared_ptr<Packet> packet) override;
    // False when the endpoint holds no live websocket connection.
    bool sendMessage(const Endpoint& destination, const unsigned char* bytes, unsigned long length) override;

    // Starts the receive chain of a connected connection; once per connection.
    void startReceiveMessages(const boost::shared_ptr<WebsocketClientConnection>& connection);
    // Arms one packet receive on the connection.
    void recvMessage(const boost::shared_ptr<WebsocketConnection>& connection);
    void messageReceived(const boost::system::error_code& error, std::size_t length,
                         const boost::shared_ptr<WebsocketConnection>& connection,
                         const boost::shared_ptr<unsigned char[]>& buffer);
    // Only keeps the sent bytes alive until the send has completed.
    void messageSent(const boost::system::error_code& error, const boost::shared_ptr<unsigned char[]>& data);

private:
    WSChannelClient(std::shared_ptr<AutomataList> automataList, boost::shared_ptr<NetworkMessageFactory> factory);
};

} // namespace zarvo
