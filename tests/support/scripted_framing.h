// ScriptedFraming: a framing whose far side is the test. It records every
// send, answers each with a scripted result (or whatever a send handler
// decides), and hands out the frames the test delivers. Closing it counts the
// call and reports CLOSED, also when it was already closed. A request and
// response (sendRecv) can be scripted as a whole, and the framing can be kept
// from settling (isUnique). Safe to call from several threads.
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
    // The answer to one whole request: the result and the reply written to
    // the buffer's start (cut to the buffer). The action, when set, runs
    // first: it may pause, or throw as a failing transport would.
    struct Exchange
    {
        Exchange(result_t result, std::vector<uint8_t> reply = {}, std::function<void()> before = nullptr)
            : result(result), reply(std::move(reply)), before(std::move(before))
        {
        }

        result_t result;
        std::vector<uint8_t> reply;
        std::function<void()> before;
    };
    // A request that got a scripted answer, with the waits it was given.
    struct Request
    {
        std::vector<uint8_t> data;
        int msecWait;
        int msecXmit;
    };

    explicit ScriptedFraming(const std::string& name = "scripted", connect_t type = UDP_P2P);

    connect_t framingType() override { return type_; }
    bool isTagSupported() override { return true; }
    int framingState() override;
    result_t framingClose() override;
    result_t send(const OBuffer& data, uint16_t tag, bool internal, PayloadVector& payloads) override;
    bool isUnique() override;
    // A scripted exchange when one is left, else the base's over send and deliver.
    result_t sendRecvBody(Buffer& buffer, uint16_t& tag, int msecWait, int msecXmit) override;

    // Results of the next sends, in order; after them every send gets OK
    // (or the handler's answer).
    void scriptSendResults(const std::vector<result_t>& results);
    void setSendHandler(SendHandler handler);
    // Queues a received frame for recv.
    void deliver(const std::vector<uint8_t>& data, uint16_t tag = TAG_USER_DATA, uint16_t seq = 0);
    // Marks the framing closed without a framingClose call, as a failed link does.
    void markClosed();

    // Answers of the next requests, in order.
    void scriptExchanges(const std::vector<Exchange>& exchanges);
    // A framing that is not settled makes its users wait, as one still connecting does.
    void setSettled(bool settled);
    // Whether the framing hands its streams' work over, as a packet framing
    // taking bursts of several streams' packets does.
    void setHandsStreamWorkOver(bool handsOver);
    bool handsStreamWorkOver() const override;

    std::vector<Sent> sent() const;
    int closeCalls() const;
    std::vector<Request> requests() const;

private:
    const connect_t type_;
    mutable std::mutex mutex_;
    bool closed_ = false;
    int closeCalls_ = 0;
    std::deque<result_t> sendResults_;
    SendHandler handler_;
    std::vector<Sent> sent_;
    bool settled_ = true;
    bool handsStreamWorkOver_ = false;
    std::deque<Exchange> exchanges_;
    std::vector<Request> requests_;
};

} // namespace zarvo
