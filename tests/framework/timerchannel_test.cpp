/*
 * Tests that delayed messages reach the automata list at the right time, or not at all once
 * cancelled or stopped. The list is never run, so delivered messages pile up in its queue and the
 * tests count them there. The first fixture uses the steady clock and waits for real time to pass.
 * The derived one gives the channel a manual clock, so a test can step to just before a deadline
 * and then onto it. Since delivery happens on another thread, counts are polled with waitUntil,
 * unless stop or close has already settled them.
 */
#include "framework/automatalist.h"
#include "framework/timerchannel.h"
#include "support/framework_test_util.h"
#include "support/threads_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

using namespace framework_test;
using zarvo::test::waitUntil;

namespace {

class TimerChannelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        configure();
        // Not running: delivered messages stay in the queue, where they are counted.
        list = AutomataList::create("AutomataList timer");
        // A null clock selects the steady clock. The derived fixture sets the clock in its
        // constructor, which runs before SetUp, so it reaches create in time.
        channel = TimerChannel::create(list, 1, clock);
    }

    size_t queued() { return static_cast<size_t>(statistic(*list, "queued_messages")); }
    boost::shared_ptr<TimerHandle> registerIn(int delayMs)
    {
        return channel->registerTimedMessage(delayMs, boost::shared_ptr<Message>(new TestMessage(AutomataId('t', 1, 0))));
    }

    // None: the steady clock.
    std::shared_ptr<ManualTimerClock> clock;
    std::shared_ptr<AutomataList> list;
    boost::shared_ptr<TimerChannel> channel;
};

TEST_F(TimerChannelTest, ChannelBasics)
{
    int reason = -1;
    EXPECT_TRUE(channel->initialise(reason));
    EXPECT_EQ(0, reason);
    EXPECT_TRUE(channel->run());
    EXPECT_EQ("TimerChannel", channel->getName());
}

TEST_F(TimerChannelTest, ZeroAndNegativeDelaysFireAtOnce)
{
    registerIn(0);
    registerIn(-5);
    ASSERT_TRUE(waitUntil([&] { return queued() == 2; }));
    // Polled on its own, because the timer may still be counted for a moment after its message has
    // been queued.
    EXPECT_TRUE(waitUntil([&] { return channel->pendingTimers() == 0; }));
}

TEST_F(TimerChannelTest, LongDelaysAreArmedInSixtyFourBits)
{
    // In nanoseconds, 2148 ms is 2148000000, just above the 32-bit signed limit of 2147483647. The
    // last value is the largest int, almost 25 days.
    for (int delayMs : {2148, 30000, 2147483647}) {
        const auto before = std::chrono::steady_clock::now();
        auto handle = registerIn(delayMs);
        const auto after = std::chrono::steady_clock::now();
        ASSERT_TRUE(handle);
        // The registration reads the clock somewhere between before and after, so the expiry must
        // lie between those two plus the delay.
        EXPECT_GE(handle->expiry(), before + std::chrono::milliseconds(delayMs)) << delayMs;
        EXPECT_LE(handle->expiry(), after + std::chrono::milliseconds(delayMs)) << delayMs;
        channel->cancel(handle);
    }
    ASSERT_TRUE(waitUntil([&] { return channel->pendingTimers() == 0; }));
    EXPECT_EQ(0u, queued());
}

TEST_F(TimerChannelTest, CancelBeforeAndAfterFiring)
{
    auto pending = registerIn(30000);
    channel->cancel(pending);
    ASSERT_TRUE(waitUntil([&] { return channel->pendingTimers() == 0; }));
    EXPECT_EQ(0u, queued());

    auto fired = registerIn(0);
    ASSERT_TRUE(waitUntil([&] { return queued() == 1; }));
    // Cancelling a timer that has fired must do no harm, and it does not take the queued message
    // back.
    channel->cancel(fired);
    EXPECT_EQ(1u, queued());
}

TEST_F(TimerChannelTest, DroppedHandleStillFires)
{
    // Giving up the handle is not a cancel; the channel keeps the timer going by itself.
    registerIn(5).reset();
    ASSERT_TRUE(waitUntil([&] { return queued() == 1; }));
}

TEST_F(TimerChannelTest, StopCancelsPendingAndRefusesLaterRegistrations)
{
    for (int i = 0; i < 3; ++i)
        registerIn(30000);
    EXPECT_EQ(3u, channel->pendingTimers());
    channel->stop();
    // No polling here: stop must have dropped the timers by the time it returns. Later
    // registrations then yield a null handle, even with no delay.
    EXPECT_EQ(0u, channel->pendingTimers());
    EXPECT_FALSE(registerIn(0));
    channel->close();
    EXPECT_EQ(0u, queued());
}

TEST_F(TimerChannelTest, CloseWithoutStopDeliversPendingFirst)
{
    registerIn(20);
    channel->close();
    // Read without polling, so close has to wait out the 20 ms and deliver before it returns. This
    // is the difference from calling stop first.
    EXPECT_EQ(1u, queued());
    EXPECT_EQ(0u, channel->pendingTimers());
}

TEST_F(TimerChannelTest, ChannelDroppedByItsLastHandlerShutsDownCleanly)
{
    // Only the pending handler keeps the channel; it is destroyed on the io thread.
    registerIn(1);
    // The weak pointer shows when the channel dies without keeping it alive. The message must
    // still arrive, though the test gave up its reference before the delay ran out.
    boost::weak_ptr<TimerChannel> weak = channel;
    channel.reset();
    ASSERT_TRUE(waitUntil([&] { return weak.expired(); }));
    ASSERT_TRUE(waitUntil([&] { return queued() == 1; }));
}

// The same channel on a manual clock: a delay passes only when the test
// moves the clock, so "not yet" is known without waiting.
class ManualClockTimerChannelTest : public TimerChannelTest
{
protected:
    ManualClockTimerChannelTest() { clock = std::make_shared<ManualTimerClock>(); }
    // A timer left on the manual clock would never come due once the test is over, so it is
    // cancelled here. Some tests have stopped or closed the channel already, so stop must bear
    // another call.
    void TearDown() override { channel->stop(); }
};

TEST_F(ManualClockTimerChannelTest, DeliveredWhenTheClockReachesTheDelayAndNotBefore)
{
    struct Row
    {
        int delayMs;
        std::chrono::nanoseconds shortOf; // the clock stops this much early first
    };
    const Row rows[] = {{1, std::chrono::nanoseconds(1)}, {500, std::chrono::milliseconds(1)},
                        {2148, std::chrono::microseconds(1)}, {2147483647, std::chrono::hours(1)}};
    // The queue is never emptied, so the expected count grows by one per row.
    size_t delivered = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.delayMs);
        const auto armedAt = channel->now();
        auto handle = registerIn(row.delayMs);
        ASSERT_TRUE(handle);
        // Equality is possible here, unlike on the steady clock, because time stands still between
        // the two reads.
        EXPECT_EQ(armedAt + std::chrono::milliseconds(row.delayMs), handle->expiry());
        // For the 2148 ms row this moves the clock by 2147.999 ms; the second advance adds the
        // missing microsecond.
        clock->advance(std::chrono::milliseconds(row.delayMs) - row.shortOf);
        // advance hands due messages over before it returns: none was due.
        EXPECT_EQ(1u, clock->pendingDelays().size());
        EXPECT_EQ(1u, channel->pendingTimers());
        clock->advance(row.shortOf);
        ASSERT_TRUE(waitUntil([&] { return queued() == delivered + 1; }));
        ++delivered;
        EXPECT_TRUE(waitUntil([&] { return channel->pendingTimers() == 0; }));
    }
}

TEST_F(ManualClockTimerChannelTest, ZeroAndNegativeDelaysNeedNoAdvance)
{
    registerIn(0);
    registerIn(-5);
    ASSERT_TRUE(waitUntil([&] { return queued() == 2; }));
    // Delays of zero or less never become waits on the clock, so nothing has to move it.
    EXPECT_TRUE(clock->pendingDelays().empty());
}

TEST_F(ManualClockTimerChannelTest, OneAdvanceDeliversEveryDueTimerEarliestFirst)
{
    registerIn(30);
    registerIn(10);
    registerIn(20);
    registerIn(31);
    using ms = std::chrono::milliseconds;
    // Pending delays are sorted by time left, whatever the order of registration.
    const std::vector<std::chrono::nanoseconds> armed{ms(10), ms(20), ms(30), ms(31)};
    EXPECT_EQ(armed, clock->pendingDelays());
    clock->advance(ms(30));
    ASSERT_TRUE(waitUntil([&] { return queued() == 3; }));
    // The time left is counted from the new position: 31 - 30 leaves 1 ms for the last timer.
    EXPECT_EQ(std::vector<std::chrono::nanoseconds>{ms(1)}, clock->pendingDelays());
    EXPECT_EQ(1u, channel->pendingTimers());
}

// A test tells the waits just armed from older ones by the last wait before them.
TEST_F(ManualClockTimerChannelTest, PendingDelaysLeaveOutTheWaitsArmedBefore)
{
    using ms = std::chrono::milliseconds;
    EXPECT_EQ(0u, clock->lastWait());
    registerIn(50);
    // Marks the 50 ms wait as the newest so far. Passing the mark to pendingDelays leaves out that
    // wait and keeps the 20 and 10 ms ones armed after it.
    const uint64_t older = clock->lastWait();
    registerIn(20);
    registerIn(10);
    EXPECT_EQ((std::vector<std::chrono::nanoseconds>{ms(10), ms(20), ms(50)}), clock->pendingDelays());
    EXPECT_EQ((std::vector<std::chrono::nanoseconds>{ms(10), ms(20)}), clock->pendingDelays(older));
    EXPECT_TRUE(clock->pendingDelays(clock->lastWait()).empty());
}

TEST_F(ManualClockTimerChannelTest, CancelBeforeAndAfterFiring)
{
    auto pending = registerIn(100);
    channel->cancel(pending);
    // The wait leaves the clock at once, while the channel's own count may follow a little later
    // and is therefore polled.
    EXPECT_TRUE(clock->pendingDelays().empty());
    ASSERT_TRUE(waitUntil([&] { return channel->pendingTimers() == 0; }));
    // Moves to the moment at which the cancelled timer would have been due.
    clock->advance(std::chrono::milliseconds(100));
    EXPECT_EQ(0u, queued());

    auto fired = registerIn(10);
    clock->advance(std::chrono::milliseconds(10));
    ASSERT_TRUE(waitUntil([&] { return queued() == 1; }));
    channel->cancel(fired);
    // Closing first settles the outstanding work, so a late second delivery would still show in
    // the count.
    channel->close();
    EXPECT_EQ(1u, queued());
}

TEST_F(ManualClockTimerChannelTest, StopCancelsEveryPendingWait)
{
    for (int i = 0; i < 3; ++i)
        registerIn(100 + i);
    channel->stop();
    EXPECT_TRUE(clock->pendingDelays().empty());
    EXPECT_EQ(0u, channel->pendingTimers());
    EXPECT_FALSE(registerIn(0));
    // Goes well past the three delays of 100 to 102 ms, to show that stopped timers do not come
    // back.
    clock->advance(std::chrono::seconds(1));
    channel->close();
    EXPECT_EQ(0u, queued());
}

// The framework's busy retry must come even though no test moves the clock.
TEST_F(ManualClockTimerChannelTest, SteadyRegistrationsIgnoreTheManualClock)
{
    // Even on a channel built with a manual clock, this wait runs in real time and does not appear
    // among the clock's pending delays.
    channel->registerSteadyTimedMessage(1, boost::shared_ptr<Message>(new TestMessage(AutomataId('t', 1, 0))));
    EXPECT_TRUE(clock->pendingDelays().empty());
    EXPECT_TRUE(waitUntil([&] { return queued() == 1; }));
}

} // namespace
