/*
 * Checks a count of running parties: awaitNone returns how many are still inside, either as soon
 * as none is left or when its time is spent.
 */
#include "util/running_count.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using zarvo::RunningCount;

TEST(RunningCount, AWaitEndsWhenTheLastLeavesOrItsPatienceIsSpent)
{
    RunningCount count;
    EXPECT_EQ(0u, count.awaitNone(0s)) << "none entered";

    count.enter();
    count.enter();
    count.leave();
    EXPECT_EQ(1u, count.awaitNone(10ms)) << "one still runs";

    // The leave may come before or during the wait below; both must give 0 long before the 60 s
    // are over.
    std::thread leaving([&count] { count.leave(); });
    EXPECT_EQ(0u, count.awaitNone(60s)) << "the last one left on another thread";
    leaving.join();
}

} // namespace
