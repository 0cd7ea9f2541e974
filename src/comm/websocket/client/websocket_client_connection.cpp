#include "comm/websocket/client/websocket_client_connection.h"

#include "base/log.h"
#include "comm/websocket/client/websocket_client_manager.h"
#include "util/zarvo_error.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/post.hpp>

#include <cstring>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

boost::shared_ptr<WebsocketClientConnection> WebsocketClientConnection::create(
    const boost::shared_ptr<WebsocketClientManager>& manager, const LibraryConnection& connection,
    boost::asio::io_context& io)
{
    return boost::shared_ptr<WebsocketClientConnection>(new WebsocketClientConnection(manager, connection, io));
}

WebsocketClientConnection::WebsocketClientConnection(const boost::shared_ptr<WebsocketClientManager>& manager,
                                                     const LibraryConnection& connection, boost::asio::io_context& io)
    : manager_(manager), connection_(connection), io_(io), queue_(io)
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
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) {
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
    ++numwrite_;
    writebytes_ += length;
    boost::asio::post(io_, [handler = std::move(handler), error] { handler(error); });
}

void WebsocketClientConnection::asyncRecvPacket(unsigned char* buffer, std::size_t capacity, RecvHandler handler)
{
    ZLOG_TRACE << "WebsocketClientConnection::asyncRecvPacket " << this;
    queue_.asyncPop([self = shared_from_this(), buffer, capacity, handler = std::move(handler)](
                        const boost::system::error_code& error, const std::string& message) {
        self->packetPopped(error, message, buffer, capacity, handler);
    });
}

void WebsocketClientConnection::packetPopped(const boost::system::error_code& error, const std::string& message,
                                             unsigned char* buffer, std::size_t capacity, const RecvHandler& handler)
{
    ZLOG_TRACE << "WebsocketClientConnection::packetPopped " << this;
    if (!takePopped(error, message, capacity, backpressure_, [this] { connection_->resume_reading(); }, handler))
        return;
    std::memcpy(buffer, message.data(), message.size());
    ++numread_;
    readbytes_ += message.size();
    handler(boost::system::error_code(), message.size());
}

void WebsocketClientConnection::close()
{
    ZLOG_TRACE << "WebsocketClientConnection::close " << this;
    manager_->closeConnection(shared_from_this());
}

ConnectionStats WebsocketClientConnection::getConnectionStats() const
{
    ConnectionStats stats;
    stats.numread = numread_;
    stats.readbytes = readbytes_;
    stats.numwrite = numwrite_;
    stats.writebytes = writebytes_;
    return stats;
}

void WebsocketClientConnection::stopFromManager()
{
    ZLOG_TRACE << "WebsocketClientConnection::stopFromManager";
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    queue_.close();
    completeConnect(make_error_code(ZarvoErrc::connectionClosed));
}

void WebsocketClientConnection::completeConnect(const boost::system::error_code& error)
{
    std::lock_guard<std::mutex> lock(mutex_);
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
    ZLOG_TRACE << "WebsocketClientConnection::onMessage " << this;
    const std::size_t size = message->get_payload().size();
    queue_.push(std::move(message->get_raw_payload()));
    if (backpressure_.received(size))
        connection_->pause_reading();
}

} // namespace zarvo
