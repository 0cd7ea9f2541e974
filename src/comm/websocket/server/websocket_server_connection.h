// WebsocketServerConnection: one accepted websocket connection of a
// WebsocketServerManager, one packet per binary message. Completions run on
// the process-wide io service; an optional inactivity monitor closes the
// connection after one to two intervals without a send or a delivered receive.
#pragma once

#include "comm/websocket/client/read_backpressure.h"
#include "comm/websocket/client/websocket_connection.h"
#include "comm/fallback/fb_connection_base.h"
#include "util/async_queue.h"
#include "util/object_tracker.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <atomic>
#include <mutex>
#include <string>

namespace zarvo {

class WebsocketServerManager;

class WebsocketServerConnection : public WebsocketConnection,
                                  public boost::enable_shared_from_this<WebsocketServerConnection>
{
public:
    typedef websocketpp::server<websocketpp::config::asio> Server;

    static boost::shared_ptr<WebsocketServerConnection> create(const boost::shared_ptr<WebsocketServerManager>& manager,
                                                               websocketpp::connection_hdl handle,
                                                               boost::asio::io_context& io);

    void close() override;
    void asyncSendPacket(const unsigned char* data, std::size_t length, SendHandler handler) override;
    void asyncRecvPacket(unsigned char* buffer, std::size_t capacity, RecvHandler handler) override;
    ConnectionStats getConnectionStats() const;
    // A negative interval does nothing.
    void startInactivityMonitor(int milliseconds);
    websocketpp::connection_hdl handle() const { return handle_; }

    // Called by the manager.
    void stopFromManager();
    void onMessage(websocketpp::connection_hdl handle, Server::message_ptr message);
    void onClose(websocketpp::connection_hdl handle);
    void onFail(websocketpp::connection_hdl handle);

private:
    WebsocketServerConnection(const boost::shared_ptr<WebsocketServerManager>& manager,
                              websocketpp::connection_hdl handle, boost::asio::io_context& io);
    void packetPopped(const boost::system::error_code& error, const std::string& message, unsigned char* buffer,
                      std::size_t capacity, const RecvHandler& handler);
    // Under timerMutex_.
    void armInactivityTimer();
    void inactivityExpired(const boost::system::error_code& error);

    ObjectTracker tracker_;
    boost::shared_ptr<WebsocketServerManager> manager_;
    websocketpp::connection_hdl handle_;
    std::atomic<uint64_t> numread_{0};
    std::atomic<uint64_t> readbytes_{0};
    std::atomic<uint64_t> numwrite_{0};
    std::atomic<uint64_t> writebytes_{0};
    boost::asio::io_context& io_;
    AsyncQueue<std::string> queue_;
    std::mutex timerMutex_;
    int32_t inactivityMs_ = -1;
    boost::asio::steady_timer timer_;
    std::atomic<bool> active_{false};
    ReadBackpressure backpressure_;
};

} // namespace zarvo
