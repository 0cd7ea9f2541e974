// AsyncQueue on an io context that is not running while the calls are made:
// a handler that ran inside push, asyncPop or close would be seen at once.
#include "util/async_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zarvo {
namespace {

// One handler call as a plain value, so that a whole run compares with an expected list in a
// single EXPECT_EQ.
struct Delivery
{
    std::string waiter;
    int code;
    // True when the error's category is the very object that
    // ZarvoErrorCategoryContainer::category() returns, compared by address. The tests expect it
    // for code 0 as well as for code 2.
    bool zarvoCategory;
    std::string item;

    bool operator==(const Delivery& other) const
    {
        return waiter == other.waiter && code == other.code && zarvoCategory == other.zarvoCategory &&
               item == other.item;
    }
};

// GoogleTest finds this by argument-dependent lookup and prints deliveries as w1:0:a instead of
// raw bytes.
std::ostream& operator<<(std::ostream& out, const Delivery& d)
{
    return out << d.waiter << ":" << d.code << (d.zarvoCategory ? "" : "(other category)") << ":" << d.item;
}

class AsyncQueueTest : public ::testing::Test
{
protected:
    // The handler keeps its own copy of the name but points to the fixture, so it may only run
    // while the fixture lives.
    AsyncQueue<std::string>::Handler waiter(const std::string& name)
    {
        return [this, name](const boost::system::error_code& error, const std::string& item) {
            deliveries_.push_back(
                {name, error.value(), &error.category() == &ZarvoErrorCategoryContainer::category(), item});
        };
    }
    // Runs what was posted; nothing may have run before.
    std::vector<Delivery> runPosted()
    {
        EXPECT_TRUE(deliveries_.empty()) << "a handler ran inside a queue operation";
        // run() leaves the context stopped once it is out of work. Without the restart a second
        // runPosted() in the same test would return at once and run nothing.
        io_.restart();
        io_.run();
        std::vector<Delivery> ran;
        // The swap empties deliveries_, so the check at the top of the next call sees only what
        // ran since.
        ran.swap(deliveries_);
        return ran;
    }

    // Declared before queue_, which is built on it, and so destroyed after it.
    boost::asio::io_context io_;
    AsyncQueue<std::string> queue_{io_};
    std::vector<Delivery> deliveries_;
};

TEST_F(AsyncQueueTest, ItemsQueuedBeforeWaitersGoOldestFirst)
{
    queue_.push("a");
    queue_.push("b");
    queue_.push("c");
    queue_.asyncPop(waiter("w1"));
    queue_.asyncPop(waiter("w2"));
    EXPECT_EQ((std::vector<Delivery>{{"w1", 0, true, "a"}, {"w2", 0, true, "b"}}), runPosted());
    // Two waiters took two of three items. The third stayed queued and reaches w3 without another
    // push.
    queue_.asyncPop(waiter("w3"));
    EXPECT_EQ((std::vector<Delivery>{{"w3", 0, true, "c"}}), runPosted());
}

TEST_F(AsyncQueueTest, WaitersArmedBeforeItemsGetThemOldestFirst)
{
    queue_.asyncPop(waiter("w1"));
    queue_.asyncPop(waiter("w2"));
    queue_.asyncPop(waiter("w3"));
    queue_.push("a");
    queue_.push("b");
    EXPECT_EQ((std::vector<Delivery>{{"w1", 0, true, "a"}, {"w2", 0, true, "b"}}), runPosted());
    // w3 is still armed after the first run, so this push alone completes it.
    queue_.push("c");
    EXPECT_EQ((std::vector<Delivery>{{"w3", 0, true, "c"}}), runPosted());
}

TEST_F(AsyncQueueTest, ExplicitTryPopWithoutAPairDoesNothing)
{
    queue_.push("a");
    // An item is there but no waiter, so there is nothing to post.
    queue_.tryPop();
    EXPECT_TRUE(runPosted().empty());
}

TEST_F(AsyncQueueTest, CloseStopsEveryWaiterAndDropsTheItems)
{
    queue_.asyncPop(waiter("w1"));
    queue_.asyncPop(waiter("w2"));
    queue_.close();
    // Waiters stopped by close get code 2 and an empty item, in the order they were armed.
    EXPECT_EQ((std::vector<Delivery>{{"w1", 2, true, ""}, {"w2", 2, true, ""}}), runPosted());

    queue_.push("late");
    // A waiter armed after close completes with code 2 instead of waiting, and does not get
    // "late".
    queue_.asyncPop(waiter("w3"));
    EXPECT_EQ((std::vector<Delivery>{{"w3", 2, true, ""}}), runPosted()) << "pushes after close vanish";
}

TEST_F(AsyncQueueTest, CloseDiscardsUnreadItems)
{
    queue_.push("a");
    queue_.push("b");
    queue_.close();
    queue_.close();
    EXPECT_TRUE(runPosted().empty()) << "a second close posts nothing";
    queue_.asyncPop(waiter("w"));
    EXPECT_EQ((std::vector<Delivery>{{"w", 2, true, ""}}), runPosted());
}

TEST_F(AsyncQueueTest, ClearDropsItemsButKeepsWaiters)
{
    queue_.push("a");
    queue_.clear();
    queue_.asyncPop(waiter("w"));
    // The waiter finds nothing left to take and stays armed, until the next push serves it.
    EXPECT_TRUE(runPosted().empty());
    queue_.push("b");
    EXPECT_EQ((std::vector<Delivery>{{"w", 0, true, "b"}}), runPosted());
}

TEST(AsyncQueueLifetime, DestructorDropsUnpostedWaitersUncalledAndKeepsPostedOnes)
{
    boost::asio::io_context io;
    auto token = std::make_shared<int>(0);
    std::vector<std::string> called;
    {
        AsyncQueue<std::string> queue(io);
        queue.push("posted");
        // Each handler holds a copy of the token, so use_count() tells how many handlers are still
        // alive.
        queue.asyncPop([&called, token](const boost::system::error_code&, const std::string& item) {
            called.push_back(item);
        });
        queue.asyncPop([&called, token](const boost::system::error_code&, const std::string&) {
            called.push_back("never posted");
        });
        // One count for the local and one for each of the two handlers, the posted one and the
        // waiting one.
        EXPECT_EQ(3, token.use_count());
    }
    // The posted handler now belongs to the io context and outlives the queue, so the count falls
    // from 3 to 2, not to 1.
    EXPECT_EQ(2, token.use_count()) << "the waiter never posted is destroyed with the queue";
    io.run();
    EXPECT_EQ(std::vector<std::string>{"posted"}, called);
    EXPECT_EQ(1, token.use_count());
}

TEST(AsyncQueueThreads, EveryItemPushedFromManyThreadsArrivesOnce)
{
    constexpr int kProducers = 4;
    constexpr int kItems = 500;
    boost::asio::io_context io;
    AsyncQueue<std::string> queue(io);
    std::multiset<std::string> received;
    // The handler names itself by reference to arm the next pop, so it must outlive the io thread,
    // which is joined before the end of the test. Only that thread touches received while it runs,
    // so no lock is needed.
    AsyncQueue<std::string>::Handler consume = [&](const boost::system::error_code& error, const std::string& item) {
        if (error)
            return;
        received.insert(item);
        if (received.size() < static_cast<size_t>(kProducers * kItems))
            queue.asyncPop(consume);
    };
    queue.asyncPop(consume);
    // Keeps run() from returning in moments when nothing is posted, such as before the first
    // producer pushes.
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    threads.emplace_back([&io] { io.run(); });
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&queue, p] {
            for (int i = 0; i < kItems; ++i)
                queue.push(std::to_string(p) + "-" + std::to_string(i));
        });
    // Starts at 1 because threads[0] runs the io context and cannot end before the work guard is
    // reset.
    for (size_t t = 1; t < threads.size(); ++t)
        threads[t].join();
    // The consumer re-arms until it has everything; the run ends once no work is left.
    boost::asio::post(io, [&work] { work.reset(); });
    threads[0].join();
    EXPECT_EQ(static_cast<size_t>(kProducers * kItems), received.size());
    // The strings pushed are all different, 2000 in total. With 2000 received, equal sizes mean
    // that none came twice and so none is missing.
    std::set<std::string> distinct(received.begin(), received.end());
    EXPECT_EQ(received.size(), distinct.size());
}

} // namespace
} // namespace zarvo
