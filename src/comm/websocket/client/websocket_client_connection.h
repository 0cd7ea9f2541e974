// WebsocketClientConnection: a websocket connection that the websocket client
// manager opens to a URL; the client side of WebsocketConnection. Received
// messages wait in a queue until a receive takes them; what one connection
// holds unread is bounded: above the bound the manager stops reading from the
// socket until receives have drained it below half.
#pragma once

#include "comm/websocket/client/queued_websocket_connection.h"

#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include <functional>
#include <mutex>

namespace zarvo {

class WebsocketClientManager;

class WebsocketClientConnection : public QueuedWebsocketConnection,
                                  public boost::enable_shared_from_this<WebsocketClientConnection>
{
public:
    typedef websocketpp::client<websocketpp::config::asio_client> Client;
    typedef Client::connection_ptr LibraryConnection;
    typedef std::function<void(const boost::system::error_code&)> ConnectHandler;

    static boost::shared_ptr<WebsocketClientConnection> create(const boost::shared_ptr<WebsocketClientManager>& manager,
                                                               const LibraryConnection& connection,
                                                               boost::asio::io_context& io);
    ~WebsocketClientConnection() override;

    // Completes with 0 once open, or "Zarvo errors" 7 when the connect fails,
    // the connection closes first or the manager detaches it.
    void asyncConnect(ConnectHandler handler);
    void asyncSendPacket(const unsigned char* data, std::size_t length, SendHandler handler) override;
    void asyncRecvPacket(unsigned char* buffer, std::size_t capacity, RecvHandler handler) override;
    void close() override;

    websocketpp::connection_hdl handle() const { return connection_->get_handle(); }

    // Called by the manager.
    void stopFromManager();
    void onOpen(websocketpp::connection_hdl handle);
    void onFail(websocketpp::connection_hdl handle);
    void onClose(websocketpp::connection_hdl handle);
    void onMessage(websocketpp::connection_hdl handle, Client::message_ptr message);

private:
    WebsocketClientConnection(const boost::shared_ptr<WebsocketClientManager>& manager,
                              const LibraryConnection& connection, boost::asio::io_context& io);
    void completeConnect(const boost::system::error_code& error);
    void pauseReading() override;
    void resumeReading() override;

    boost::shared_ptr<WebsocketClientManager> manager_;
    LibraryConnection connection_;
    ConnectHandler connectHandler_;
    std::mutex mutex_;
    bool stopped_ = false;
};

} // namespace zarvo
