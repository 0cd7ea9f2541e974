// One timer bounds every opening a tunnel's workers await: each expiry comes
// once, no earlier than its own bound, and a settled opening never expires.
#include "app/client/impl/proxy/open_deadlines.h"
#include "support/threads_test_util.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zarvo {
namespace {

using Clock = std::chrono::steady_clock;

// Long enough that a watch made right after another has a later deadline,
// short enough for a quick test.
const std::chrono::milliseconds bound(40);

class OpenDeadlinesTest : public ::testing::Test
{
protected:
    OpenDeadlinesTest() : deadlines_(std::make_shared<OpenDeadlines>(io_, bound)) {}
    ~OpenDeadlinesTest() override
    {
        work_.reset();
        deadlines_.reset();
        thread_.join();
    }

    // Watches an opening whose expiry records when it came, under its number.
    OpenDeadlines::Watch watchOpening(int number)
    {
        return deadlines_->watch([this, number] {
            std::lock_guard<std::mutex> lock(mutex_);
            expired_.push_back({number, Clock::now()});
        });
    }

    struct Expiry
    {
        int number;
        Clock::time_point at;
    };

    std::vector<Expiry> expired()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return expired_;
    }

    void forgetExpiries()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        expired_.clear();
    }

    bool expiredCount(size_t count)
    {
        return test::waitUntil([this, count] { return expired().size() >= count; });
    }

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
        boost::asio::make_work_guard(io_);
    std::shared_ptr<OpenDeadlines> deadlines_;
    std::mutex mutex_;
    std::vector<Expiry> expired_;
    std::thread thread_{[this] { io_.run(); }};
};

TEST_F(OpenDeadlinesTest, EachOpeningExpiresOnceAfterItsOwnBound)
{
    const Clock::time_point firstBegan = Clock::now();
    watchOpening(1);
    std::this_thread::sleep_for(bound / 4);
    const Clock::time_point secondBegan = Clock::now();
    watchOpening(2);
    ASSERT_TRUE(expiredCount(2));
    const std::vector<Expiry> expiries = expired();
    ASSERT_EQ(expiries.size(), 2u) << "an opening expired twice";
    EXPECT_EQ(expiries[0].number, 1);
    EXPECT_GE(expiries[0].at - firstBegan, bound);
    EXPECT_EQ(expiries[1].number, 2);
    EXPECT_GE(expiries[1].at - secondBegan, bound) << "the later opening expired with the earlier one";
}

TEST_F(OpenDeadlinesTest, ASettledOpeningNeverExpires)
{
    struct Row
    {
        const char* name;
        bool settleFirst;
        bool settleSecond;
    };
    const Row rows[] = {
        {"the oldest, whose deadline the timer waits for", true, false},
        {"a later one", false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        forgetExpiries();
        const OpenDeadlines::Watch first = watchOpening(1);
        const OpenDeadlines::Watch second = watchOpening(2);
        watchOpening(3);
        if (row.settleFirst)
            deadlines_->settle(first);
        if (row.settleSecond)
            deadlines_->settle(second);
        // Deadlines come in the order of the watches: once the last has
        // expired, a settled one would have expired already.
        ASSERT_TRUE(test::waitUntil([this] {
            const std::vector<Expiry> expiries = expired();
            return !expiries.empty() && expiries.back().number == 3;
        }));
        const std::vector<Expiry> expiries = expired();
        ASSERT_EQ(expiries.size(), 2u);
        EXPECT_EQ(expiries[0].number, row.settleFirst ? 2 : 1);
    }
}

TEST_F(OpenDeadlinesTest, AnOpeningAfterTheTimerWentIdleStillExpires)
{
    watchOpening(1);
    ASSERT_TRUE(expiredCount(1));
    const OpenDeadlines::Watch settled = watchOpening(2);
    deadlines_->settle(settled);
    deadlines_->settle(settled);
    watchOpening(3);
    ASSERT_TRUE(expiredCount(2));
    EXPECT_EQ(expired().back().number, 3);
}

} // namespace
} // namespace zarvo
