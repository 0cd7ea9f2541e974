// QueuedWebsocketConnection: what the client and the server side of a
// websocket connection share. Received messages wait in a queue until a
// receive copies one into its buffer, what waits unread is bounded (reading
// pauses above the bound), and the traffic both ways is counted.
#pragma once

#include "comm/fallback/fb_connection_base.h"
#include "comm/websocket/client/read_backpressure.h"
#include "comm/websocket/client/websocket_connection.h"
#include "util/async_queue.h"

#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <string>

namespace zarvo {

class QueuedWebsocketConnection : public WebsocketConnection
{
public:
    ConnectionStats getConnectionStats() const { return counters_.stats(); }

protected:
    // logName begins the trace lines of the receive path, as in
    // "WebsocketServerConnection::packetPopped ".
    QueuedWebsocketConnection(boost::asio::io_context& io, const char* logName);

    // One message handed to the websocket library (the error tells whether
    // it took it): counted, and the handler run with that error on the io
    // service, never inside the send. A send made from a completion has its
    // own completion run on the same worker once that one has returned.
    void sendDone(std::size_t length, const boost::system::error_code& error, SendHandler handler);
    // Delivers the next received message into the buffer; keepAlive holds
    // the connection until the handler has run.
    void receiveInto(const boost::shared_ptr<void>& keepAlive, unsigned char* buffer, std::size_t capacity,
                     RecvHandler handler);
    // A message the socket delivered: queued, and reading paused when the
    // unread messages pass the bound.
    void queueReceived(std::string&& payload);
    // Pending and later receives complete with "Zarvo errors" 2.
    void closeQueue() { queue_.close(); }

    // Called inside the library's message handler, on its strand: reading
    // stops before the library asks for more bytes, so no read is in flight
    // while paused. A read still in flight would race the one a resume
    // starts, both filling the library's one read buffer.
    virtual void pauseReading() = 0;
    // Called from any thread; the library posts the resume to its strand.
    virtual void resumeReading() = 0;
    // A send or a delivered receive, which the server's inactivity monitor
    // counts as activity.
    virtual void noteActivity() {}

private:
    void packetPopped(const boost::system::error_code& error, const std::string& message, unsigned char* buffer,
                      std::size_t capacity, const RecvHandler& handler);

    const char* const logName_;
    boost::asio::io_context& io_;
    AsyncQueue<std::string> queue_;
    ReadBackpressure backpressure_;
    ConnectionCounters counters_;
};

} // namespace zarvo
