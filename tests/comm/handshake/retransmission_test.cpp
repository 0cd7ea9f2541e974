// Resend timing: jitter arithmetic at its bounds, the doubling limits and the
// resend budget.
#include "comm/handshake/retransmission.h"
#include "support/log_capture.h"
#include "support/packet_log_level.h"

#include <gtest/gtest.h>

#include <vector>

namespace zarvo {
namespace {

// Pins down how resends are timed. resetRetransmit() loads the initial interval and clears the
// count; each sendAfterTimeout() that returns true uses up one resend and may double the interval;
// jitter is added only when a delay is asked for. The tests therefore set the fields first, then
// reset, then step through timeouts.
TEST(Retransmission, JitterAddsUpToJustUnderAQuarter)
{
    struct Row
    {
        uint32_t interval;
        uint8_t r;
        uint32_t expected;
    };
    // The jitter is interval * r / 1024, rounded down: 500 * 255 / 1024 gives 124, hence 624. With
    // r at most 255 it stays below a quarter.
    const Row rows[] = {
        {500, 0, 500},
        {500, 255, 624},
        // The largest interval whose product with r fits in 32 bits.
        {16777216, 255, 16777216 + 4177920},
        // Above it the interval is divided first: 19,531 * 255.
        {20000000, 255, 20000000 + 4980405},
        {20000000, 0, 20000000},
        // The largest interval that doubling reaches.
        {1717986918u, 255, 1717986918u + 1677721u * 255},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.expected, Retransmission::withJitter(row.interval, row.r))
            << row.interval << " r=" << unsigned(row.r);
}

TEST(Retransmission, JitteredIntervalStaysInItsRangeAndReportsTheCount)
{
    Retransmission timing(2);
    timing.initialInterval_ = 1000;
    timing.maxCount_ = 4;
    timing.resetRetransmit();
    ASSERT_TRUE(timing.sendAfterTimeout());
    for (int i = 0; i < 200; ++i) {
        // Starting from 99, a value the timing cannot hold here, shows that the call really writes
        // the count.
        uint32_t count = 99;
        const uint32_t delay = timing.jitteredInterval(&count);
        EXPECT_EQ(1u, count);
        EXPECT_GE(delay, 2000u);
        // 1279 / 1024 is 1 + 255 / 1024, the largest jitter, so the upper bound is 2498.
        EXPECT_LE(delay, 2000u * 1279 / 1024);
    }
    uint32_t count = 99;
    EXPECT_EQ(2000u, timing.interval(&count));
    EXPECT_EQ(1u, count);
}

TEST(Retransmission, NothingIsResentBeforeTheOwnerSetsTheTiming)
{
    PacketLogLevel debug(Log::FACADE, LogMask::debug);
    LogCapture log;
    Retransmission timing(2);
    EXPECT_EQ(999999999u, timing.initialInterval_);
    EXPECT_EQ(0u, timing.currentInterval_);
    EXPECT_FALSE(timing.sendAfterTimeout());
    EXPECT_EQ(0u, timing.count_);
    EXPECT_TRUE(log.contains("Giving up, before retransmission no 0"));
}

TEST(Retransmission, IntervalDoublesTwiceAndTheBudgetEndsAfterFourResends)
{
    PacketLogLevel debug(Log::FACADE, LogMask::debug);
    LogCapture log;
    Retransmission timing(2);
    timing.initialInterval_ = 500;
    timing.maxCount_ = 4;
    timing.resetRetransmit();

    // The first entry is the wait before any resend, so four resends give five waits. The size
    // limit below ends the loop should the budget never run out.
    std::vector<uint32_t> waits{timing.interval()};
    while (timing.sendAfterTimeout() && waits.size() < 10)
        waits.push_back(timing.interval());
    EXPECT_EQ((std::vector<uint32_t>{500, 1000, 2000, 2000, 2000}), waits);
    EXPECT_TRUE(log.contains("Giving up, before retransmission no 4"));

    timing.resetRetransmit();
    EXPECT_EQ(500u, timing.interval());
    EXPECT_EQ(0u, timing.count_);
}

TEST(Retransmission, LargeIntervalsStopDoubling)
{
    struct Row
    {
        uint32_t interval;
        uint32_t after;
    };
    // 858,993,459 is a fifth of the largest 32-bit value and still doubles; one more and the
    // interval stays as it is, though the resend is granted. The allowance of five doublings is
    // not what stops it.
    const Row rows[] = {{858993459u, 1717986918u}, {858993460u, 858993460u}};
    for (const Row& row : rows) {
        Retransmission timing(5);
        timing.initialInterval_ = row.interval;
        timing.maxCount_ = 1;
        timing.resetRetransmit();
        EXPECT_TRUE(timing.sendAfterTimeout());
        EXPECT_EQ(row.after, timing.currentInterval_) << row.interval;
    }
}

} // namespace
} // namespace zarvo
