/*
 * Plays the far end of a framing from two queues that the test fills, one of send results and one
 * of whole exchanges. A request takes the next scripted exchange; with none left it goes through
 * the base's exchange, which comes back into send here. One mutex guards the script and the
 * records. It is released before the send handler, an exchange's action or the base runs, so that
 * these may call back into the object.
 */
#include "support/scripted_framing.h"

#include <boost/optional.hpp>

#include <algorithm>
#include <cstring>

namespace zarvo {

ScriptedFraming::ScriptedFraming(const std::string& name, connect_t type)
    : Framing("Scripted", name.c_str(), true), type_(type)
{
}

int ScriptedFraming::framingState()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_ ? 1 : 0;
}

Framing::result_t ScriptedFraming::framingClose()
{
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    ++closeCalls_;
    return CLOSED;
}

Framing::result_t ScriptedFraming::send(const OBuffer& data, uint16_t tag, bool internal, PayloadVector& payloads)
{
    // Copies the bytes and the payload list, so that the record still holds them after the caller
    // changes its own.
    Sent sent{std::vector<uint8_t>(data.start(), data.start() + data.used()), tag, internal, payloads.size(),
              payloads};
    SendHandler handler;
    result_t result = OK;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back(sent);
        // A scripted result wins over the handler: with two results queued, the first two sends
        // take them and the handler first sees the third.
        if (!sendResults_.empty()) {
            result = sendResults_.front();
            sendResults_.pop_front();
            return result;
        }
        // Copied under the lock but called after it, since the mutex is not recursive and a
        // handler may ask for sent() or set another handler.
        handler = handler_;
    }
    return handler ? handler(*this, sent) : result;
}

void ScriptedFraming::scriptSendResults(const std::vector<result_t>& results)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces results still left from an earlier script instead of adding to them.
    sendResults_.assign(results.begin(), results.end());
}

void ScriptedFraming::setSendHandler(SendHandler handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
}

void ScriptedFraming::deliver(const std::vector<uint8_t>& data, uint16_t tag, uint16_t seq)
{
    FramingBuffer frame;
    frame.data = data;
    frame.tag = tag;
    frame.seq = seq;
    rcvdQueue()->push(frame);
}

void ScriptedFraming::markClosed()
{
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
}

bool ScriptedFraming::isUnique()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return settled_;
}

Framing::result_t ScriptedFraming::sendRecvBody(Buffer& buffer, uint16_t& tag, int msecWait, int msecXmit)
{
    boost::optional<Exchange> exchange;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!exchanges_.empty()) {
            exchange = exchanges_.front();
            exchanges_.pop_front();
            // The request is what lies before the buffer's position. It has to be copied now,
            // because the reply is written over the same buffer below.
            requests_.push_back({std::vector<uint8_t>(buffer.start(), buffer.getPos()), msecWait, msecXmit});
        }
    }
    // The base's exchange calls send, which takes the lock.
    if (!exchange)
        return Framing::sendRecvBody(buffer, tag, msecWait, msecXmit);
    // The exchange is already taken and the request recorded, so an action that throws still uses
    // up its turn.
    if (exchange->before)
        exchange->before();
    // A reply of 10 bytes for a buffer of size 4 is cut to 4, and the position then stands at 4,
    // which marks the end of the reply.
    const size_t length = std::min(exchange->reply.size(), buffer.size());
    if (length > 0)
        std::memcpy(buffer.start(), exchange->reply.data(), length);
    buffer.goTo(buffer.start() + length);
    return exchange->result;
}

void ScriptedFraming::scriptExchanges(const std::vector<Exchange>& exchanges)
{
    std::lock_guard<std::mutex> lock(mutex_);
    exchanges_.assign(exchanges.begin(), exchanges.end());
}

void ScriptedFraming::setSettled(bool settled)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        settled_ = settled;
    }
    // Announced without the lock, as whoever reacts may call isUnique, which takes it.
    announceChange();
}

void ScriptedFraming::setHandsStreamWorkOver(bool handsOver)
{
    std::lock_guard<std::mutex> lock(mutex_);
    handsStreamWorkOver_ = handsOver;
}

bool ScriptedFraming::handsStreamWorkOver() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return handsStreamWorkOver_;
}

std::vector<ScriptedFraming::Request> ScriptedFraming::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<ScriptedFraming::Sent> ScriptedFraming::sent() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

int ScriptedFraming::closeCalls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return closeCalls_;
}

} // namespace zarvo
