#include "comm/websocket/client/queued_websocket_connection.h"

#include "base/log.h"
#include "util/zarvo_error.h"

#include <boost/asio/defer.hpp>

#include <cstring>
#include <functional>
#include <iterator>
#include <utility>
#include <vector>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

QueuedWebsocketConnection::QueuedWebsocketConnection(boost::asio::io_context& io, const char* logName)
    : logName_(logName), io_(io), queue_(io)
{
}

namespace {

typedef std::vector<std::function<void()>> Completions;

// The send completions that handlers running in one turn on this thread
// have brought about, each run once the one before has returned.
struct CompletionTurn
{
    boost::asio::io_context& io;
    Completions waiting;
    std::size_t next;
};

thread_local CompletionTurn* currentTurn = nullptr;

// After this many the rest go back to the io service, so that a sender that
// always sends again does not keep its worker from everything else.
const std::size_t completionsPerTurn = 64;

void runTurn(boost::asio::io_context& io, Completions waiting);

void startTurn(boost::asio::io_context& io, Completions waiting)
{
    boost::asio::defer(io, [&io, waiting = std::move(waiting)]() mutable { runTurn(io, std::move(waiting)); });
}

void runTurn(boost::asio::io_context& io, Completions waiting)
{
    CompletionTurn turn{io, std::move(waiting), 0};
    // Also when a completion throws: what waits behind it still runs.
    struct EndOfTurn
    {
        CompletionTurn& turn;
        CompletionTurn* const outer;
        ~EndOfTurn()
        {
            currentTurn = outer;
            if (turn.next < turn.waiting.size())
                startTurn(turn.io, Completions(std::make_move_iterator(turn.waiting.begin() + turn.next),
                                               std::make_move_iterator(turn.waiting.end())));
        }
    } end{turn, currentTurn};
    currentTurn = &turn;
    for (std::size_t ran = 0; ran < completionsPerTurn && turn.next < turn.waiting.size(); ++ran) {
        // Taken out first: running it may add to the waiting ones.
        const std::function<void()> completion = std::move(turn.waiting[turn.next++]);
        completion();
    }
}

} // namespace

// A sender that sends again from its completion, as the relay does, gets
// that completion run on the same worker once its handler returns, as the
// next in a turn of completions. Handed back to the io service each time,
// it waited behind the reactor there and went on on another worker, woken
// for it, nearly every time.
void QueuedWebsocketConnection::sendDone(std::size_t length, const boost::system::error_code& error,
                                         SendHandler handler)
{
    counters_.sent(length);
    noteActivity();
    std::function<void()> completion = [handler = std::move(handler), error] { handler(error); };
    if (currentTurn && &currentTurn->io == &io_) {
        currentTurn->waiting.push_back(std::move(completion));
        return;
    }
    Completions waiting;
    waiting.push_back(std::move(completion));
    startTurn(io_, std::move(waiting));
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
