/*
 * Implements the receiving, waiting and request logic that framings share, built on a queue of
 * received frames and a counter of announced changes. Pushing a frame, stopping the queue and
 * announceChange() each raise the counter. sendWait(), awaitUnique() and awaitReply() read the
 * counter, look at the state they need, and sleep only while the counter still has the value read,
 * so a change between look and sleep is not lost. A request runs through sendRecvBase(), which
 * sends a copy in one or more attempts, while awaitReply() takes frames with recv() and keeps the
 * one whose sequence number matches.
 */
#include "comm/framing/framing.h"

#include "base/log.h"
#include "comm/streaming/framingstreammanager.h"
#include "comm/streaming/framingstreammanagercfactory.h"
#include "framework/manualtimerclock.h"
#include "util/zarvo_io_service.h"

#include <boost/make_shared.hpp>
#include <boost/optional.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>

ZARVO_LOG_MODULE(FRAMING);

namespace zarvo {

// Announced changes of one framing, counted, so that a waiter who looked at
// the framing after reading the count misses none. Deadlines pass on the
// steady clock, or on a manual clock that a test moves.
class FramingChanges : public std::enable_shared_from_this<FramingChanges>
{
public:
    typedef std::chrono::steady_clock Clock;

    // A plain assignment without a lock, so the clock must be in place before other threads call
    // now() or await().
    void useClock(std::shared_ptr<ManualTimerClock> clock) { manualClock_ = std::move(clock); }
    Clock::time_point now() const { return manualClock_ ? manualClock_->now() : Clock::now(); }

    void announce()
    {
        // The count rises before the sleepers are counted, and await() does the reverse: it
        // registers, then checks the count. Whichever comes second sees the other, so skipping the
        // lock when nobody waits loses no wake-up.
        count_.fetch_add(1);
        if (waiters_.load() == 0)
            return;
        // Taken so that a waiter between its look at the count and its sleep
        // cannot miss the wake-up.
        { std::lock_guard<std::mutex> lock(mutex_); }
        announced_.notify_all();
    }

    uint64_t count() const { return count_.load(); }

    // Until a change after `seen` is announced or the deadline passes.
    void await(uint64_t seen, Clock::time_point deadline)
    {
        // The caller is not told whether a change or the deadline ended the wait, so it has to
        // check its own condition and deadline again.
        const auto changed = [this, seen] { return count_.load() != seen; };
        if (!manualClock_) {
            std::unique_lock<std::mutex> lock(mutex_);
            // Registered before the first check of the count; registering after it would let
            // announce() see no waiter and skip the wake-up.
            const CountedWaiter waiter(waiters_);
            announced_.wait_until(lock, deadline, changed);
            return;
        }
        // On a manual clock the deadline is announced like a change.
        const std::weak_ptr<FramingChanges> self = shared_from_this();
        // The callback holds only a weak reference, so a pending deadline does not keep this
        // object alive, and an error ends it without an announcement.
        const uint64_t due = manualClock_->wait(deadline, [self](const boost::system::error_code& error) {
            const std::shared_ptr<FramingChanges> changes = self.lock();
            if (changes && !error)
                changes->announce();
        });
        {
            std::unique_lock<std::mutex> lock(mutex_);
            const CountedWaiter waiter(waiters_);
            announced_.wait(lock, changed);
        }
        // When a change ended the wait first, the deadline is withdrawn so that it does not wake
        // later waiters for nothing.
        manualClock_->cancel(due);
    }

private:
    // Counts a sleeper for announce(), which wakes nobody while there is none.
    struct CountedWaiter
    {
        explicit CountedWaiter(std::atomic<int>& waiters) : waiters(waiters) { waiters.fetch_add(1); }
        ~CountedWaiter() { waiters.fetch_sub(1); }
        std::atomic<int>& waiters;
    };

    std::shared_ptr<ManualTimerClock> manualClock_;
    std::mutex mutex_;
    std::condition_variable announced_;
    std::atomic<uint64_t> count_{0};
    std::atomic<int> waiters_{0};
};

namespace {

// The receive queue as the framing hands it to its subclass: every frame
// pushed and the stop are announced to whoever waits in the framing.
class AnnouncingFrameQueue : public concurrent_queue_interface<FramingBuffer>
{
public:
    AnnouncingFrameQueue(Framing::ReceiveQueue queue, std::shared_ptr<FramingChanges> changes)
        : queue_(std::move(queue)), changes_(std::move(changes))
    {
    }

    void addToName(std::string text) override { queue_->addToName(std::move(text)); }
    size_t size() override { return queue_->size(); }
    void push(const FramingBuffer& item) override
    {
        // The frame is queued before the announcement: a waiter woken earlier could find the queue
        // empty and go back to sleep with no further wake-up due.
        queue_->push(item);
        changes_->announce();
    }
    bool empty() override { return queue_->empty(); }
    void clear() override { queue_->clear(); }
    bool try_pop(FramingBuffer& out, unsigned ms) override { return queue_->try_pop(out, ms); }
    bool cleanup_pop(FramingBuffer& out) override { return queue_->cleanup_pop(out); }
    bool pop(FramingBuffer& out) override { return queue_->pop(out); }
    boost::optional<FramingBuffer> pop_move() override { return queue_->pop_move(); }
    bool stopped() const override { return queue_->stopped(); }
    void stop() override
    {
        queue_->stop();
        changes_->announce();
    }
    bool no_guarded_empty() const override { return queue_->no_guarded_empty(); }

private:
    const Framing::ReceiveQueue queue_;
    // Shared ownership, because rcvdQueue() hands the queue out and a holder may still push after
    // the framing is gone.
    const std::shared_ptr<FramingChanges> changes_;
};

uint32_t toWaitMs(int ms)
{
    // Negative waits become 0, a look without waiting. Cast directly, -1 would turn into
    // 4294967295 ms, about 49 days.
    return static_cast<uint32_t>(std::max(ms, 0));
}

} // namespace

Framing::Framing(const char* queuePrefix, const char* name, bool clientRole)
    : name_(name), clientRole_(clientRole), changes_(std::make_shared<FramingChanges>())
{
    // Made in the body because changes_ is declared after input_ and has to exist before the queue
    // takes its share of it.
    input_.queue = boost::make_shared<AnnouncingFrameQueue>(
        concurrent_queue_factory<FramingBuffer>::create(std::string(queuePrefix) + name), changes_);
}

std::shared_ptr<ZarvoIoService> Framing::receivingService() { return ZarvoIoServiceSingleton::instanceUnowned(); }

bool Framing::runAtEndOfReceive(std::function<void()>& /*work*/) { return false; }

Framing::~Framing()
{
    // Only the reference is copied under the lock. stop() runs with the lock released, so work it
    // brings about can still call getStreamManager() without a deadlock.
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
    // Without an override the framing counts as settled from the start, and awaitUnique() returns
    // true at once.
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
    // A subclass that does not override this cannot use sendRecvBase(): its first attempt ends the
    // request with INV_OP.
    return INV_OP;
}

Framing::result_t Framing::sendRecvBody(Buffer& buffer, uint16_t& tag, int msecWait, int msecXmit)
{
    // The point where a subclass can replace the exchange for the raw-buffer sendRecv() calls; the
    // overload taking a Buffer goes past it.
    return sendRecvBase(buffer, tag, msecWait, msecXmit);
}

bool Framing::getAndResetNotification(uint32_t&, uint16_t&)
{
    return false;
}

bool Framing::haveFrame(int waitMs)
{
    // A frame already taken counts as at hand, so repeated calls neither wait nor pop a second
    // frame over the unread rest of the first.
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
    // Closing does not discard what has arrived: CLOSED comes only once no frame is left. A frame
    // taken by this check stays held, so the call below finds it at once.
    if ((isClosed() || input_.queue->stopped()) && !haveFrame(0))
        return CLOSED;
    if (!haveFrame(waitMs))
        return NONE_AVAIL;
    tag = input_.current.tag;
    if (seq)
        *seq = input_.current.seq;
    // A 10-byte frame read through a 4-byte window comes out as 4, 4 and 2 bytes. An empty frame
    // gives OK with 0 bytes, and the copy is skipped.
    const size_t n = std::min(input_.unread(), out.size());
    if (n != 0)
        std::memcpy(out.start(), input_.current.data.data() + input_.readOffset, n);
    out.goTo(out.start() + n);
    input_.readOffset += n;
    // Cleared once nothing is unread, which also releases an empty frame; otherwise the next
    // recv() continues at readOffset.
    input_.holding = input_.unread() != 0;
    return OK;
}

Framing::result_t Framing::getReceiveStatus(int waitMs)
{
    // Looking for a frame may take it from the queue, but it stays held for the next recv(), so
    // asking for the status loses no data.
    if (isClosed() && !haveFrame(waitMs))
        return CLOSED;
    if (input_.queue->stopped() && !haveFrame(waitMs))
        return CLOSED;
    // While the framing is open, a transport error is reported ahead of frames that are still
    // queued.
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
    // After other results the cursor may still stand behind the request, and used() would pass the
    // request's length off as a reply's.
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
    const WaitClock::time_point deadline = changes_->now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        // Read before the send, so that room appearing between a SEND_BUSY answer and the sleep
        // ends the wait at once. The deadline is checked after the send, so waitMs 0 still makes
        // one try.
        const uint64_t seen = changes_->count();
        const result_t result = send(data, tag, internal, std::shared_ptr<Payload>());
        if (result != SEND_BUSY || changes_->now() >= deadline)
            return result;
        changes_->await(seen, deadline);
    }
}

Framing::result_t Framing::replyWithException(Buffer& buffer, uint32_t code)
{
    // Starts at the front of the buffer, over the request; the cursor then tells the caller how
    // much reply there is. EXCEPTION is returned even when the code did not fit.
    OBuffer reply(buffer.start(), buffer.size());
    if (!reply.write(code)) {
        // The code comes from the device: it must not run past a short buffer.
        ZLOG_ERROR << name_ << " no room for notification " << code << " in a reply buffer of "
                   << buffer.size() << " bytes";
    }
    buffer.goTo(reply.getPos());
    return EXCEPTION;
}

// The overall and the attempt deadline of one request.
class Framing::RequestDeadlines
{
public:
    RequestDeadlines(const FramingChanges& clock, int msecWait, int interval)
        : clock_(clock), msecWait_(msecWait), interval_(interval), overallEnd_(msFromNow(msecWait)),
          attemptEnd_(msFromNow(interval))
    {
    }

    int msecWait() const { return msecWait_; }
    int interval() const { return interval_; }

    // With a wait of 1000 ms and an interval of 300, attempts start near 0, 300, 600 and 900. The
    // last would end at 1200, past the request's end, so attemptOver() stays false and it runs
    // until 1000.
    void startAttempt() { attemptEnd_ = msFromNow(interval_); }
    // Moves only the overall end. With wait and interval both 1000, an ACK at 400 puts that end at
    // 1400; the attempt still ends at 1000, now the earlier of the two, so a retransmission
    // becomes due.
    void restartOverall() { overallEnd_ = msFromNow(msecWait_); }
    bool overallPassed() const { return clock_.now() >= overallEnd_; }
    // An attempt that lasts until the end of the request is the last one.
    bool attemptOver() const { return attemptEnd_ < overallEnd_ && clock_.now() >= attemptEnd_; }
    WaitClock::time_point nextEnd() const { return std::min(attemptEnd_, overallEnd_); }

private:
    WaitClock::time_point msFromNow(int ms) const { return clock_.now() + std::chrono::milliseconds(toWaitMs(ms)); }

    const FramingChanges& clock_;
    const int msecWait_;
    const int interval_;
    WaitClock::time_point overallEnd_;
    WaitClock::time_point attemptEnd_;
};

Framing::result_t Framing::sendRecvBase(Buffer& buffer, uint16_t& tag, int msecWait, int msecXmit)
{
    // Held until the reply or the timeout, so requests on one framing run one after another and
    // cannot drop each other's replies.
    std::lock_guard<std::mutex> lock(mutex_);
    // Retransmissions send this copy, so the caller's buffer is free for the reply.
    OBufferOwner request(buffer.used());
    request.write(buffer.start(), buffer.used());
    // recv() and notifications write into tag, so retransmissions need the original value kept
    // apart.
    const uint16_t reqTag = tag;
    // For a wait of 5000, an msecXmit of 0 or 6000 gives 5000, a single attempt unless an ACK
    // extends the request; 1000 gives an attempt each second.
    const int interval = (msecXmit < 1 || msecXmit > msecWait) ? msecWait : msecXmit;
    RequestDeadlines deadlines(*changes_, msecWait, interval);
    // The sequence number the next attempt reuses; empty makes sendWithSeq() take a new one.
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
        // The attempt number is cut to 8 bits, so attempt 256 goes out as 0 again.
        const result_t result =
            sendWithSeq(request, reqTag, held ? &*held : nullptr, static_cast<uint8_t>(attempt), seqOut);
        ZLOG_TRACE << "res " << result;
        if (result == OK) {
            held = seqOut;
            expected = seqOut;
        } else if (result == SEND_BUSY) {
            // The next attempt takes a new number, but expected stays: if an earlier attempt went
            // out as 7, a reply to 7 is still accepted meanwhile. Unlike sendWait(), the retry
            // comes at the end of the interval, not at the next change.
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
    // recv() fills this window from its start each time, so a dropped frame is overwritten and
    // does not push the real reply further back.
    IBuffer reply(buffer.start(), buffer.size());
    for (;;) {
        // Read before looking, so that whatever arrives after the look wakes the wait below.
        const uint64_t seen = changes_->count();
        uint32_t code = 0;
        // Looked at before the queue, so a notification other than an ACK ends the request even
        // when a matching reply is already waiting.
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
        const bool dropped = result == OK;
        if (result == OK) {
            // A reply longer than the buffer is accepted with its first piece; the rest stays held
            // and comes out of the next recv().
            if (expected && rseq == *expected) {
                latestSeq_ = rseq;
                buffer.goTo(buffer.start() + reply.used());
                ZLOG_TRACE << name_ << " sendRecv() succeeded";
                return result;
            }
            ZLOG_TRACE << name_ << " drop received packet with seq: " << rseq << ", expect: " << expected.value_or(0);
        } else if (result != NONE_AVAIL && tag != TAG_CONTROL) {
            // recv() leaves tag alone when it answers CLOSED. If tag holds TAG_CONTROL at that
            // point, the request is not ended here but goes on to the deadlines.
            ZLOG_TRACE << name_ << " recv() failed, res == " << result;
            return result;
        }
        // Checked after the queue, so a reply that is already there when time runs out is still
        // delivered.
        if (deadlines.overallPassed()) {
            ZLOG_TRACE << name_ << " sendRecv() timeout  millisecXmit " << deadlines.interval() << " msecWait "
                       << deadlines.msecWait();
            return NONE_AVAIL;
        }
        // An empty result tells sendRecvBase() to transmit again; the overall deadline keeps
        // running across attempts.
        if (deadlines.attemptOver())
            return boost::none;
        // More may be queued behind a dropped frame (duplicates, the pieces
        // of a reply longer than the buffer), announced before `seen` was
        // read: only an empty queue is worth waiting for.
        if (!dropped)
            changes_->await(seen, deadlines.nextEnd());
    }
}

bool Framing::awaitUnique(std::chrono::milliseconds limit)
{
    const WaitClock::time_point deadline = changes_->now() + limit;
    for (;;) {
        const uint64_t seen = changes_->count();
        // Tested before the deadline, so a limit of 0 works as a plain check and a framing that
        // settles at the last moment still counts.
        if (isUnique())
            return true;
        if (changes_->now() >= deadline)
            return false;
        changes_->await(seen, deadline);
    }
}

void Framing::announceChange()
{
    changes_->announce();
}

void Framing::useManualClock(std::shared_ptr<ManualTimerClock> clock)
{
    changes_->useClock(std::move(clock));
}

boost::shared_ptr<FramingStreamManager> Framing::getStreamManager()
{
    std::lock_guard<std::mutex> lock(streamManagerMutex_);
    // Creation happens under the lock, so callers racing for the first use share one manager. An
    // empty answer from the factory is not remembered: the next call asks again.
    if (!streamManager_)
        streamManager_ = FramingStreamManagerCFactory::create(name_, clientRole_);
    return streamManager_;
}

void Framing::appendConcurrentQueueName(const char* text)
{
    input_.queue->addToName(text);
}

} // namespace zarvo
