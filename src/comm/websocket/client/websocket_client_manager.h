// WebsocketClientManager: one websocketpp client endpoint (plain "ws", no TLS)
// with the thread that runs it. It creates WebsocketClientConnections to
// URLs, keeps each live one in a map, sends on their behalf and closes them,
// singly or all at once when it stops. Callbacks of the library run on its run
// thread; completions of the connections on the process-wide io service.
#pragma once

#include "comm/websocket/client/websocket_client_connection.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace zarvo {

class ZarvoIoService;

class WebsocketClientManager : public boost::enable_shared_from_this<WebsocketClientManager>
{
public:
    typedef WebsocketClientConnection::Client Client;
    typedef websocketpp::connection_hdl Handle;

    // Valid packets are at most 64 KiB; a longer message closes the connection.
    static constexpr std::size_t maxMessageSize = 1024 * 1024;

    static boost::shared_ptr<WebsocketClientManager> create();
    ~WebsocketClientManager();

    bool init();
    // A connection that has not started connecting, or empty when the URL is
    // refused (only "ws" URLs are) or the manager is stopping.
    boost::shared_ptr<WebsocketClientConnection> createConnection(const std::string& url);
    void startConnect(const Client::connection_ptr& connection);
    // One binary message; the error is the library's value in the generic category.
    void send(Handle handle, const unsigned char* data, std::size_t length, boost::system::error_code& error);
    // Closes with 1000 "ok" and detaches; a connection no longer held is ignored.
    void closeConnection(const boost::shared_ptr<WebsocketClientConnection>& connection);
    // Requests 1001 for every connection and detaches them all.
    void stopAllConnections();
    // Stops everything and joins the run thread; must not run on that thread.
    // A second stop returns at once.
    void stop();
    void cleanup() {}

private:
    WebsocketClientManager();
    void initConnectionCallbacks(const Client::connection_ptr& libraryConnection,
                                 const boost::shared_ptr<WebsocketClientConnection>& connection);
    void clearConnectionCallbacks(Handle handle);
    // Under the mutex: close with the code, clear the callbacks, detach.
    void detach(const boost::shared_ptr<WebsocketClientConnection>& connection, websocketpp::close::status::value code,
                const std::string& reason);

    Client endpoint_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::map<Handle, boost::shared_ptr<WebsocketClientConnection>, std::owner_less<Handle>> connections_;
    std::shared_ptr<std::thread> thread_;
    std::shared_ptr<ZarvoIoService> ioService_;
};

} // namespace zarvo
