// WebsocketServerConnection: one accepted websocket connection of a
// WebsocketServerManager, one packet per binary message. Completions run on
// the process-wide io service; an optional inactivity monitor closes the
// connection after one to two intervals without a send or a delivered receive.
// It holds the library's connection until the manager detaches it: the
// library keeps a connection alive only through its pending operations, and
// a connection whose reading is paused has none.
#pragma once

#include "comm/websocket/client/queued_websocket_connection.h"
#include "util/object_tracker.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <atomic>
#include <mutex>

namespace zarvo {

class WebsocketServerManager;

class WebsocketServerConnection : public QueuedWebsocketConnection,
                                  public boost::enable_shared_from_this<WebsocketServerConnection>
{
public:
    typedef websocketpp::server<websocketpp::config::asio> Server;

    static boost::shared_ptr<WebsocketServerConnection> create(const boost::shared_ptr<WebsocketServerManager>& manager,
                                                               const Server::connection_ptr& library,
                                                               boost::asio::io_context& io);

    void close() override;
    void asyncSendPacket(const unsigned char* data, std::size_t length, SendHandler handler) override;
    void asyncRecvPacket(unsigned char* buffer, std::size_t capacity, RecvHandler handler) override;
    // A negative interval does nothing.
    void startInactivityMonitor(int milliseconds);
    websocketpp::connection_hdl handle() const { return handle_; }

    // Called by the manager.
    void stopFromManager();
    // Hands over the library's connection, for the manager to close; null
    // once handed over.
    Server::connection_ptr detachLibraryConnection();
    void onMessage(websocketpp::connection_hdl handle, Server::message_ptr message);
    void onClose(websocketpp::connection_hdl handle);
    void onFail(websocketpp::connection_hdl handle);

private:
    WebsocketServerConnection(const boost::shared_ptr<WebsocketServerManager>& manager,
                              const Server::connection_ptr& library, boost::asio::io_context& io);
    void pauseReading() override;
    void resumeReading() override;
    void noteActivity() override;
    // Under timerMutex_.
    void armInactivityTimer();
    void inactivityExpired(const boost::system::error_code& error);

    ObjectTracker tracker_;
    boost::shared_ptr<WebsocketServerManager> manager_;
    websocketpp::connection_hdl handle_;
    std::mutex libraryMutex_;
    Server::connection_ptr library_;
    std::mutex timerMutex_;
    int32_t inactivityMs_ = -1;
    boost::asio::steady_timer timer_;
    std::atomic<bool> active_{false};
};

} // namespace zarvo
