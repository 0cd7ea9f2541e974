/*
 * Serves one accepted connection: incoming payloads go to the inherited queue for receives to
 * take, and sends go through the manager by handle. A close, whether asked for by the user, the
 * library or the inactivity timer, goes to the manager, which takes the library connection away
 * and then stops the timer and the queue. libraryMutex_ protects that handover against a
 * concurrent pause or resume. timerMutex_ protects the timer and its interval, where -1 means that
 * monitoring is off.
 */
#include "comm/websocket/server/websocket_server_connection.h"

#include "base/log.h"
#include "comm/websocket/server/websocket_server_manager.h"

#include <boost/asio/post.hpp>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

boost::shared_ptr<WebsocketServerConnection> WebsocketServerConnection::create(
    const boost::shared_ptr<WebsocketServerManager>& manager, const Server::connection_ptr& library,
    boost::asio::io_context& io)
{
    return boost::shared_ptr<WebsocketServerConnection>(new WebsocketServerConnection(manager, library, io));
}

// The handle is kept apart from library_, because sends and repeated closes still need it after
// the library connection has been handed over.
WebsocketServerConnection::WebsocketServerConnection(const boost::shared_ptr<WebsocketServerManager>& manager,
                                                     const Server::connection_ptr& library,
                                                     boost::asio::io_context& io)
    : QueuedWebsocketConnection(io, "WebsocketServerConnection"), tracker_("zarvo::WebsocketServerConnection"),
      manager_(manager), handle_(library->get_handle()), library_(library), timer_(io)
{
}

void WebsocketServerConnection::close() { manager_->closeConnection(shared_from_this()); }

void WebsocketServerConnection::asyncSendPacket(const unsigned char* data, std::size_t length, SendHandler handler)
{
    ZLOG_TRACE << "WebsocketServerConnection::asyncSendPacket";
    boost::system::error_code error;
    manager_->send(handle_, data, length, error);
    sendDone(length, error, std::move(handler));
}

void WebsocketServerConnection::asyncRecvPacket(unsigned char* buffer, std::size_t capacity, RecvHandler handler)
{
    receiveInto(shared_from_this(), buffer, capacity, std::move(handler));
}

// Runs inside the message handler, on the library connection's strand.
void WebsocketServerConnection::pauseReading()
{
    std::lock_guard<std::mutex> lock(libraryMutex_);
    if (library_)
        library_->handle_pause_reading();
}

void WebsocketServerConnection::resumeReading()
{
    // A receive may resume reading while another thread detaches. The lock keeps the pointer in
    // place during the call, and after the handover there is nothing to resume.
    std::lock_guard<std::mutex> lock(libraryMutex_);
    if (library_)
        library_->resume_reading();
}

WebsocketServerConnection::Server::connection_ptr WebsocketServerConnection::detachLibraryConnection()
{
    std::lock_guard<std::mutex> lock(libraryMutex_);
    // The move leaves library_ null, so a second caller gets null and posts no second close.
    return std::move(library_);
}

void WebsocketServerConnection::noteActivity() { active_ = true; }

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
    // Setting a new expiry cancels a wait still pending, whose handler then returns on its error.
    // The wait holds the connection alive until it fires or is cancelled.
    timer_.expires_after(std::chrono::milliseconds(inactivityMs_));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        self->inactivityExpired(error);
    });
}

void WebsocketServerConnection::inactivityExpired(const boost::system::error_code& error)
{
    {
        std::lock_guard<std::mutex> lock(timerMutex_);
        // A cancel can come too late for an expiry already queued, which then arrives without an
        // error; the negative interval catches it.
        if (error || inactivityMs_ < 0)
            return;
        // With an interval of 1000 ms and a last send at 100 ms, the expiry at 1000 clears the
        // flag and rearms, and the one at 2000 closes the connection.
        if (active_.exchange(false)) {
            armInactivityTimer();
            return;
        }
    }
    // Called outside the lock, because the close leads back to stopFromManager, which locks
    // timerMutex_ on this same thread.
    close();
}

void WebsocketServerConnection::stopFromManager()
{
    {
        std::lock_guard<std::mutex> lock(timerMutex_);
        inactivityMs_ = -1;
        timer_.cancel();
    }
    closeQueue();
}

void WebsocketServerConnection::onMessage(websocketpp::connection_hdl, Server::message_ptr message)
{
    queueReceived(std::move(message->get_raw_payload()));
}

void WebsocketServerConnection::onClose(websocketpp::connection_hdl)
{
    ZLOG_TRACE << "WebsocketServerConnection::onClose " << this;
    close();
}

void WebsocketServerConnection::onFail(websocketpp::connection_hdl) { close(); }

} // namespace zarvo
