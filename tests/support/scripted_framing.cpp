#include "support/scripted_framing.h"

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
    Sent sent{std::vector<uint8_t>(data.start(), data.start() + data.used()), tag, internal, payloads.size(),
              payloads};
    SendHandler handler;
    result_t result = OK;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back(sent);
        if (!sendResults_.empty()) {
            result = sendResults_.front();
            sendResults_.pop_front();
            return result;
        }
        handler = handler_;
    }
    return handler ? handler(*this, sent) : result;
}

void ScriptedFraming::scriptSendResults(const std::vector<result_t>& results)
{
    std::lock_guard<std::mutex> lock(mutex_);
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
