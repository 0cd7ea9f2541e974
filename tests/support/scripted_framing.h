// ScriptedFraming: a framing whose far side is the test. It records every
// send, answers each with a scripted result (or whatever a send handler
// decides), and hands out the frames the test delivers. Closing it counts the
// call and reports CLOSED, also when it was already closed. Safe to call from
// several threads.
#pragma once

#include "comm/framing/framing.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zarvo {

class ScriptedFraming : public Framing
{
public:
    struct Sent
    {
        std::vector<uint8_t> data;
        uint16_t tag;
        bool internal;
        size_t payloads;
        PayloadVector payloadList;
    };
    // Decides a send's result; it may deliver an answer first.
    typedef std::function<result_t(ScriptedFraming&, const Sent&)> SendHandler;

    explicit ScriptedFraming(const std::string& name = "scripted", connect_t type = UDP_P2P);

    connect_t framingType() override { return type_; }
    bool isTagSupported() override { return true; }
    int framingState() override;
    result_t framingClose() override;
    result_t send(const OBuffer& data, uint16_t tag, bool internal, PayloadVector& payloads) override;

    // Results of the next sends, in order; after them every send gets OK
    // (or the handler's answer).
    void scriptSendResults(const std::vector<result_t>& results);
    void setSendHandler(SendHandler handler);
    // Queues a received frame for recv.
    void deliver(const std::vector<uint8_t>& data, uint16_t tag = TAG_USER_DATA, uint16_t seq = 0);
    // Marks the framing closed without a framingClose call, as a failed link does.
    void markClosed();

    std::vector<Sent> sent() const;
    int closeCalls() const;

private:
    const connect_t type_;
    mutable std::mutex mutex_;
    bool closed_ = false;
    int closeCalls_ = 0;
    std::deque<result_t> sendResults_;
    SendHandler handler_;
    std::vector<Sent> sent_;
};

} // namespace zarvo
