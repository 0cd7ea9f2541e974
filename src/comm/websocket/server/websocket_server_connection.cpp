#include "comm/websocket/server/websocket_server_connection.h"

#include "base/log.h"
#include "comm/websocket/server/websocket_server_manager.h"

#include <boost/asio/post.hpp>

#include <cstring>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

boost::shared_ptr<WebsocketServerConnection> WebsocketServerConnection::create(
    const boost::shared_ptr<WebsocketServerManager>& manager, websocketpp::connection_hdl handle,
    boost::asio::io_context& io)
{
    return boost::shared_ptr<WebsocketServerConnection>(new WebsocketServerConnection(manager, handle, io));
}

WebsocketServerConnection::WebsocketServerConnection(const boost::shared_ptr<WebsocketServerManager>& manager,
                                                     websocketpp::connection_hdl handle, boost::asio::io_context& io)
    : tracker_("zarvo::WebsocketServerConnection"), manager_(manager), handle_(handle), io_(io), queue_(io),
      timer_(io)
{
}

void WebsocketServerConnection::close() { manager_->closeConnection(shared_from_this()); }

void WebsocketServerConnection::asyncSendPacket(const unsigned char* data, std::size_t length, SendHandler handler)
{
    ZLOG_TRACE << "WebsocketServerConnection::asyncSendPacket";
    boost::system::error_code error;
    manager_->send(handle_, data, length, error);
    ++numwrite_;
    writebytes_ += length;
    active_ = true;
    boost::asio::post(io_, [handler = std::move(handler), error] { handler(error); });
}

void WebsocketServerConnection::asyncRecvPacket(unsigned char* buffer, std::size_t capacity, RecvHandler handler)
{
    ZLOG_TRACE << "WebsocketServerConnection::asyncRecvPacket " << this;
    queue_.asyncPop([self = shared_from_this(), buffer, capacity, handler = std::move(handler)](
                        const boost::system::error_code& error, const std::string& message) {
        self->packetPopped(error, message, buffer, capacity, handler);
    });
}

void WebsocketServerConnection::packetPopped(const boost::system::error_code& error, const std::string& message,
                                             unsigned char* buffer, std::size_t capacity, const RecvHandler& handler)
{
    ZLOG_TRACE << "WebsocketServerConnection::packetPopped " << this;
    if (!takePopped(error, message, capacity, backpressure_, [this] { manager_->resumeReading(handle_); }, handler))
        return;
    ++numread_;
    readbytes_ += message.size();
    active_ = true;
    std::memcpy(buffer, message.data(), message.size());
    handler(boost::system::error_code(), message.size());
}

ConnectionStats WebsocketServerConnection::getConnectionStats() const
{
    ConnectionStats stats;
    stats.numread = numread_;
    stats.readbytes = readbytes_;
    stats.numwrite = numwrite_;
    stats.writebytes = writebytes_;
    return stats;
}

void WebsocketServerConnection::startInactivityMonitor(int milliseconds)
{
    if (milliseconds < 0)
        return;
    std::lock_guard<std::mutex> lock(timerMutex_);
    inactivityMs_ = milliseconds;
    armInactivityTimer();
}

void WebsocketServerConnection::armInactivityTimer()
{
    timer_.expires_after(std::chrono::milliseconds(inactivityMs_));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        self->inactivityExpired(error);
    });
}

void WebsocketServerConnection::inactivityExpired(const boost::system::error_code& error)
{
    {
        std::lock_guard<std::mutex> lock(timerMutex_);
        if (error || inactivityMs_ < 0)
            return;
        if (active_.exchange(false)) {
            armInactivityTimer();
            return;
        }
    }
    close();
}

void WebsocketServerConnection::stopFromManager()
{
    {
        std::lock_guard<std::mutex> lock(timerMutex_);
        inactivityMs_ = -1;
        timer_.cancel();
    }
    queue_.close();
}

void WebsocketServerConnection::onMessage(websocketpp::connection_hdl, Server::message_ptr message)
{
    ZLOG_TRACE << "WebsocketServerConnection::onMessage " << this;
    const std::size_t size = message->get_payload().size();
    queue_.push(std::move(message->get_raw_payload()));
    if (backpressure_.received(size))
        manager_->pauseReading(handle_);
}

void WebsocketServerConnection::onClose(websocketpp::connection_hdl)
{
    ZLOG_TRACE << "WebsocketServerConnection::onClose " << this;
    close();
}

void WebsocketServerConnection::onFail(websocketpp::connection_hdl) { close(); }

} // namespace zarvo
