#include "comm/websocket/client/queued_websocket_connection.h"

#include "base/log.h"
#include "util/completion_turn.h"
#include "util/zarvo_error.h"

#include <cstring>
#include <utility>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

QueuedWebsocketConnection::QueuedWebsocketConnection(boost::asio::io_context& io, const char* logName)
    : logName_(logName), io_(io), queue_(io)
{
}

// A sender that sends again from its completion, as the relay does, goes
// on on the same worker once its handler returns.
void QueuedWebsocketConnection::sendDone(std::size_t length, const boost::system::error_code& error,
                                         SendHandler handler)
{
    counters_.sent(length);
    noteActivity();
    runAfterThisHandler(io_, [handler = std::move(handler), error] { handler(error); });
}

void QueuedWebsocketConnection::receiveInto(const boost::shared_ptr<void>& keepAlive, unsigned char* buffer,
                                            std::size_t capacity, RecvHandler handler)
{
    ZLOG_TRACE << logName_ << "::asyncRecvPacket " << this;
    queue_.asyncPop([this, keepAlive, buffer, capacity, handler = std::move(handler)](
                        const boost::system::error_code& error, const std::string& message) {
        packetPopped(error, message, buffer, capacity, handler);
    });
}

void QueuedWebsocketConnection::queueReceived(std::string&& payload)
{
    ZLOG_TRACE << logName_ << "::onMessage " << this;
    // Counted before the push: a waiting reader takes the message at once on
    // another thread, and a take that came before the count would be lost
    // (the count cannot go below zero), leaving the bound ever fuller until
    // reading paused for good.
    backpressure_.received(payload.size(), [this] { pauseReading(); });
    queue_.push(std::move(payload));
}

// A message leaves the unread bound whether it is delivered or dropped as
// too large for the buffer.
void QueuedWebsocketConnection::packetPopped(const boost::system::error_code& error, const std::string& message,
                                             unsigned char* buffer, std::size_t capacity, const RecvHandler& handler)
{
    ZLOG_TRACE << logName_ << "::packetPopped " << this;
    if (error) {
        handler(error, 0);
        return;
    }
    backpressure_.taken(message.size(), [this] { resumeReading(); });
    if (message.size() > capacity) {
        handler(make_error_code(ZarvoErrc::packetTooLarge), 0);
        return;
    }
    counters_.received(message.size());
    noteActivity();
    std::memcpy(buffer, message.data(), message.size());
    handler(boost::system::error_code(), message.size());
}

} // namespace zarvo
