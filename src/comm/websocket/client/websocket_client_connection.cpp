/*
 * Joins one library connection to packet-wise sends and receives. A connect stores its handler and
 * is completed by whichever comes first of open, fail, close or a stop by the manager. Incoming
 * payloads go to the inherited queue, from which receives are served, while sends and closes go
 * through the manager. A close returns from there as stopFromManager, which ends the queue and a
 * connect still pending. mutex_ guards the stored handler and the stopped flag.
 */
#include "comm/websocket/client/websocket_client_connection.h"

#include "base/log.h"
#include "comm/websocket/client/websocket_client_manager.h"
#include "util/zarvo_error.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/post.hpp>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

boost::shared_ptr<WebsocketClientConnection> WebsocketClientConnection::create(
    const boost::shared_ptr<WebsocketClientManager>& manager, const LibraryConnection& connection,
    boost::asio::io_context& io)
{
    return boost::shared_ptr<WebsocketClientConnection>(new WebsocketClientConnection(manager, connection, io));
}

// The connection owns its manager and the manager's map owns the connection, so they keep each
// other alive until the manager takes the entry out.
WebsocketClientConnection::WebsocketClientConnection(const boost::shared_ptr<WebsocketClientManager>& manager,
                                                     const LibraryConnection& connection, boost::asio::io_context& io)
    : QueuedWebsocketConnection(io, "WebsocketClientConnection"), manager_(manager), connection_(connection)
{
    ZLOG_TRACE << "WebsocketClientConnection::WebsocketClientConnection";
}

WebsocketClientConnection::~WebsocketClientConnection()
{
    ZLOG_TRACE << "WebsocketClientConnection::~WebsocketClientConnection";
}

void WebsocketClientConnection::asyncConnect(ConnectHandler handler)
{
    ZLOG_TRACE << "WebsocketClientConnection::asyncConnect";
    // Checking stopped_ and storing the handler under one lock leaves no gap: a stop is either
    // seen here, or comes later and finds the handler to complete.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) {
        // Posted, so that the handler runs neither inside this call nor under mutex_.
        boost::asio::post(ZarvoIoServiceSingleton::instance(), [handler = std::move(handler)] {
            handler(make_error_code(ZarvoErrc::connectionClosed));
        });
        return;
    }
    connectHandler_ = std::move(handler);
    manager_->startConnect(connection_);
}

void WebsocketClientConnection::asyncSendPacket(const unsigned char* data, std::size_t length, SendHandler handler)
{
    ZLOG_TRACE << "WebsocketClientConnection::asyncSendPacket";
    boost::system::error_code error;
    manager_->send(handle(), data, length, error);
    // No error means that the library took the message for sending, not that the peer has received
    // it.
    sendDone(length, error, std::move(handler));
}

void WebsocketClientConnection::asyncRecvPacket(unsigned char* buffer, std::size_t capacity, RecvHandler handler)
{
    receiveInto(shared_from_this(), buffer, capacity, std::move(handler));
}

void WebsocketClientConnection::close()
{
    ZLOG_TRACE << "WebsocketClientConnection::close " << this;
    manager_->closeConnection(shared_from_this());
}

void WebsocketClientConnection::stopFromManager()
{
    ZLOG_TRACE << "WebsocketClientConnection::stopFromManager";
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    closeQueue();
    completeConnect(make_error_code(ZarvoErrc::connectionClosed));
}

void WebsocketClientConnection::completeConnect(const boost::system::error_code& error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The swap below empties the member, so a stored handler runs at most once: after onOpen has
    // reported success, a later onClose finds nothing here and returns.
    if (!connectHandler_)
        return;
    ConnectHandler handler;
    handler.swap(connectHandler_);
    boost::asio::post(ZarvoIoServiceSingleton::instance(), [handler, error] { handler(error); });
}

void WebsocketClientConnection::onOpen(websocketpp::connection_hdl)
{
    ZLOG_TRACE << "WebsocketClientConnection::onOpen";
    completeConnect(boost::system::error_code());
}

void WebsocketClientConnection::onFail(websocketpp::connection_hdl)
{
    ZLOG_TRACE << "WebsocketClientConnection::onFail";
    completeConnect(make_error_code(ZarvoErrc::connectionClosed));
    // Takes the failed connection out of the manager's map, which would otherwise go on holding
    // it.
    close();
}

void WebsocketClientConnection::onClose(websocketpp::connection_hdl)
{
    ZLOG_TRACE << "WebsocketClientConnection::onClose " << this;
    completeConnect(make_error_code(ZarvoErrc::connectionClosed));
    close();
}

void WebsocketClientConnection::onMessage(websocketpp::connection_hdl, Client::message_ptr message)
{
    queueReceived(std::move(message->get_raw_payload()));
}

// Runs inside the message handler, on the library connection's strand.
void WebsocketClientConnection::pauseReading() { connection_->handle_pause_reading(); }

void WebsocketClientConnection::resumeReading() { connection_->resume_reading(); }

} // namespace zarvo
