// WebsocketServerManager: listens on a TCP port (IPv6 wildcard, dual stack)
// for plain websocket connections and hands each opened connection, in
// opening order, to whoever asks with asyncAccept. stop may run twice.
#pragma once

#include "comm/websocket/server/websocket_server_connection.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace zarvo {

class WebsocketServerManager : public boost::enable_shared_from_this<WebsocketServerManager>
{
public:
    typedef WebsocketServerConnection::Server Server;
    typedef websocketpp::connection_hdl Handle;
    typedef boost::shared_ptr<WebsocketServerConnection> Connection;
    typedef boost::function<void(const boost::system::error_code&, const Connection&)> AcceptHandler;

    // Valid packets are at most 64 KiB; a longer message closes the connection.
    static constexpr std::size_t maxMessageSize = 1024 * 1024;

    explicit WebsocketServerManager(uint16_t port);
    ~WebsocketServerManager();

    // True when listening and accepting.
    bool start();
    // Posted with the next opened connection, or "Zarvo errors" 2 once stopped.
    void asyncAccept(AcceptHandler handler);
    void send(Handle handle, const unsigned char* data, std::size_t length, boost::system::error_code& error);
    // Closes with 1000 and detaches; a second close does nothing.
    void closeConnection(const Connection& connection);
    void stopAllConnections();
    void stop();
    void cleanup();

    void onOpen(Handle handle);
    void initConnectionCallbacks(const Server::connection_ptr& library, const Connection& connection);
    void clearConnectionCallbacks(const Server::connection_ptr& library);

private:
    // Closes the websocket with the code and detaches the connection.
    void detach(const Connection& connection, websocketpp::close::status::value code);

    ObjectTracker tracker_;
    uint16_t port_;
    std::shared_ptr<Server> endpoint_;
    std::mutex mutex_;
    AsyncQueue<Connection> acceptQueue_;
    std::map<Handle, Connection, std::owner_less<Handle>> connections_;
    std::unique_ptr<std::thread> thread_;
};

} // namespace zarvo
