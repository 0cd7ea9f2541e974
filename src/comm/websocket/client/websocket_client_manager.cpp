/*
 * Runs a client endpoint on its own thread and tracks the connections made through it by library
 * handle. A connection is registered with its callbacks before it starts connecting, and leaves
 * through detach, which posts the library's part of the close to the run thread and stops the
 * connection on the calling thread. mutex_ guards the map and the stopping flag and is also held
 * around sends. Stopping first bars new connections, then detaches those in the map, and only then
 * ends the thread.
 */
#include "comm/websocket/client/websocket_client_manager.h"

#include "base/configuration.h"
#include "base/log.h"
#include "comm/websocket/client/weak_callback.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/post.hpp>

#include <vector>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

boost::shared_ptr<WebsocketClientManager> WebsocketClientManager::create()
{
    boost::shared_ptr<WebsocketClientManager> manager(new WebsocketClientManager());
    return manager->init() ? manager : boost::shared_ptr<WebsocketClientManager>();
}

WebsocketClientManager::WebsocketClientManager() : ioService_(std::make_shared<ZarvoIoService>("WebsocketClient"))
{
    ZLOG_TRACE << "WebsocketClientManager::WebsocketClientManager";
}

WebsocketClientManager::~WebsocketClientManager()
{
    ZLOG_TRACE << "WebsocketClientManager::~WebsocketClientManager";
    // Connections in the map hold the manager, so the map is already empty when this runs, and
    // stop has only the endpoint and its thread to end.
    if (thread_ && thread_->joinable()) {
        // The last reference went on the run thread itself, which cannot join itself.
        if (thread_->get_id() == std::this_thread::get_id())
            thread_->detach();
        else
            stop();
    }
    ZarvoIoService::release(std::move(ioService_));
}

bool WebsocketClientManager::init()
{
    ioService_->start(1);
    endpoint_.clear_access_channels(websocketpp::log::alevel::all);
    endpoint_.clear_error_channels(websocketpp::log::elevel::all);
    if (Configuration::instance->enableWebsocketStdoutLogging(false) != 0) {
        endpoint_.set_access_channels(websocketpp::log::alevel::all);
        endpoint_.set_error_channels(websocketpp::log::elevel::all);
    }
    endpoint_.init_asio();
    endpoint_.set_max_message_size(maxMessageSize);
    // Keeps run from returning while there is no work; without it the thread could end before the
    // first connection is made.
    endpoint_.start_perpetual();
    thread_ = std::make_shared<std::thread>([this] { endpoint_.run(); });
    return true;
}

boost::shared_ptr<WebsocketClientConnection> WebsocketClientManager::createConnection(const std::string& url)
{
    // Held from the check to the insertion: stop sets stopping_ under the same mutex, so a
    // connection is either in the map when stop walks it or not created at all.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_)
        return {};
    std::error_code error;
    Client::connection_ptr libraryConnection = endpoint_.get_connection(url, error);
    if (error) {
        ZLOG_ERROR << "Websocket connection could not be created: " << error.message() << ", address: " << url;
        return {};
    }
    auto connection =
        WebsocketClientConnection::create(shared_from_this(), libraryConnection, ZarvoIoServiceSingleton::instance());
    // The entry must be there before connecting starts, because closeConnection ignores a
    // connection that is not in the map, and an early failure would then clean up nothing.
    connections_[libraryConnection->get_handle()] = connection;
    initConnectionCallbacks(libraryConnection, connection);
    return connection;
}

void WebsocketClientManager::initConnectionCallbacks(const Client::connection_ptr& libraryConnection,
                                                     const boost::shared_ptr<WebsocketClientConnection>& connection)
{
    libraryConnection->set_open_handler(weakCallback(connection, &WebsocketClientConnection::onOpen));
    libraryConnection->set_close_handler(weakCallback(connection, &WebsocketClientConnection::onClose));
    libraryConnection->set_fail_handler(weakCallback(connection, &WebsocketClientConnection::onFail));
    libraryConnection->set_message_handler(weakCallback(connection, &WebsocketClientConnection::onMessage));
}

void WebsocketClientManager::clearConnectionCallbacks(Handle handle)
{
    std::error_code error;
    Client::connection_ptr libraryConnection = endpoint_.get_con_from_hdl(handle, error);
    if (error || !libraryConnection) {
        ZLOG_ERROR << "This should not happen";
        return;
    }
    // The library skips an empty handler, so a closing handshake that ends after this no longer
    // calls into the connection.
    libraryConnection->set_open_handler(nullptr);
    libraryConnection->set_close_handler(nullptr);
    libraryConnection->set_fail_handler(nullptr);
    libraryConnection->set_message_handler(nullptr);
}

// Takes no lock: asyncConnect calls this holding the connection's mutex, while detach takes that
// mutex under the manager's. Locking here would reverse the order and could deadlock.
void WebsocketClientManager::startConnect(const Client::connection_ptr& connection) { endpoint_.connect(connection); }

void WebsocketClientManager::send(Handle handle, const unsigned char* data, std::size_t length,
                                  boost::system::error_code& error)
{
    std::error_code refused;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The map is not consulted; a handle whose connection is gone or no longer open is
        // reported by the library through the error.
        endpoint_.send(handle, data, length, websocketpp::frame::opcode::binary, refused);
    }
    error = libraryError(refused);
    ZLOG_TRACE << "PacketConnectionWebsocket::asyncSendPacket end " << this;
}

void WebsocketClientManager::detach(const boost::shared_ptr<WebsocketClientConnection>& connection,
                                    websocketpp::close::status::value code, const std::string& reason)
{
    // The library's connection state belongs to the run thread: the close
    // request and the clearing happen there, after any running callback.
    boost::asio::post(endpoint_.get_io_service(), [this, handle = connection->handle(), code, reason] {
        std::error_code ignored;
        endpoint_.close(handle, code, reason, ignored);
        clearConnectionCallbacks(handle);
    });
    // Runs at once on the calling thread, without waiting for the posted close. The caller holds
    // mutex_, which is why a pending connect handler has to be posted from there and not called.
    connection->stopFromManager();
}

void WebsocketClientManager::closeConnection(const boost::shared_ptr<WebsocketClientConnection>& connection)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The erase decides who detaches. When a user's close has erased the entry, the close that
        // a late onClose or onFail makes erases 0 entries and ends here.
        if (connections_.erase(connection->handle()) == 0)
            return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    detach(connection, websocketpp::close::status::normal, "ok");
}

void WebsocketClientManager::stopAllConnections()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // detach leaves the map alone, so the iteration stays valid; the entries go together
    // afterwards. Dropping them can release connections and their references to the manager, so
    // the caller needs a reference of its own.
    for (const auto& entry : connections_)
        detach(entry.second, websocketpp::close::status::going_away, "");
    connections_.clear();
}

void WebsocketClientManager::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    ZLOG_TRACE << "WebsocketClientManager::stop";
    // Collected before stopAllConnections empties the map, since the handles are found through it.
    // These pointers also keep the library connections alive until their sockets are closed at the
    // end.
    std::vector<Client::connection_ptr> detached;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : connections_) {
            std::error_code gone;
            if (Client::connection_ptr libraryConnection = endpoint_.get_con_from_hdl(entry.first, gone))
                detached.push_back(libraryConnection);
        }
    }
    endpoint_.stop_perpetual();
    stopAllConnections();
    // Makes run return even with work left; otherwise the join would wait until the peers had
    // finished closing.
    endpoint_.stop();
    if (thread_ && thread_->joinable())
        thread_->join();
    // The stopped library no longer closes them; the peers must still see
    // each connection end. Nothing else touches the sockets any more.
    for (const Client::connection_ptr& libraryConnection : detached) {
        boost::system::error_code ignored;
        libraryConnection->get_raw_socket().close(ignored);
    }
}

} // namespace zarvo
