// The framing base over a scripted transport: request timing with
// retransmission and acknowledgements on a manual clock, reply matching, notifications, partial
// reads and the stream manager made once.
#include "comm/framing/framing.h"

#include "framework/manualtimerclock.h"
#include "support/framing_fakes.h"
#include "support/log_capture.h"
#include "support/packet_log_level.h"
#include "support/threads_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace zarvo {
namespace {

typedef std::chrono::steady_clock Clock;

int msSince(Clock::time_point start)
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A framing whose transport is a script: each sendWithSeq is recorded and
// answered by the script, which may queue replies or notifications.
class ScriptedFraming : public Framing
{
public:
    // One call of sendWithSeq, recorded whatever its result, a busy one included. seqGiven is true
    // when the caller passed a number, as a retransmission does.
    struct Sent
    {
        int atMs;
        bool seqGiven;
        uint16_t seq;
        uint8_t retrans;
        std::vector<uint8_t> data;
    };
    // Called for each send with the sequence number it would use; its result
    // is the send's. Returning SEND_BUSY here leaves seqOut unwritten.
    typedef std::function<result_t(ScriptedFraming&, uint16_t seq)> Script;

    // On a manual clock the request's deadlines pass only when the test
    // moves it, and the recorded times are the clock's.
    explicit ScriptedFraming(std::shared_ptr<ManualTimerClock> clock = nullptr)
        : Framing("Scripted", "framing-test", true), clock_(std::move(clock)), start_(now())
    {
        if (clock_)
            useManualClock(clock_);
    }

    connect_t framingType() override { return NO_TRANSCEIVER; }
    bool isTagSupported() override { return true; }
    int framingState() override { return closed_ ? 1 : 0; }
    result_t framingClose() override
    {
        closed_ = true;
        return OK;
    }
    result_t send(const OBuffer&, uint16_t, bool, PayloadVector&) override { return OK; }

    result_t sendWithSeq(const OBuffer& data, uint16_t, uint16_t* seqIn, uint8_t retrans, uint16_t& seqOut) override
    {
        const uint16_t seq = seqIn ? *seqIn : nextSeq_;
        // The script runs without mutex_, because it may call notify(), which locks that same
        // non-recursive mutex.
        const result_t result = script_ ? script_(*this, seq) : OK;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sent_.push_back({elapsedMs(), seqIn != nullptr, seq, retrans, data.toVector()});
        }
        // A busy send uses up no number: seqOut is left alone and the next send without a number
        // gets the same one. Any other result, a failure included, advances nextSeq_ unless the
        // number was given.
        if (result == SEND_BUSY)
            return result;
        if (!seqIn)
            ++nextSeq_;
        seqOut = seq;
        return result;
    }

    // Hands out a notification once: taking it clears the flag. There is one slot, so a second
    // notify() before this call replaces the first code.
    bool getAndResetNotification(uint32_t& code, uint16_t& tag) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!notified_)
            return false;
        notified_ = false;
        // Noted under the same lock that clears the flag, so runOnManualClock can wait for this
        // time to know that the request has taken the acknowledgement.
        if (notificationCode_ == NOTIFICATION_MICRO_ACK)
            acknowledgedAtMs_ = elapsedMs();
        code = notificationCode_;
        tag = TAG_USER_DATA;
        return true;
    }

    // As a packet framing does, wakes a waiting request.
    void notify(uint32_t code)
    {
        {
            // The lock ends before announceChange(), so a request woken by it can lock mutex_ at
            // once to fetch the code.
            std::lock_guard<std::mutex> lock(mutex_);
            notified_ = true;
            notificationCode_ = code;
        }
        announceChange();
    }
    // Puts a frame straight into the receive queue, as if the device had sent it. A request
    // matches it by seq, so a script passes the number of the send it answers, or another one for
    // a stale reply.
    void queueFrame(std::vector<uint8_t> data, uint16_t tag, uint16_t seq)
    {
        FramingBuffer frame;
        frame.data = std::move(data);
        frame.tag = tag;
        frame.seq = seq;
        rcvdQueue()->push(frame);
    }
    // When the request took the acknowledgement; negative: never.
    int acknowledgedAtMs() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return acknowledgedAtMs_;
    }
    void setScript(Script script) { script_ = std::move(script); }
    void restartClock() { start_ = now(); }
    int elapsedMs() const
    {
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now() - start_).count());
    }
    const std::shared_ptr<ManualTimerClock>& clock() const { return clock_; }
    std::vector<Sent> sent() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }

private:
    Clock::time_point now() const { return clock_ ? clock_->now() : Clock::now(); }

    const std::shared_ptr<ManualTimerClock> clock_;
    Script script_;
    // Initialised from now(), which reads clock_; clock_ has to stay declared above it.
    Clock::time_point start_;
    uint16_t nextSeq_ = 0;
    std::atomic<bool> closed_{false};
    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
    bool notified_ = false;
    uint32_t notificationCode_ = 0;
    int acknowledgedAtMs_ = -1;
};

const std::vector<uint8_t> kRequest = {'r', 'e', 'q'};

struct Request
{
    Framing::result_t result;
    size_t replyLength;
    std::vector<uint8_t> buffer;
    int durationMs;
};

// One buffer carries the request out and the reply back. A buffer shorter than the three request
// bytes gets only what fits: with 2 bytes the request is 're'.
Request sendRequest(ScriptedFraming& framing, size_t bufferSize, int msecWait, int msecXmit)
{
    Request request;
    request.buffer.assign(bufferSize, 0);
    std::copy_n(kRequest.begin(), std::min(kRequest.size(), bufferSize), request.buffer.begin());
    request.result = framing.sendRecv(request.buffer.data(), request.buffer.size(),
                                      std::min(kRequest.size(), bufferSize), request.replyLength, msecWait, msecXmit);
    // On the framing's clock, like its sends.
    request.durationMs = framing.elapsedMs();
    return request;
}

// A request on the steady clock, for what real time shows: the framing mutex.
Request runRequest(ScriptedFraming& framing, size_t bufferSize, int msecWait, int msecXmit)
{
    framing.restartClock();
    return sendRequest(framing, bufferSize, msecWait, msecXmit);
}

int wholeMs(std::chrono::nanoseconds delay)
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
}

// Runs the request on its own thread while the test moves the framing's
// manual clock from one deadline of the request to the next, so that the
// times seen are exact however loaded the machine. At ackAtMs (when not
// negative) the device acknowledges, and the clock moves on once the
// request has taken the acknowledgement.
Request runOnManualClock(ScriptedFraming& framing, size_t bufferSize, int msecWait, int msecXmit, int ackAtMs = -1)
{
    // The framing must have been built with a manual clock; clock() is null otherwise.
    ManualTimerClock& clock = *framing.clock();
    // Before the thread starts, since start_ has no lock and the request's times count from here.
    framing.restartClock();
    std::future<Request> running = std::async(std::launch::async, [&framing, bufferSize, msecWait, msecXmit] {
        return sendRequest(framing, bufferSize, msecWait, msecXmit);
    });
    const auto ended = [&running] { return running.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    bool acknowledged = ackAtMs < 0;
    while (!ended()) {
        // Moving the clock before the request has registered its wait would make the times it sees
        // depend on the machine, so the loop first waits until a delay is pending. An ended
        // request has none and must end the wait too.
        std::vector<std::chrono::nanoseconds> delays;
        // The request sleeps until its next deadline, or it has ended.
        const bool settled = test::waitUntil([&] {
            delays = clock.pendingDelays();
            return !delays.empty() || ended();
        });
        if (!settled) {
            ADD_FAILURE() << "the request neither waits on the clock nor ends";
            // Takes the request past its deadlines, since get() below blocks until it returns.
            clock.advance(std::chrono::hours(1));
            break;
        }
        if (delays.empty())
            continue;
        // The acknowledgement falls before the next deadline: with ackAtMs 2500, 2000 ms gone and
        // 1000 ms to the next send, 2500 < 3000, so the clock moves 500 ms and the device
        // acknowledges there. If both fall together, the clock goes to the deadline first and the
        // acknowledgement follows in the next round, if the request is still waiting.
        if (!acknowledged && ackAtMs < framing.elapsedMs() + wholeMs(delays.front())) {
            clock.advance(std::chrono::milliseconds(ackAtMs - framing.elapsedMs()));
            framing.notify(Framing::NOTIFICATION_MICRO_ACK);
            acknowledged = true;
            // The clock must not move until the request has seen the acknowledgement, or it would
            // count from a later time. The ended() test keeps this from waiting in vain for a
            // request that is over.
            EXPECT_TRUE(test::waitUntil([&] { return framing.acknowledgedAtMs() >= 0 || ended(); }));
            continue;
        }
        clock.advance(delays.front());
    }
    return running.get();
}

struct TimingCase
{
    const char* name;
    int msecXmit;
    // When the device acknowledges; negative: never.
    int ackAtMs;
    std::vector<int> sendsAtMs;
    int endsAtMs;
};

class FramingRequestTiming : public ::testing::TestWithParam<TimingCase>
{
};

TEST_P(FramingRequestTiming, SendsAtTheIntervalUntilTheDeadline)
{
    const int msecWait = 3000;
    const TimingCase& row = GetParam();
    ScriptedFraming framing(std::make_shared<ManualTimerClock>());
    const Request request = runOnManualClock(framing, 64, msecWait, row.msecXmit, row.ackAtMs);

    EXPECT_EQ(Framing::NONE_AVAIL, request.result);
    EXPECT_EQ(0u, request.replyLength);
    const std::vector<ScriptedFraming::Sent> sent = framing.sent();
    std::vector<int> sendsAtMs;
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        sendsAtMs.push_back(sent[i].atMs);
        EXPECT_EQ(i, sent[i].retrans);
        EXPECT_EQ(i != 0, sent[i].seqGiven) << "retransmissions reuse the first number";
        EXPECT_EQ(sent[0].seq, sent[i].seq);
        EXPECT_EQ(kRequest, sent[i].data);
    }
    EXPECT_EQ(row.sendsAtMs, sendsAtMs);
    // A row without an acknowledgement has to say -1 and not just any negative value, because
    // acknowledgedAtMs() starts at -1 and is compared with it here.
    EXPECT_EQ(row.ackAtMs, framing.acknowledgedAtMs());
    EXPECT_EQ(row.endsAtMs, request.durationMs);
}

// The wait is 3000 ms. NoAnswer sends at 0, 1000 and 2000, but not at 3000, where the deadline
// ends it. An interval of 0 or less means a single send, as does one above the wait, which never
// comes due. With the acknowledgement the end is at 5500, so 5000 still gets a send and 6000 does
// not.
INSTANTIATE_TEST_SUITE_P(
    Table, FramingRequestTiming,
    ::testing::Values(TimingCase{"NoAnswer", 1000, -1, {0, 1000, 2000}, 3000},
                      TimingCase{"NoRetransmissionInterval", 0, -1, {0}, 3000},
                      TimingCase{"NegativeRetransmissionInterval", -5, -1, {0}, 3000},
                      TimingCase{"IntervalAboveTheWait", 4000, -1, {0}, 3000},
                      // The acknowledgement moves the end to 2500 + 3000 ms;
                      // the retransmissions keep their pace.
                      TimingCase{"AcknowledgedAtFiveSixths", 1000, 2500, {0, 1000, 2000, 3000, 4000, 5000}, 5500}),
    [](const ::testing::TestParamInfo<TimingCase>& info) { return std::string(info.param.name); });

TEST(FramingRequest, AcknowledgementIsLoggedAndKeepsTheRequestWaiting)
{
    PacketLogLevel traffic(Log::FRAMING, LogMask::trffc);
    LogCapture log;
    ScriptedFraming framing(std::make_shared<ManualTimerClock>());
    framing.setScript([](ScriptedFraming& f, uint16_t seq) {
        // The acknowledgement and the reply are both waiting when the send returns. An
        // acknowledgement does not end the request, unlike the codes in the outcome table below,
        // which come back as EXCEPTION.
        f.notify(Framing::NOTIFICATION_MICRO_ACK);
        f.queueFrame({'o', 'k'}, Framing::TAG_USER_DATA, seq);
        return Framing::OK;
    });
    const Request request = runOnManualClock(framing, 64, 300, 100);
    EXPECT_EQ(Framing::OK, request.result);
    EXPECT_TRUE(log.contains("framing-test notification: ACK"));
}

struct OutcomeCase
{
    const char* name;
    size_t bufferSize;
    // Runs before the request.
    std::function<void(ScriptedFraming&)> before;
    ScriptedFraming::Script script;
    Framing::result_t result;
    std::vector<uint8_t> reply;
    size_t sends;
};

class FramingRequestOutcome : public ::testing::TestWithParam<OutcomeCase>
{
};

TEST_P(FramingRequestOutcome, EndsAsTheDeviceAnswers)
{
    const OutcomeCase& row = GetParam();
    PacketLogLevel trace(Log::FRAMING, LogMask::trace);
    LogCapture log;
    ScriptedFraming framing(std::make_shared<ManualTimerClock>());
    // An empty std::function throws when called, and rows without preparation pass nullptr.
    // sendWithSeq makes the same test for an empty script and answers OK.
    if (row.before)
        row.before(framing);
    framing.setScript(row.script);
    const Request request = runOnManualClock(framing, row.bufferSize, 300, 100);

    EXPECT_EQ(row.result, request.result);
    // Fatal, because the next line builds its range from replyLength.
    ASSERT_EQ(row.reply.size(), request.replyLength);
    EXPECT_EQ(row.reply, std::vector<uint8_t>(request.buffer.begin(), request.buffer.begin() + request.replyLength));
    EXPECT_EQ(row.sends, framing.sent().size());
    EXPECT_TRUE(log.contains("framing-test Framing::sendRecv() res == " + std::to_string(row.result) +
                             "  recvLen=" + std::to_string(row.reply.size())));
}

// Queues the reply before the send returns, so that the request finds it without waiting for a
// retransmission and one send is enough.
Framing::result_t answerWith(ScriptedFraming& framing, uint16_t seq, std::vector<uint8_t> reply)
{
    framing.queueFrame(std::move(reply), Framing::TAG_USER_DATA, seq);
    return Framing::OK;
}

// A device's code comes back as four bytes, highest first: 0x8001 gives 00 00 80 01. A code
// already pending does not spare the send, which is why that row expects one. With 300 ms to wait
// and 100 ms between attempts, the busy row tries at 0, 100 and 200 ms, hence its three sends.
INSTANTIATE_TEST_SUITE_P(
    Table, FramingRequestOutcome,
    ::testing::Values(
        OutcomeCase{"Reply", 64, nullptr,
                    [](ScriptedFraming& f, uint16_t seq) { return answerWith(f, seq, {'a', 'n', 's'}); },
                    Framing::OK, {'a', 'n', 's'}, 1},
        OutcomeCase{"ExceptionCodeIsTheReply", 64, nullptr,
                    [](ScriptedFraming& f, uint16_t) {
                        f.notify(0x8001);
                        return Framing::OK;
                    },
                    Framing::EXCEPTION, {0x00, 0x00, 0x80, 0x01}, 1},
        OutcomeCase{"NotificationPendingBeforeTheRequest", 64, [](ScriptedFraming& f) { f.notify(0x8004); },
                    nullptr, Framing::EXCEPTION, {0x00, 0x00, 0x80, 0x04}, 1},
        OutcomeCase{"LateReplyDroppedThenTheRightOne", 64, nullptr,
                    [](ScriptedFraming& f, uint16_t seq) {
                        f.queueFrame({'o', 'l', 'd'}, Framing::TAG_USER_DATA, static_cast<uint16_t>(seq + 7));
                        return answerWith(f, seq, {'n', 'e', 'w'});
                    },
                    Framing::OK, {'n', 'e', 'w'}, 1},
        OutcomeCase{"ReplyLongerThanTheBufferIsCut", 4, nullptr,
                    [](ScriptedFraming& f, uint16_t seq) { return answerWith(f, seq, {1, 2, 3, 4, 5, 6}); },
                    Framing::OK, {1, 2, 3, 4}, 1},
        OutcomeCase{"SendFailsAtOnce", 64, nullptr, [](ScriptedFraming&, uint16_t) { return Framing::SEND_FAIL; },
                    Framing::SEND_FAIL, {}, 1},
        // The device's code must not run past a buffer shorter than 4 bytes.
        OutcomeCase{"ExceptionIntoATwoByteBuffer", 2, nullptr,
                    [](ScriptedFraming& f, uint16_t) {
                        f.notify(0x8001);
                        return Framing::OK;
                    },
                    Framing::EXCEPTION, {}, 1},
        // No packet of the request left: a stale reply numbered 0 is no answer.
        OutcomeCase{"StaleReplyWhileEverySendIsBusy", 64,
                    [](ScriptedFraming& f) { f.queueFrame({'o', 'l', 'd'}, Framing::TAG_USER_DATA, 0); },
                    [](ScriptedFraming&, uint16_t) { return Framing::SEND_BUSY; }, Framing::NONE_AVAIL, {}, 3}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

TEST(FramingRequest, ShortBufferExceptionLogsAnErrorAndLeavesTheBufferAlone)
{
    LogCapture log;
    ScriptedFraming framing(std::make_shared<ManualTimerClock>());
    framing.notify(0x8001);
    const Request request = runOnManualClock(framing, 2, 300, 100);
    EXPECT_EQ(Framing::EXCEPTION, request.result);
    EXPECT_EQ(0u, request.replyLength);
    // The buffer still holds the two request bytes that fitted, untouched by the code; 32769 in
    // the log is 0x8001 in decimal.
    EXPECT_EQ((std::vector<uint8_t>{'r', 'e'}), request.buffer);
    EXPECT_TRUE(log.contains("framing-test no room for notification 32769"));
}

TEST(FramingRequest, MatchedReplySetsTheLatestSequenceNumber)
{
    PacketLogLevel trace(Log::FRAMING, LogMask::trace);
    LogCapture log;
    ScriptedFraming framing(std::make_shared<ManualTimerClock>());
    framing.setScript([](ScriptedFraming& f, uint16_t seq) {
        // The first request gets number 0 and no answer. The second gets number 1: its script
        // queues a late reply to 0, which must be dropped, ahead of the right one.
        if (seq == 0)
            return Framing::OK;
        f.queueFrame({'x'}, Framing::TAG_USER_DATA, 0);
        return answerWith(f, seq, {'y'});
    });
    EXPECT_EQ(Framing::NONE_AVAIL, runOnManualClock(framing, 64, 150, 0).result);
    EXPECT_EQ(0, framing.getLatestSeq());
    EXPECT_EQ(Framing::OK, runOnManualClock(framing, 64, 300, 100).result);
    EXPECT_EQ(1, framing.getLatestSeq());
    EXPECT_TRUE(log.contains("framing-test drop received packet with seq: 0, expect: 1"));
}

TEST(FramingRequest, BusySendTakesANewNumberAtTheNextAttempt)
{
    ScriptedFraming framing(std::make_shared<ManualTimerClock>());
    int calls = 0;
    framing.setScript([&calls](ScriptedFraming& f, uint16_t seq) {
        if (++calls == 1)
            return Framing::SEND_BUSY;
        return answerWith(f, seq, {'o', 'k'});
    });
    EXPECT_EQ(Framing::OK, runOnManualClock(framing, 64, 300, 100).result);
    const std::vector<ScriptedFraming::Sent> sent = framing.sent();
    ASSERT_EQ(2u, sent.size());
    // The busy attempt left no number to reuse, so the one 100 ms later passes none and is given 0
    // again. retrans is 1 all the same, as it counts attempts and not packets that left.
    EXPECT_FALSE(sent[1].seqGiven);
    EXPECT_EQ(1, sent[1].retrans);
}

// Bytes 1, 2, 3 and so on, wrapping to 0 at the 256th, so that a lost or swapped piece shows in a
// comparison.
std::vector<uint8_t> bytes(size_t n)
{
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i)
        data[i] = static_cast<uint8_t>(i + 1);
    return data;
}

// Frames a device left queued before a request (the rest of a reply longer
// than the buffer, a reply sent several times) are dropped one after the
// other: the reply behind them ends the request at once, not at the next
// wake-up, nor after a retransmission.
TEST(FramingRequest, StaleFramesAheadOfTheReplyDelayItNot)
{
    // The reply buffer of a device request.
    const size_t replyBuffer = 1500;
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    struct Row
    {
        const char* name;
        std::vector<std::vector<uint8_t>> previousReplies;
    };
    const Row rows[] = {
        {"a 64 KiB reply", {bytes(64 * 1024)}},
        {"a reply sent three times", {old, old, old}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedFraming framing(std::make_shared<ManualTimerClock>());
        // Number 0 is the first request, which gets the old frames; number 1 is the second, whose
        // reply is queued behind what is left of them. Of the 65,536 bytes the first request takes
        // 1500 and 64,036 stay; of the three equal replies it takes one and two stay.
        framing.setScript([&row](ScriptedFraming& f, uint16_t seq) {
            if (seq != 0)
                return answerWith(f, seq, {'n', 'e', 'w'});
            for (const std::vector<uint8_t>& reply : row.previousReplies)
                f.queueFrame(reply, Framing::TAG_USER_DATA, seq);
            return Framing::OK;
        });
        EXPECT_EQ(Framing::OK, runOnManualClock(framing, replyBuffer, 5000, 1000).result);
        const Request next = runOnManualClock(framing, replyBuffer, 5000, 1000);
        EXPECT_EQ(Framing::OK, next.result);
        EXPECT_EQ((std::vector<uint8_t>{'n', 'e', 'w'}),
                  std::vector<uint8_t>(next.buffer.begin(), next.buffer.begin() + next.replyLength));
        // The manual clock moves only when the request sleeps, so 0 means that it got through the
        // stale frames without waiting once.
        EXPECT_EQ(0, next.durationMs);
        EXPECT_EQ(2u, framing.sent().size());
    }
}

struct Read
{
    Framing::result_t result;
    size_t length;
    uint16_t tag;
    uint16_t seq;
};

// Reads once into the whole of out and reports how much came. tag and seq start at 0xFFFF, so a
// recv that leaves them unwritten does not pass for one that wrote the expected values.
Read readInto(ScriptedFraming& framing, std::vector<uint8_t>& out, int waitMs)
{
    IBuffer window(out.data(), out.size());
    Read read{Framing::ERR, 0, 0xFFFF, 0xFFFF};
    read.result = framing.recv(window, read.tag, waitMs, &read.seq);
    read.length = window.used();
    return read;
}

// A timed wait of the receive queue may end up to a rounding early.
constexpr int kEarly = 5;

TEST(FramingRecv, LargeFrameComesOutInPiecesWithItsTagAndNumber)
{
    ScriptedFraming framing;
    const std::vector<uint8_t> frame = bytes(25);
    framing.queueFrame(frame, 0x2000, 17);
    std::vector<uint8_t> out(10);
    std::vector<uint8_t> joined;
    // 25 bytes into a buffer of 10 come as 10, 10 and 5. The tag and the number are given again
    // with each piece.
    for (size_t expected : {10u, 10u, 5u}) {
        const Read read = readInto(framing, out, 0);
        ASSERT_EQ(Framing::OK, read.result);
        ASSERT_EQ(expected, read.length);
        EXPECT_EQ(0x2000, read.tag);
        EXPECT_EQ(17, read.seq);
        joined.insert(joined.end(), out.begin(), out.begin() + read.length);
    }
    EXPECT_EQ(frame, joined);
    // This framing has no manual clock, so the 50 ms are real; with the allowance the wait may end
    // at 45.
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(Framing::NONE_AVAIL, readInto(framing, out, 50).result);
    EXPECT_GE(msSince(start), 50 - kEarly) << "the fourth read waits for the next frame";
}

TEST(FramingRecv, StoppedQueueHandsOutWhatIsLeftThenClosed)
{
    ScriptedFraming framing;
    framing.queueFrame({'a'}, 0, 1);
    framing.queueFrame({}, 0, 2);
    // Stopping the queue does not discard the two frames in it. Once they are out, a read with no
    // wait says CLOSED, where a running empty queue would say NONE_AVAIL.
    framing.rcvdQueue()->stop();
    std::vector<uint8_t> out(10);
    Read read = readInto(framing, out, 0);
    EXPECT_EQ(Framing::OK, read.result);
    EXPECT_EQ(1u, read.length);
    read = readInto(framing, out, 0);
    EXPECT_EQ(Framing::OK, read.result) << "an empty frame is a frame";
    EXPECT_EQ(0u, read.length);
    EXPECT_EQ(2, read.seq);
    EXPECT_EQ(Framing::CLOSED, readInto(framing, out, 0).result);
}

TEST(FramingRecv, ClosedFramingStillHandsOutQueuedFrames)
{
    ScriptedFraming framing;
    framing.queueFrame({'a', 'b'}, 0, 1);
    // Only sets closed_; the queue itself is not stopped. The CLOSED after the last frame thus
    // comes from the framing's state, and the read does not end as NONE_AVAIL.
    framing.framingClose();
    std::vector<uint8_t> out(10);
    EXPECT_EQ(Framing::OK, readInto(framing, out, 0).result);
    EXPECT_EQ(Framing::CLOSED, readInto(framing, out, 100).result);
}

TEST(FramingReceiveStatus, FollowsTheQueueAndTheLastSend)
{
    ScriptedFraming framing;
    EXPECT_EQ(Framing::NONE_AVAIL, framing.getReceiveStatus(0));
    framing.queueFrame({'a'}, 0, 1);
    framing.queueFrame({'b'}, 0, 2);
    EXPECT_EQ(Framing::OK, framing.getReceiveStatus(0));
    // On a stopped queue with frames left, the status is the last send's result. Reading those
    // frames is not affected by it, and once they are gone the status is CLOSED, although the last
    // send's result is still a failure.
    framing.setLatestTrResult(Framing::SEND_FAIL);
    framing.rcvdQueue()->stop();
    EXPECT_EQ(Framing::SEND_FAIL, framing.getReceiveStatus(0)) << "frames are left";
    std::vector<uint8_t> out(10);
    EXPECT_EQ(Framing::OK, readInto(framing, out, 0).result);
    EXPECT_EQ(Framing::OK, readInto(framing, out, 0).result);
    EXPECT_EQ(Framing::CLOSED, framing.getReceiveStatus(0));
}

TEST(FramingStreamManagerReference, MadeOnceThroughTheFactory)
{
    ScopedRecordingStreamManagers managers;
    boost::shared_ptr<FramingStreamManager> first;
    {
        ScriptedFraming framing;
        first = framing.getStreamManager();
        ASSERT_TRUE(first);
        EXPECT_EQ(first, framing.getStreamManager());
        ASSERT_EQ(1u, managers.made().size());
        EXPECT_EQ(std::make_pair(std::string("framing-test"), true), managers.requests().front());
        EXPECT_EQ(0, managers.made().front()->count("stop"));
    }
    EXPECT_EQ(std::vector<std::string>{"stop"}, managers.made().front()->calls()) << "the framing stops it as it goes";
}

TEST(FramingStreamManagerReference, NoneWithoutACreator)
{
    // The creator is shared by the whole process. setCreator returns the previous one, which is
    // put back at the end for the tests that follow.
    const FramingStreamManagerCFactory::Creator previous = FramingStreamManagerCFactory::setCreator({});
    ScriptedFraming framing;
    EXPECT_FALSE(framing.getStreamManager());
    FramingStreamManagerCFactory::setCreator(previous);
}

TEST(FramingStreamManagerReference, RequestInProgressDoesNotDelayIt)
{
    ScopedRecordingStreamManagers managers;
    ScriptedFraming framing;
    std::atomic<bool> sent{false};
    framing.setScript([&sent](ScriptedFraming&, uint16_t) {
        sent = true;
        return Framing::OK;
    });
    std::thread requester([&framing] { runRequest(framing, 64, 400, 0); });
    // Once the script has run, the request is in its send or past it and keeps the framing mutex
    // for the rest of its 400 ms.
    EXPECT_TRUE(test::waitUntil([&sent] { return sent.load(); }));
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(framing.getStreamManager());
    // Waiting for the mutex would take most of the 400 ms, so a limit of 200 tells the two cases
    // apart and leaves room for a slow machine.
    EXPECT_LT(msSince(start), 200) << "the request holds the framing mutex for 400 ms";
    requester.join();
}

// The receive path of a packet framing holds its own mutex, which every send
// of a request takes too, while it asks for the stream manager.
TEST(FramingStreamManagerReference, ReceivePathAndRequestsNeverWaitForEachOther)
{
    ScopedRecordingStreamManagers managers;
    ScriptedFraming framing;
    std::mutex packetFramingMutex;
    // A request takes the framing mutex first and this one in each send; the loop below takes this
    // one first and then asks for the manager. If getStreamManager() needed the framing mutex, the
    // two orders would cross and both threads could block for good.
    framing.setScript([&packetFramingMutex](ScriptedFraming&, uint16_t) {
        std::lock_guard<std::mutex> lock(packetFramingMutex);
        return Framing::OK;
    });
    std::promise<void> finished;
    // The scenario has a thread of its own, so that the test can give up after 20 seconds instead
    // of hanging with it.
    std::thread scenario([&] {
        std::atomic<bool> requestsDone{false};
        std::thread requester([&framing, &requestsDone] {
            for (int i = 0; i < 5; ++i)
                runRequest(framing, 64, 60, 10);
            requestsDone = true;
        });
        while (!requestsDone) {
            {
                std::lock_guard<std::mutex> lock(packetFramingMutex);
                framing.getStreamManager();
            }
            std::this_thread::yield();
        }
        requester.join();
        finished.set_value();
    });
    if (finished.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "deadlock between a request and the receive path";
        // The stuck threads cannot be joined, and leaving the test would destroy what they still
        // use.
        std::abort();
    }
    scenario.join();
    EXPECT_EQ(1u, managers.made().size());
}

TEST(FramingTags, SendRulesAndStreamTags)
{
    struct Row
    {
        uint16_t tag;
        bool internal;
        bool allowed;
        bool stream;
    };
    // Of the tags tried, 0, 0xF000 and 0xFFFF may be sent without internal, 3 and 0x0100 only with
    // it, and 0x2000 and 0xEFFF are refused without it. 0x1000 and 0x1FFF are stream tags, while
    // 0x0100 below them and 0x2000 just above are not.
    const Row rows[] = {{0, false, true, false},      {3, false, false, false},     {3, true, true, false},
                        {0x0100, false, false, false}, {0x0100, true, true, false}, {0x1000, false, false, true},
                        {0x1FFF, true, true, true},    {0x2000, false, false, false}, {0xEFFF, false, false, false},
                        {0xF000, false, true, false},  {0xFFFF, false, true, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tag);
        EXPECT_EQ(row.allowed, Framing::isSendTagAllowed(row.tag, row.internal));
        EXPECT_EQ(row.stream, Framing::isStreamTag(row.tag));
    }
}

} // namespace
} // namespace zarvo
