/*
 * Checks a polling wait through its pause schedule, its deadline and its printed form. Each
 * timeOut call is one round of the poll and raises the count that is printed. A wait that has run
 * out can be extended and then goes on.
 */
#include "util/nice_wait.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using zarvo::NiceWait;

// The pause doubles with every second round and stops at 8 ms, the first two rounds not pausing at
// all: count 5 gives 4, count 6 gives 8. It never exceeds the time left, so count 4 with 3 ms left
// gives 3.
TEST(NiceWait, PauseScheduleCappedByTimeLeft)
{
    const struct
    {
        uint32_t count, left, pause;
    } rows[] = {
        {0, 100, 0}, {1, 100, 0}, {2, 100, 2}, {3, 100, 2}, {4, 100, 4},
        {5, 100, 4}, {6, 100, 8}, {7, 100, 8}, {1000, 100, 8}, {4, 3, 3},
        {6, 0, 0},   {2, 1, 1},   {7, 5, 5},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.pause, NiceWait::pauseMilliseconds(row.count, row.left))
            << "count " << row.count << " left " << row.left;
}

TEST(NiceWait, ZeroWaitTimesOutAtOnce)
{
    NiceWait wait(0);
    EXPECT_TRUE(wait.timeOut());
    EXPECT_TRUE(wait.timeOut());
}

TEST(NiceWait, ExtendRevivesATimedOutWait)
{
    NiceWait wait(0);
    ASSERT_TRUE(wait.timeOut());
    // A minute is far more than the test needs, so the two checks below cannot reach the new
    // deadline.
    wait.extend(60 * 1000);
    EXPECT_FALSE(wait.timeOut());
    EXPECT_FALSE(wait.timeOut());
}

TEST(NiceWait, PrintsCountStartAndDeadline)
{
    NiceWait wait(60 * 1000);
    // This single call is what makes the printed count 1.
    ASSERT_FALSE(wait.timeOut());
    std::ostringstream text;
    text << wait;
    const std::string printed = text.str();
    ASSERT_EQ('(', printed.front());
    ASSERT_EQ(')', printed.back());
    const size_t comma = printed.find(',');
    const size_t dash = printed.find('-');
    ASSERT_EQ("1", printed.substr(1, comma - 1));
    // The text has the form "(1,5000-65000)": the start stands between comma and dash, and the
    // number after the dash ends at the bracket, where stoll stops.
    const long long start = std::stoll(printed.substr(comma + 1, dash - comma - 1));
    const long long deadline = std::stoll(printed.substr(dash + 1));
    EXPECT_EQ(60 * 1000, deadline - start);
}

} // namespace
