#include "comm/framing/framing.h"

#include "base/log.h"
#include "comm/streaming/framingstreammanager.h"
#include "comm/streaming/framingstreammanagercfactory.h"
#include "util/nice_wait.h"

#include <boost/optional.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>

ZARVO_LOG_MODULE(FRAMING);

namespace zarvo {

namespace {

uint32_t toWaitMs(int ms)
{
    return static_cast<uint32_t>(std::max(ms, 0));
}

std::chrono::steady_clock::time_point msFromNow(int ms)
{
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(toWaitMs(ms));
}

} // namespace

Framing::Framing(const char* queuePrefix, const char* name, bool clientRole)
    : name_(name), clientRole_(clientRole)
{
    input_.queue = concurrent_queue_factory<FramingBuffer>::create(std::string(queuePrefix) + name);
}

Framing::~Framing()
{
    boost::shared_ptr<FramingStreamManager> manager;
    {
        std::lock_guard<std::mutex> lock(streamManagerMutex_);
        manager = streamManager_;
    }
    if (manager)
        manager->stop();
}

bool Framing::isUnique()
{
    return true;
}

bool Framing::isReliable()
{
    return false;
}

Framing::result_t Framing::send(const OBuffer& data, uint16_t tag, bool internal, std::shared_ptr<Payload> payload)
{
    PayloadVector payloads;
    if (payload)
        payloads.push_back(std::move(payload));
    return send(data, tag, internal, payloads);
}

Framing::result_t Framing::sendWithSeq(const OBuffer&, uint16_t, uint16_t*, uint8_t, uint16_t&)
{
    return INV_OP;
}

Framing::result_t Framing::sendRecvBody(Buffer& buffer, uint16_t& tag, int msecWait, int msecXmit)
{
    return sendRecvBase(buffer, tag, msecWait, msecXmit);
}

bool Framing::getAndResetNotification(uint32_t&, uint16_t&)
{
    return false;
}

bool Framing::haveFrame(int waitMs)
{
    if (input_.holding)
        return true;
    FramingBuffer next;
    if (!input_.queue->try_pop(next, toWaitMs(waitMs)))
        return false;
    input_.current = std::move(next);
    input_.readOffset = 0;
    input_.holding = true;
    return true;
}

Framing::result_t Framing::recv(IBuffer& out, uint16_t& tag, int waitMs, uint16_t* seq)
{
    if ((isClosed() || input_.queue->stopped()) && !haveFrame(0))
        return CLOSED;
    if (!haveFrame(waitMs))
        return NONE_AVAIL;
    tag = input_.current.tag;
    if (seq)
        *seq = input_.current.seq;
    const size_t n = std::min(input_.unread(), out.size());
    if (n != 0)
        std::memcpy(out.start(), input_.current.data.data() + input_.readOffset, n);
    out.goTo(out.start() + n);
    input_.readOffset += n;
    input_.holding = input_.unread() != 0;
    return OK;
}

Framing::result_t Framing::getReceiveStatus(int waitMs)
{
    if (isClosed() && !haveFrame(waitMs))
        return CLOSED;
    if (input_.queue->stopped() && !haveFrame(waitMs))
        return CLOSED;
    const result_t latest = latestTrResult_;
    if (latest != OK && latest != NONE_AVAIL)
        return latest;
    return haveFrame(waitMs) ? OK : NONE_AVAIL;
}

Framing::result_t Framing::sendRecv(uint8_t* buffer, size_t bufferSize, size_t requestLength,
                                    size_t& replyLength, uint16_t& tag, int msecWait, int msecXmit)
{
    IBuffer window(buffer, bufferSize);
    // A request that does not fit its buffer goes out empty.
    if (requestLength <= bufferSize)
        window.iSkip(requestLength);
    const result_t result = sendRecvBody(window, tag, msecWait, msecXmit);
    replyLength = (result == OK || result == EXCEPTION) ? window.used() : 0;
    ZLOG_TRACE << name_ << " Framing::sendRecv() res == " << result << "  recvLen=" << replyLength;
    return result;
}

Framing::result_t Framing::sendRecv(uint8_t* buffer, size_t bufferSize, size_t requestLength,
                                    size_t& replyLength, int msecWait, int msecXmit)
{
    uint16_t tag = TAG_USER_DATA;
    return sendRecv(buffer, bufferSize, requestLength, replyLength, tag, msecWait, msecXmit);
}

Framing::result_t Framing::sendRecv(Buffer& buffer, int msecWait, int msecXmit)
{
    uint16_t tag = TAG_USER_DATA;
    return sendRecvBase(buffer, tag, msecWait, msecXmit);
}

Framing::result_t Framing::sendWait(const OBuffer& data, uint32_t waitMs, uint16_t tag, bool, bool internal)
{
    NiceWait wait(waitMs);
    for (;;) {
        const result_t result = send(data, tag, internal, std::shared_ptr<Payload>());
        if (result != SEND_BUSY || wait.timeOut())
            return result;
    }
}

Framing::result_t Framing::replyWithException(Buffer& buffer, uint32_t code)
{
    OBuffer reply(buffer.start(), buffer.size());
    if (!reply.write(code)) {
        // The code comes from the device: it must not run past a short buffer.
        ZLOG_ERROR << name_ << " no room for notification " << code << " in a reply buffer of "
                   << buffer.size() << " bytes";
    }
    buffer.goTo(reply.getPos());
    return EXCEPTION;
}

// The overall and the attempt deadline of one request, polled in turn.
class Framing::RequestDeadlines
{
public:
    RequestDeadlines(int msecWait, int interval)
        : msecWait_(msecWait), interval_(interval), overall_(toWaitMs(msecWait)), overallEnd_(msFromNow(msecWait)),
          attempt_(toWaitMs(interval)), attemptEnd_(msFromNow(interval))
    {
    }

    int msecWait() const { return msecWait_; }
    int interval() const { return interval_; }

    void startAttempt()
    {
        attempt_ = NiceWait(toWaitMs(interval_));
        attemptEnd_ = msFromNow(interval_);
    }
    // A fresh deadline also starts its back-off again.
    void restartOverall()
    {
        overall_ = NiceWait(toWaitMs(msecWait_));
        overallEnd_ = msFromNow(msecWait_);
    }
    bool overallTimeOut() { return overall_.timeOut(); }
    // An attempt that lasts until the end of the request is the last one,
    // however the two polls interleave.
    bool attemptOver() { return attempt_.timeOut() && attemptEnd_ < overallEnd_; }

private:
    const int msecWait_;
    const int interval_;
    NiceWait overall_;
    std::chrono::steady_clock::time_point overallEnd_;
    NiceWait attempt_;
    std::chrono::steady_clock::time_point attemptEnd_;
};

Framing::result_t Framing::sendRecvBase(Buffer& buffer, uint16_t& tag, int msecWait, int msecXmit)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Retransmissions send this copy, so the caller's buffer is free for the reply.
    OBufferOwner request(buffer.used());
    request.write(buffer.start(), buffer.used());
    const uint16_t reqTag = tag;
    const int interval = (msecXmit < 1 || msecXmit > msecWait) ? msecWait : msecXmit;
    RequestDeadlines deadlines(msecWait, interval);
    boost::optional<uint16_t> held;
    // Only a reply to a packet of this request that went out matches; until
    // one went out, a queued frame with any number is a stale reply.
    boost::optional<uint16_t> expected;
    uint16_t seqOut = 0;

    for (unsigned attempt = 0;; ++attempt) {
        if (attempt == 0)
            ZLOG_TRACE << name_ << " transmitting request t=" << reqTag << " (" << msecWait << "," << interval << ")";
        else
            ZLOG_TRACE << name_ << " retransmitting request, s=" << seqOut << " (" << attempt << ")";
        deadlines.startAttempt();
        const result_t result =
            sendWithSeq(request, reqTag, held ? &*held : nullptr, static_cast<uint8_t>(attempt), seqOut);
        ZLOG_TRACE << "res " << result;
        if (result == OK) {
            held = seqOut;
            expected = seqOut;
        } else if (result == SEND_BUSY) {
            held.reset();
        } else {
            ZLOG_TRACE << name_ << " send() failed, res == " << result;
            return result;
        }
        const boost::optional<result_t> end = awaitReply(buffer, tag, deadlines, expected);
        if (end)
            return *end;
    }
}

boost::optional<Framing::result_t> Framing::awaitReply(Buffer& buffer, uint16_t& tag, RequestDeadlines& deadlines,
                                                       const boost::optional<uint16_t>& expected)
{
    IBuffer reply(buffer.start(), buffer.size());
    for (;;) {
        uint32_t code = 0;
        if (getAndResetNotification(code, tag)) {
            if (code != NOTIFICATION_MICRO_ACK) {
                ZLOG_AT(LogMask::trffc) << name_ << " Notification: " << code;
                return replyWithException(buffer, code);
            }
            deadlines.restartOverall();
            ZLOG_AT(LogMask::trffc) << name_ << " notification: ACK";
        }
        uint16_t rseq = 0;
        const result_t result = recv(reply, tag, 0, &rseq);
        if (result == OK) {
            if (expected && rseq == *expected) {
                latestSeq_ = rseq;
                buffer.goTo(buffer.start() + reply.used());
                ZLOG_TRACE << name_ << " sendRecv() succeeded";
                return result;
            }
            ZLOG_TRACE << name_ << " drop received packet with seq: " << rseq << ", expect: " << expected.value_or(0);
        } else if (result != NONE_AVAIL && tag != TAG_CONTROL) {
            ZLOG_TRACE << name_ << " recv() failed, res == " << result;
            return result;
        }
        if (deadlines.overallTimeOut()) {
            ZLOG_TRACE << name_ << " sendRecv() timeout  millisecXmit " << deadlines.interval() << " msecWait "
                       << deadlines.msecWait();
            return NONE_AVAIL;
        }
        if (deadlines.attemptOver())
            return boost::none;
    }
}

boost::shared_ptr<FramingStreamManager> Framing::getStreamManager()
{
    std::lock_guard<std::mutex> lock(streamManagerMutex_);
    if (!streamManager_)
        streamManager_ = FramingStreamManagerCFactory::create(name_, clientRole_);
    return streamManager_;
}

void Framing::appendConcurrentQueueName(const char* text)
{
    input_.queue->addToName(text);
}

} // namespace zarvo
