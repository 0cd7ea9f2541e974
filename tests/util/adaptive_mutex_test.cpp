// The adaptive mutex excludes as std::mutex does, whether a waiter gets in
// while spinning or only after it has gone to sleep.
#include "util/adaptive_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace zarvo {
namespace {

// Threads that add one by one to a count that is read and written in two
// steps: an increment lost to an overlap shows in the total. The section is
// short, so most waits end while spinning.
TEST(AdaptiveMutex, ThreadsThatContendForShortSectionsLoseNoUpdate)
{
    const int threads = 8;
    const int incrementsEach = 20000;
    AdaptiveMutex mutex;
    volatile long count = 0;
    std::vector<std::thread> running;
    for (int k = 0; k < threads; ++k)
        running.emplace_back([&] {
            for (int i = 0; i < incrementsEach; ++i) {
                std::lock_guard<AdaptiveMutex> lock(mutex);
                count = count + 1;
            }
        });
    for (std::thread& thread : running)
        thread.join();
    EXPECT_EQ(long(threads) * incrementsEach, count);
}

// A holder that stays far longer than any spin: the waiter sleeps, and it
// gets in only once the holder has left.
TEST(AdaptiveMutex, AWaiterThatOutlastsItsSpinGetsInOnlyAfterTheHolderLeft)
{
    AdaptiveMutex mutex;
    std::unique_lock<AdaptiveMutex> holding(mutex);
    EXPECT_FALSE(mutex.try_lock());
    bool holderLeft = false;
    std::future<bool> waiter = std::async(std::launch::async, [&] {
        std::lock_guard<AdaptiveMutex> lock(mutex);
        return holderLeft;
    });
    EXPECT_EQ(std::future_status::timeout, waiter.wait_for(std::chrono::milliseconds(50)));
    holderLeft = true;
    holding.unlock();
    EXPECT_TRUE(waiter.get());
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

} // namespace
} // namespace zarvo
