/*
 * Reads packets from websocket connections and posts the messages made from them. Each connection
 * has its own chain: startReceiveMessages arms one receive, and its completion posts the message
 * and arms the next, until an error ends the chain. The pending handler holds the connection and
 * the channel, so both live at least as long as the chain. In the other direction a message is
 * serialised and passed to the raw byte overload, which takes the connection from the destination
 * endpoint.
 */
#include "framework/wschannelclient.h"

#include "base/log.h"
#include "comm/websocket/client/websocket_client_connection.h"
#include "framework/automatalist.h"
#include "framework/facademessage.h"
#include "util/zarvoendpoint.h"

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

boost::shared_ptr<WSChannelClient> WSChannelClient::create(std::shared_ptr<AutomataList> automataList,
                                                           boost::shared_ptr<NetworkMessageFactory> factory)
{
    // The channel must be owned by a shared_ptr, because receiving and sending call
    // shared_from_this; the private constructor rules out make_shared.
    return boost::shared_ptr<WSChannelClient>(new WSChannelClient(std::move(automataList), std::move(factory)));
}

WSChannelClient::WSChannelClient(std::shared_ptr<AutomataList> automataList,
                                 boost::shared_ptr<NetworkMessageFactory> factory)
    : NetworkChannel(std::move(factory), std::move(automataList))
{
}

bool WSChannelClient::initialise(int&) { return true; }

bool WSChannelClient::run() { return true; }

void WSChannelClient::close() {}

void WSChannelClient::stop() {}

std::string WSChannelClient::getName() const { return "WSChannelClient"; }

bool WSChannelClient::canSendMessage(const Endpoint&) { return false; }

void WSChannelClient::startReceiveMessages(const boost::shared_ptr<WebsocketClientConnection>& connection)
{
    recvMessage(connection);
}

void WSChannelClient::recvMessage(const boost::shared_ptr<WebsocketConnection>& connection)
{
    // Each receive gets a new buffer, held by its handler, so chains of different connections
    // never share one.
    boost::shared_ptr<unsigned char[]> buffer(new unsigned char[receiveBufferSize]);
    connection->asyncRecvPacket(buffer.get(), receiveBufferSize,
                                [self = shared_from_this(), connection, buffer](const boost::system::error_code& error,
                                                                                std::size_t length) {
                                    self->messageReceived(error, length, connection, buffer);
                                });
}

void WSChannelClient::messageReceived(const boost::system::error_code& error, std::size_t length,
                                      const boost::shared_ptr<WebsocketConnection>& connection,
                                      const boost::shared_ptr<unsigned char[]>& buffer)
{
    ZLOG_TRACE << "WSChannelClient::onMessage";
    // Returning without a new receive ends this chain and releases its hold on the connection;
    // other connections go on.
    if (error) {
        ZLOG_TRACE << "WSChannelClient stop receiving more messages";
        return;
    }
    // The endpoint refers to both weakly, so a message waiting in the list keeps neither the
    // connection nor the channel alive.
    const Endpoint sender{boost::weak_ptr<WebsocketConnection>(connection),
                          boost::weak_ptr<NetworkChannel>(shared_from_this())};
    // A packet that yields no message is skipped, and the chain continues with the next one.
    boost::shared_ptr<Message> message = messageFactory()->createMessage(buffer.get(), length, sender);
    if (message)
        automataList()->sendMessage(std::move(message));
    // Armed after posting, so messages of one connection enter the list in the order their packets
    // arrived.
    recvMessage(connection);
}

bool WSChannelClient::sendMessage(const Endpoint& destination, boost::shared_ptr<Message> message)
{
    uint32_t size = 0;
    const boost::shared_ptr<unsigned char[]> data =
        serialise(message.get(), dynamic_cast<const FacadeMessage*>(message.get()), size);
    if (!data)
        return false;
    ZLOG_TRACE << "Sending message to ep " << destination;
    return sendMessage(destination, data.get(), size);
}

bool WSChannelClient::sendMessage(const Endpoint& destination, std::shared_ptr<Packet> packet)
{
    return sendEncoded(destination, packet);
}

bool WSChannelClient::sendMessage(const Endpoint& destination, const unsigned char* bytes, unsigned long length)
{
    // The shared pointer keeps the connection alive from the test to the start of the send.
    boost::shared_ptr<WebsocketConnection> connection = destination.websocketConnection();
    if (!connection)
        return false;
    // The caller's bytes need to last only for this call; the handler holds the copy until the
    // send completes.
    const boost::shared_ptr<unsigned char[]> data = copyForSending(bytes, length);
    if (!data) {
        ZLOG_ERROR << "Could not allocate " << length << " bytes";
        return false;
    }
    connection->asyncSendPacket(data.get(), length,
                                [self = shared_from_this(), data](const boost::system::error_code& error) {
                                    self->messageSent(error, data);
                                });
    // True means that the send was started; a later error reaches messageSent, which drops it.
    return true;
}

void WSChannelClient::messageSent(const boost::system::error_code&, const boost::shared_ptr<unsigned char[]>&) {}

} // namespace zarvo
