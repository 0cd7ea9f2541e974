/*
 * Listens on a port, runs the endpoint on its own thread and hands opened connections to callers
 * through an accept queue. The open callback wraps the library's connection, sets its callbacks,
 * enters it in the map and queues it for asyncAccept. Connections end through detach, which posts
 * the library's close to the run thread and stops the connection on the calling thread. mutex_
 * guards the map and is held around sends, but not while detaching. The endpoint may be dropped by
 * cleanup only after stop, since the other methods use it unchecked.
 */
#include "comm/websocket/server/websocket_server_manager.h"

#include "base/configuration.h"
#include "base/log.h"
#include "comm/websocket/client/weak_callback.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <future>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

WebsocketServerManager::WebsocketServerManager(uint16_t port)
    : tracker_("zarvo::WebsocketServerManager"), port_(port), endpoint_(std::make_shared<Server>()),
      acceptQueue_(ZarvoIoServiceSingleton::instance())
{
}

WebsocketServerManager::~WebsocketServerManager()
{
    // Destroying a std::thread that is still joinable terminates the process, so a running one is
    // stopped first.
    if (thread_ && thread_->joinable())
        stop();
}

bool WebsocketServerManager::start()
{
    endpoint_->clear_access_channels(websocketpp::log::alevel::all);
    endpoint_->clear_error_channels(websocketpp::log::elevel::all);
    if (Configuration::instance->enableWebsocketStdoutLogging(false) != 0) {
        endpoint_->set_access_channels(websocketpp::log::alevel::all);
        endpoint_->set_error_channels(websocketpp::log::elevel::all);
    }
    endpoint_->init_asio();
    endpoint_->set_max_message_size(maxMessageSize);
    endpoint_->start_perpetual();
    // The thread shares ownership of the endpoint, so the endpoint stays alive until run has
    // returned.
    thread_ = std::make_unique<std::thread>([endpoint = endpoint_] { endpoint->run(); });
    // The manager owns the endpoint, so a strong reference in the endpoint's handler would form a
    // cycle and neither would be freed.
    boost::weak_ptr<WebsocketServerManager> weak = weak_from_this();
    endpoint_->set_open_handler([weak](Handle handle) {
        if (auto self = weak.lock())
            self->onOpen(handle);
    });
    // Has to be set before listen, which binds the socket. It lets a restarted server bind the
    // port while old connections still linger in the system.
    endpoint_->set_reuse_addr(true);
    std::error_code error;
    endpoint_->listen(boost::asio::ip::tcp::v6(), port_, error);
    if (error) {
        ZLOG_ERROR << "Cannot listen on specified port " << error.message();
        // The run thread is already going at this point, so a manager whose start failed still has
        // to be stopped, by stop or by the destructor.
        return false;
    }
    endpoint_->start_accept(error);
    if (error) {
        ZLOG_ERROR << "Cannot start accepting connections " << error.message();
        return false;
    }
    return true;
}

void WebsocketServerManager::onOpen(Handle handle)
{
    ZLOG_TRACE << "Opened websocket connection";
    std::error_code error;
    Server::connection_ptr library = endpoint_->get_con_from_hdl(handle, error);
    if (error)
        return;
    Connection connection = WebsocketServerConnection::create(shared_from_this(), library,
                                                              ZarvoIoServiceSingleton::instance());
    // Set while the open handler is still running, before the library reads the first message, so
    // none arrives without a handler.
    initConnectionCallbacks(library, connection);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Entered before the push: whoever accepts the connection may close it at once, and
        // closeConnection ignores one that is not in the map.
        connections_[handle] = connection;
    }
    acceptQueue_.push(connection);
}

void WebsocketServerManager::asyncAccept(AcceptHandler handler) { acceptQueue_.asyncPop(std::move(handler)); }

void WebsocketServerManager::initConnectionCallbacks(const Server::connection_ptr& library,
                                                     const Connection& connection)
{
    library->set_close_handler(weakCallback(connection, &WebsocketServerConnection::onClose));
    library->set_fail_handler(weakCallback(connection, &WebsocketServerConnection::onFail));
    library->set_message_handler(weakCallback(connection, &WebsocketServerConnection::onMessage));
}

void WebsocketServerManager::clearConnectionCallbacks(const Server::connection_ptr& library)
{
    library->set_close_handler(nullptr);
    library->set_fail_handler(nullptr);
    library->set_message_handler(nullptr);
}

void WebsocketServerManager::send(Handle handle, const unsigned char* data, std::size_t length,
                                  boost::system::error_code& error)
{
    std::error_code refused;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        endpoint_->send(handle, data, length, websocketpp::frame::opcode::binary, refused);
    }
    error = libraryError(refused);
    ZLOG_TRACE << "PacketConnectionWebsocket::asyncSendPacket end " << this;
}

void WebsocketServerManager::closeConnection(const Connection& connection)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Of several closes of one connection, only the one that erases the entry goes on. It can
        // then detach without the lock, as later closes stop here.
        if (connections_.erase(connection->handle()) == 0)
            return;
    }
    detach(connection, websocketpp::close::status::normal);
}

void WebsocketServerManager::detach(const Connection& connection, websocketpp::close::status::value code)
{
    // The library's connection state belongs to the run thread: the close
    // request and the clearing happen there, after any running callback.
    // The posted close holds the library connection until it has run.
    if (Server::connection_ptr library = connection->detachLibraryConnection()) {
        // The task captures the library connection itself, so it needs no lookup by handle that
        // could fail by then.
        boost::asio::post(endpoint_->get_io_service(), [this, library, code] {
            std::error_code ignored;
            library->close(code, "", ignored);
            clearConnectionCallbacks(library);
        });
    }
    connection->stopFromManager();
}

void WebsocketServerManager::stopAllConnections()
{
    // Detaching works on a copy, which keeps the connections alive and leaves the mutex free for
    // closes and sends meanwhile.
    std::map<Handle, Connection, std::owner_less<Handle>> open;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open = connections_;
    }
    // A concurrent closeConnection may detach the same connection too. Only one of them gets the
    // library connection from detachLibraryConnection; the other merely repeats stopFromManager.
    for (const auto& entry : open)
        detach(entry.second, websocketpp::close::status::going_away);
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.clear();
}

void WebsocketServerManager::stop()
{
    // Comes before the early return, so that the queue is closed even when the manager was never
    // started.
    acceptQueue_.close();
    // Not started, cleaned up, or stopped already.
    if (!endpoint_ || !thread_ || !thread_->joinable())
        return;
    // The acceptor belongs to the run thread.
    std::promise<void> stopped;
    boost::asio::post(endpoint_->get_io_service(), [this, &stopped] {
        std::error_code error;
        endpoint_->stop_listening(error);
        if (error)
            ZLOG_DEBUG << "Cannot stop listening: " << error.message();
        stopped.set_value();
    });
    // Waiting keeps the captured promise alive until the task has used it. It also means that stop
    // must not be called on the run thread, which would wait for a task only it can run.
    stopped.get_future().wait();
    endpoint_->stop_perpetual();
    stopAllConnections();
    // Ends run even if connections are still closing, so that the join does not depend on the
    // peers.
    endpoint_->stop();
    thread_->join();
}

// Drops only the manager's own reference. A stop after this returns early on the null endpoint and
// joins nothing, so the thread must have been stopped before.
void WebsocketServerManager::cleanup() { endpoint_.reset(); }

} // namespace zarvo
