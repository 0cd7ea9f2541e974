// The framing base over a scripted transport: request timing with
// retransmission and acknowledgements, reply matching, notifications, partial
// reads and the stream manager made once.
#include "comm/framing/framing.h"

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

    ScriptedFraming() : Framing("Scripted", "framing-test", true), start_(Clock::now()) {}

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
        const result_t result = script_ ? script_(*this, seq) : OK;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sent_.push_back({msSince(start_), seqIn != nullptr, seq, retrans, data.toVector()});
        }
        if (result == SEND_BUSY)
            return result;
        if (!seqIn)
            ++nextSeq_;
        seqOut = seq;
        return result;
    }

    bool getAndResetNotification(uint32_t& code, uint16_t& tag) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const int now = msSince(start_);
        looks_.push_back(now);
        if (acknowledgeAtMs_ >= 0 && acknowledgedAtMs_ < 0 && now >= acknowledgeAtMs_) {
            acknowledgedAtMs_ = now;
            notified_ = true;
            notificationCode_ = NOTIFICATION_MICRO_ACK;
        }
        if (!notified_)
            return false;
        notified_ = false;
        code = notificationCode_;
        tag = TAG_USER_DATA;
        return true;
    }

    void notify(uint32_t code)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        notified_ = true;
        notificationCode_ = code;
    }
    void queueFrame(std::vector<uint8_t> data, uint16_t tag, uint16_t seq)
    {
        FramingBuffer frame;
        frame.data = std::move(data);
        frame.tag = tag;
        frame.seq = seq;
        rcvdQueue()->push(frame);
    }
    // The request finds an acknowledgement at its first look for
    // notifications at or after ms on the clock. A device thread that slept
    // until then would, on a loaded machine, wake after the request's
    // deadline, and the request would end without it.
    void acknowledgeAt(int ms) { acknowledgeAtMs_ = ms; }
    // When the request found the acknowledgement; negative: never.
    int acknowledgedAtMs() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return acknowledgedAtMs_;
    }
    // When the request looked for notifications, once per turn of its wait.
    std::vector<int> looks() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return looks_;
    }
    void setScript(Script script) { script_ = std::move(script); }
    void restartClock() { start_ = Clock::now(); }
    int elapsedMs() const { return msSince(start_); }
    std::vector<Sent> sent() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }

private:
    Script script_;
    Clock::time_point start_;
    uint16_t nextSeq_ = 0;
    std::atomic<bool> closed_{false};
    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
    bool notified_ = false;
    uint32_t notificationCode_ = 0;
    int acknowledgeAtMs_ = -1;
    int acknowledgedAtMs_ = -1;
    std::vector<int> looks_;
};

const std::vector<uint8_t> kRequest = {'r', 'e', 'q'};

struct Request
{
    Framing::result_t result;
    size_t replyLength;
    std::vector<uint8_t> buffer;
    int durationMs;
};

Request runRequest(ScriptedFraming& framing, size_t bufferSize, int msecWait, int msecXmit)
{
    Request request;
    request.buffer.assign(bufferSize, 0);
    std::copy_n(kRequest.begin(), std::min(kRequest.size(), bufferSize), request.buffer.begin());
    framing.restartClock();
    request.result = framing.sendRecv(request.buffer.data(), request.buffer.size(),
                                      std::min(kRequest.size(), bufferSize), request.replyLength, msecWait, msecXmit);
    // On the framing's clock, like its sends and looks.
    request.durationMs = framing.elapsedMs();
    return request;
}

// Times are scaled down from seconds to tenths. A loaded machine under the
// sanitizers may run the request late, never early; how late it may be is
// not a number but a rule: the request acts at its first look after a due
// time (a send, its end), so at most one look falls between the two.
constexpr int kEarly = 5;

// The looks after dueMs and before atMs. The times are whole milliseconds,
// rounded down, of events that happen after the ones they stand for: a look
// later than the due time's millisecond is surely after the due time.
size_t looksBetween(const std::vector<int>& looks, int dueMs, int atMs)
{
    return static_cast<size_t>(
        std::count_if(looks.begin(), looks.end(), [dueMs, atMs](int look) { return look > dueMs && look < atMs; }));
}

// The first look after atMs, or atMs when there was none.
int lookAfter(const std::vector<int>& looks, int atMs)
{
    const auto next = std::upper_bound(looks.begin(), looks.end(), atMs);
    return next == looks.end() ? atMs : *next;
}

struct TimingCase
{
    const char* name;
    int msecXmit;
    // When the device acknowledges; negative: never.
    int ackAtMs;
    // The sends and the end of a run that nothing delays.
    std::vector<int> sendsAtMs;
    int endsAtMs;
};

class FramingRequestTiming : public ::testing::TestWithParam<TimingCase>
{
};

TEST_P(FramingRequestTiming, SendsAtTheIntervalUntilTheDeadline)
{
    const int msecWait = 300;
    const TimingCase& row = GetParam();
    const int interval = (row.msecXmit < 1 || row.msecXmit > msecWait) ? msecWait : row.msecXmit;
    ScriptedFraming framing;
    framing.acknowledgeAt(row.ackAtMs);
    const Request request = runRequest(framing, 64, msecWait, row.msecXmit);

    EXPECT_EQ(Framing::NONE_AVAIL, request.result);
    EXPECT_EQ(0u, request.replyLength);
    const std::vector<ScriptedFraming::Sent> sent = framing.sent();
    const std::vector<int> looks = framing.looks();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(0u, looksBetween(looks, -1, sent[0].atMs)) << "the request is sent before any wait";
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        if (i < row.sendsAtMs.size()) {
            EXPECT_GE(sent[i].atMs, row.sendsAtMs[i] - kEarly);
        }
        EXPECT_GE(sent[i].atMs, static_cast<int>(i) * interval - kEarly);
        if (i != 0) {
            EXPECT_LE(looksBetween(looks, sent[i - 1].atMs + interval, sent[i].atMs), 1u) << "resent late";
        }
        EXPECT_EQ(i, sent[i].retrans);
        EXPECT_EQ(i != 0, sent[i].seqGiven) << "retransmissions reuse the first number";
        EXPECT_EQ(sent[0].seq, sent[i].seq);
        EXPECT_EQ(kRequest, sent[i].data);
    }
    EXPECT_LE(looksBetween(looks, sent.back().atMs + interval, request.durationMs), 1u) << "a resend went missing";

    // The deadline starts before the first send and again after the look
    // that found the acknowledgement, before the next look.
    int deadlineFrom = sent[0].atMs;
    if (row.ackAtMs >= 0) {
        const int acknowledgedAt = framing.acknowledgedAtMs();
        ASSERT_GE(acknowledgedAt, row.ackAtMs) << "the request ended before it looked for the acknowledgement";
        EXPECT_GE(request.durationMs, acknowledgedAt + msecWait - kEarly);
        deadlineFrom = lookAfter(looks, acknowledgedAt);
    }
    EXPECT_GE(request.durationMs, row.endsAtMs - kEarly);
    EXPECT_LE(looksBetween(looks, deadlineFrom + msecWait, request.durationMs), 1u) << "ended late";
}

INSTANTIATE_TEST_SUITE_P(
    Table, FramingRequestTiming,
    ::testing::Values(TimingCase{"NoAnswer", 100, -1, {0, 100, 200}, 300},
                      TimingCase{"NoRetransmissionInterval", 0, -1, {0}, 300},
                      TimingCase{"NegativeRetransmissionInterval", -5, -1, {0}, 300},
                      TimingCase{"IntervalAboveTheWait", 400, -1, {0}, 300},
                      // The acknowledgement moves the end to 250 + 300 ms.
                      TimingCase{"AcknowledgedAtFiveSixths", 100, 250, {0, 100, 200, 300, 400, 500}, 550}),
    [](const ::testing::TestParamInfo<TimingCase>& info) { return std::string(info.param.name); });

TEST(FramingRequest, AcknowledgementIsLoggedAndKeepsTheRequestWaiting)
{
    PacketLogLevel traffic(Log::FRAMING, LogMask::trffc);
    LogCapture log;
    ScriptedFraming framing;
    framing.setScript([](ScriptedFraming& f, uint16_t seq) {
        f.notify(Framing::NOTIFICATION_MICRO_ACK);
        f.queueFrame({'o', 'k'}, Framing::TAG_USER_DATA, seq);
        return Framing::OK;
    });
    const Request request = runRequest(framing, 64, 300, 100);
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
    ScriptedFraming framing;
    if (row.before)
        row.before(framing);
    framing.setScript(row.script);
    const Request request = runRequest(framing, row.bufferSize, 300, 100);

    EXPECT_EQ(row.result, request.result);
    ASSERT_EQ(row.reply.size(), request.replyLength);
    EXPECT_EQ(row.reply, std::vector<uint8_t>(request.buffer.begin(), request.buffer.begin() + request.replyLength));
    EXPECT_EQ(row.sends, framing.sent().size());
    EXPECT_TRUE(log.contains("framing-test Framing::sendRecv() res == " + std::to_string(row.result) +
                             "  recvLen=" + std::to_string(row.reply.size())));
}

Framing::result_t answerWith(ScriptedFraming& framing, uint16_t seq, std::vector<uint8_t> reply)
{
    framing.queueFrame(std::move(reply), Framing::TAG_USER_DATA, seq);
    return Framing::OK;
}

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
    ScriptedFraming framing;
    framing.notify(0x8001);
    const Request request = runRequest(framing, 2, 300, 100);
    EXPECT_EQ(Framing::EXCEPTION, request.result);
    EXPECT_EQ(0u, request.replyLength);
    EXPECT_EQ((std::vector<uint8_t>{'r', 'e'}), request.buffer);
    EXPECT_TRUE(log.contains("framing-test no room for notification 32769"));
}

TEST(FramingRequest, MatchedReplySetsTheLatestSequenceNumber)
{
    PacketLogLevel trace(Log::FRAMING, LogMask::trace);
    LogCapture log;
    ScriptedFraming framing;
    framing.setScript([](ScriptedFraming& f, uint16_t seq) {
        if (seq == 0)
            return Framing::OK;
        f.queueFrame({'x'}, Framing::TAG_USER_DATA, 0);
        return answerWith(f, seq, {'y'});
    });
    EXPECT_EQ(Framing::NONE_AVAIL, runRequest(framing, 64, 150, 0).result);
    EXPECT_EQ(0, framing.getLatestSeq());
    EXPECT_EQ(Framing::OK, runRequest(framing, 64, 300, 100).result);
    EXPECT_EQ(1, framing.getLatestSeq());
    EXPECT_TRUE(log.contains("framing-test drop received packet with seq: 0, expect: 1"));
}

TEST(FramingRequest, BusySendTakesANewNumberAtTheNextAttempt)
{
    ScriptedFraming framing;
    int calls = 0;
    framing.setScript([&calls](ScriptedFraming& f, uint16_t seq) {
        if (++calls == 1)
            return Framing::SEND_BUSY;
        return answerWith(f, seq, {'o', 'k'});
    });
    EXPECT_EQ(Framing::OK, runRequest(framing, 64, 300, 100).result);
    const std::vector<ScriptedFraming::Sent> sent = framing.sent();
    ASSERT_EQ(2u, sent.size());
    EXPECT_FALSE(sent[1].seqGiven);
    EXPECT_EQ(1, sent[1].retrans);
}

std::vector<uint8_t> bytes(size_t n)
{
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i)
        data[i] = static_cast<uint8_t>(i + 1);
    return data;
}

struct Read
{
    Framing::result_t result;
    size_t length;
    uint16_t tag;
    uint16_t seq;
};

Read readInto(ScriptedFraming& framing, std::vector<uint8_t>& out, int waitMs)
{
    IBuffer window(out.data(), out.size());
    Read read{Framing::ERR, 0, 0xFFFF, 0xFFFF};
    read.result = framing.recv(window, read.tag, waitMs, &read.seq);
    read.length = window.used();
    return read;
}

TEST(FramingRecv, LargeFrameComesOutInPiecesWithItsTagAndNumber)
{
    ScriptedFraming framing;
    const std::vector<uint8_t> frame = bytes(25);
    framing.queueFrame(frame, 0x2000, 17);
    std::vector<uint8_t> out(10);
    std::vector<uint8_t> joined;
    for (size_t expected : {10u, 10u, 5u}) {
        const Read read = readInto(framing, out, 0);
        ASSERT_EQ(Framing::OK, read.result);
        ASSERT_EQ(expected, read.length);
        EXPECT_EQ(0x2000, read.tag);
        EXPECT_EQ(17, read.seq);
        joined.insert(joined.end(), out.begin(), out.begin() + read.length);
    }
    EXPECT_EQ(frame, joined);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(Framing::NONE_AVAIL, readInto(framing, out, 50).result);
    EXPECT_GE(msSince(start), 50 - kEarly) << "the fourth read waits for the next frame";
}

TEST(FramingRecv, StoppedQueueHandsOutWhatIsLeftThenClosed)
{
    ScriptedFraming framing;
    framing.queueFrame({'a'}, 0, 1);
    framing.queueFrame({}, 0, 2);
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
    EXPECT_TRUE(test::waitUntil([&sent] { return sent.load(); }));
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(framing.getStreamManager());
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
    framing.setScript([&packetFramingMutex](ScriptedFraming&, uint16_t) {
        std::lock_guard<std::mutex> lock(packetFramingMutex);
        return Framing::OK;
    });
    std::promise<void> finished;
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
