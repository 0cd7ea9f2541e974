// The room of one connection's flight: who gets it, in which order, and that
// none of it is lost when a waiter leaves or does not use what it was handed.
#include "comm/streaming/connection_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarvo {
namespace {

// A waiter that counts its wakes; its address is its identity.
struct Waiter
{
    int wakes = 0;
    ConnectionFlight::Wake wake() { return [this] { ++wakes; }; }
    bool take(ConnectionFlight& flight) { return flight.take(this, wake()); }
};

// Takes up to count segments' room for waiter, stopping at the first
// refusal (which queues it); how many it got.
uint32_t takeUpTo(ConnectionFlight& flight, Waiter& waiter, uint32_t count)
{
    uint32_t taken = 0;
    while (taken < count && waiter.take(flight))
        ++taken;
    return taken;
}

TEST(ConnectionFlightTest, RefusesBeyondItsLimitAndQueuesTheWaiterOnce)
{
    ConnectionFlight flight(1);
    Waiter first;
    Waiter second;
    EXPECT_TRUE(first.take(flight));
    EXPECT_FALSE(second.take(flight));
    EXPECT_FALSE(second.take(flight));
    EXPECT_EQ(flight.inFlight(), 1u);

    flight.giveBack(1);
    EXPECT_EQ(second.wakes, 1) << "queued twice or not woken";
    EXPECT_EQ(first.wakes, 0);
    EXPECT_TRUE(second.take(flight));
    EXPECT_EQ(flight.inFlight(), 1u);
}

// Acknowledgements give room back a segment at a time; a waiter woken for
// each would send one segment per wake.
TEST(ConnectionFlightTest, RoomThatComesBackGoesToTheWaitersInTurnAWholeShareEach)
{
    const uint32_t limit = 3 * ConnectionFlight::SHARE;
    ConnectionFlight flight(limit);
    Waiter sender;
    Waiter early;
    Waiter late;
    ASSERT_EQ(takeUpTo(flight, sender, limit), limit);
    EXPECT_FALSE(early.take(flight));
    EXPECT_FALSE(late.take(flight));

    for (uint32_t back = 1; back < ConnectionFlight::SHARE; ++back)
        flight.giveBack(1);
    EXPECT_EQ(early.wakes, 0) << "woken before a whole share came back";
    flight.giveBack(2);
    EXPECT_EQ(early.wakes, 1);
    EXPECT_EQ(late.wakes, 0) << "the one segment left over is not a share";
    EXPECT_FALSE(sender.take(flight)) << "a stream that did not wait took room kept for waiters";
    EXPECT_EQ(takeUpTo(flight, early, ConnectionFlight::SHARE), ConnectionFlight::SHARE);
    EXPECT_FALSE(early.take(flight)) << "more room was handed out than one share";

    flight.giveBack(ConnectionFlight::SHARE - 1);
    EXPECT_EQ(late.wakes, 1);
    EXPECT_EQ(takeUpTo(flight, late, ConnectionFlight::SHARE), ConnectionFlight::SHARE);
    EXPECT_EQ(flight.inFlight(), limit);
}

TEST(ConnectionFlightTest, RoomAWaiterLeavesUnusedGoesOnToTheNext)
{
    struct Case
    {
        std::string name;
        void (ConnectionFlight::*leave)(ConnectionFlight::Waiter);
    };
    const Case cases[] = {{"returnUnused", &ConnectionFlight::returnUnused}, {"forget", &ConnectionFlight::forget}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionFlight flight(ConnectionFlight::SHARE);
        Waiter sender;
        Waiter idle;
        Waiter next;
        ASSERT_EQ(takeUpTo(flight, sender, ConnectionFlight::SHARE), ConnectionFlight::SHARE);
        EXPECT_FALSE(idle.take(flight));
        EXPECT_FALSE(next.take(flight));

        flight.giveBack(ConnectionFlight::SHARE);
        EXPECT_EQ(idle.wakes, 1);
        EXPECT_EQ(next.wakes, 0) << "the first waiter's share was the whole room";
        (flight.*c.leave)(&idle);
        EXPECT_EQ(next.wakes, 1);
        EXPECT_EQ(takeUpTo(flight, next, ConnectionFlight::SHARE), ConnectionFlight::SHARE);
        EXPECT_FALSE(next.take(flight));
    }
}

TEST(ConnectionFlightTest, AForgottenWaiterIsNeitherWokenNorHandedRoom)
{
    ConnectionFlight flight(1);
    Waiter sender;
    Waiter gone;
    Waiter next;
    ASSERT_TRUE(sender.take(flight));
    EXPECT_FALSE(gone.take(flight));
    EXPECT_FALSE(next.take(flight));
    flight.forget(&gone);

    flight.giveBack(1);
    EXPECT_EQ(gone.wakes, 0);
    EXPECT_EQ(next.wakes, 1);
    EXPECT_TRUE(next.take(flight));
}

// A sender on its own thread: refused, it sleeps until woken.
struct ThreadedSender
{
    std::mutex mutex;
    std::condition_variable woken;
    int wakes = 0;

    ConnectionFlight::Wake wake()
    {
        return [this] {
            std::lock_guard<std::mutex> lock(mutex);
            ++wakes;
            woken.notify_one();
        };
    }
    int wakesSoFar()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return wakes;
    }
    // False when the deadline passed first.
    bool awaitWakeAfter(int seen, std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return woken.wait_until(lock, deadline, [&] { return wakes != seen; });
    }
};

// Senders on several threads take room, wait for it when refused and give
// it back as their segments are acknowledged: the flight never holds more
// than its limit, nobody is left waiting, and all of it comes back.
TEST(ConnectionFlightTest, SendersOnManyThreadsNeverExceedTheLimitAndAllFinish)
{
    const uint32_t limit = 4;
    const int threads = 6;
    const int segmentsEach = 2000;
    ConnectionFlight flight(limit);
    std::atomic<bool> exceeded{false};
    std::atomic<bool> stranded{false};
    std::vector<ThreadedSender> senders(threads);
    std::vector<std::thread> running;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (ThreadedSender& sender : senders) {
        running.emplace_back([&] {
            const ConnectionFlight::Wake wake = sender.wake();
            for (int sent = 0; sent < segmentsEach;) {
                // A wake comes only after a refusal has queued the sender.
                const int seen = sender.wakesSoFar();
                if (!flight.take(&sender, wake)) {
                    if (!sender.awaitWakeAfter(seen, deadline)) {
                        stranded = true;
                        break;
                    }
                    continue;
                }
                if (flight.inFlight() > limit)
                    exceeded = true;
                ++sent;
                flight.giveBack(1);
            }
            flight.forget(&sender);
        });
    }
    for (std::thread& thread : running)
        thread.join();
    EXPECT_FALSE(stranded) << "a sender waited for room that never came";
    EXPECT_FALSE(exceeded);
    EXPECT_EQ(flight.inFlight(), 0u);
}

} // namespace
} // namespace zarvo
