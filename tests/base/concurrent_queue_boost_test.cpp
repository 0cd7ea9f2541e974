/*
 * Exercises the blocking queue with one and with several threads: order, waking, stopping,
 * timeouts, and the counters each queue keeps. Tests that need a blocked consumer start it in a
 * second thread and watch the queue's suspension counter to learn that it waits. The counters are
 * also read through process-wide functions that list live queues as a table or as JSON and look
 * one up by name, so the tests allow for queues that others registered. The helpers in the middle
 * rebuild the expected table text column by column. The last test ends the registry for good and
 * therefore runs in a child process.
 */
#include "base/concurrent_queue_boost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <iomanip>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "support/threads_test_util.h"

namespace zarvo {
namespace {

using test::boundedWait;
using test::lines;
using test::waitUntil;

// Starts a blocking pop in its own thread; the return value is always true and the pop's own
// answer arrives through result. The thread holds queue and out by reference, so both must outlive
// it, and out may be read only once result is ready. Callers declare result last: its destructor
// waits for the thread before the other two go away.
template <typename T> bool popInOtherThread(concurrent_queue_boost<T>& queue, std::future<bool>& result, T& out)
{
    result = std::async(std::launch::async, [&queue, &out] { return queue.pop(out); });
    return true;
}

// Every item carries its producer in its value, p * perProducer + i, so 45000 is item 5000 of
// producer 2. That lets the checks below find lost, doubled and reordered items without any
// bookkeeping in the threads.
TEST(ConcurrentQueueTest, FourProducersFourConsumersPopEveryItemExactlyOnce)
{
    const int producers = 4;
    const int consumers = 4;
    const int perProducer = 20000;
    concurrent_queue_boost<std::shared_ptr<int>> queue("fourByFour");

    // The outer vector has its full size before the threads start and each consumer appends to its
    // own inner vector, so no lock is needed.
    std::vector<std::vector<int>> popped(consumers);
    std::vector<std::thread> consumerThreads;
    for (int c = 0; c < consumers; ++c) {
        consumerThreads.emplace_back([&queue, &popped, c] {
            std::shared_ptr<int> item;
            // pop gives false only when the queue is stopped and empty, which ends the consumer.
            while (queue.pop(item))
                popped[c].push_back(*item);
        });
    }
    std::vector<std::thread> producerThreads;
    for (int p = 0; p < producers; ++p) {
        producerThreads.emplace_back([&queue, p] {
            for (int i = 0; i < perProducer; ++i)
                queue.push(std::make_shared<int>(p * perProducer + i));
        });
    }
    // The producers are joined before the stop. With an earlier stop, consumers could find the
    // queue empty and leave while items are still to come, and those items would stay behind.
    for (std::thread& t : producerThreads)
        t.join();
    queue.stop();
    for (std::thread& t : consumerThreads)
        t.join();

    std::vector<int> all;
    for (const std::vector<int>& items : popped) {
        // Each consumer sees the items of one producer in their push order.
        std::vector<int> lastOfProducer(producers, -1);
        // The division gives the producer: 40003 / 20000 is 2. The start value -1 lies below every
        // item, so a producer's first item passes.
        for (int value : items) {
            EXPECT_LT(lastOfProducer[value / perProducer], value);
            lastOfProducer[value / perProducer] = value;
        }
        all.insert(all.end(), items.begin(), items.end());
    }
    // With the size right and the sorted values equal to their indexes, none of the 80000 items is
    // missing and none came twice.
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(producers * perProducer));
    for (int i = 0; i < producers * perProducer; ++i)
        ASSERT_EQ(all[i], i);
    EXPECT_EQ(queue.perfdata().notify_one(), static_cast<uint32_t>(producers * perProducer));
    EXPECT_TRUE(queue.empty());
}

// All pushes come before the first pop, so one thread is enough and no pop has to wait.
TEST(ConcurrentQueueTest, ItemsOfOneProducerKeepTheirOrder)
{
    concurrent_queue_boost<int> queue("fifo");
    for (int i = 0; i < 100; ++i)
        queue.push(i);
    int item = -1;
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(queue.pop(item));
        EXPECT_EQ(item, i);
    }
}

TEST(ConcurrentQueueTest, StopWakesABlockedPop)
{
    concurrent_queue_boost<int> queue("stopWakes");
    int out = 42;
    std::future<bool> result;
    popInOtherThread(queue, result, out);
    // Without this wait the stop could come before the pop, and the test would only show that a
    // stopped queue does not block.
    ASSERT_TRUE(waitUntil([&] { return queue.perfdata().suspensions() == 1; }));

    queue.stop();
    ASSERT_EQ(result.wait_for(boundedWait), std::future_status::ready);
    EXPECT_FALSE(result.get());
    EXPECT_EQ(out, 42); // left as it was
    EXPECT_TRUE(queue.stopped());
}

// Stopping refuses waiting, not items: what is queued still comes out in order, and only then do
// the pops fail.
TEST(ConcurrentQueueTest, AfterStopPopsDrainWithoutWaiting)
{
    concurrent_queue_boost<int> queue("drain");
    queue.push(1);
    queue.push(2);
    queue.push(3);
    queue.stop();

    int item = 0;
    for (int expected = 1; expected <= 3; ++expected) {
        ASSERT_TRUE(queue.pop(item));
        EXPECT_EQ(item, expected);
    }
    EXPECT_FALSE(queue.pop(item));
    // The long timeout shows that a stopped, empty queue answers at once instead of sitting it
    // out.
    EXPECT_FALSE(queue.try_pop(item, 60000));
    EXPECT_FALSE(queue.pop_move());

    queue.push(4); // a stopped queue still takes items
    ASSERT_TRUE(queue.try_pop(item, 60000));
    EXPECT_EQ(item, 4);
    queue.stop(); // stopping twice is harmless
    EXPECT_TRUE(queue.stopped());
    // None of the pops above waited, neither before nor after the queue ran empty.
    EXPECT_EQ(queue.perfdata().suspensions(), 0u);
}

TEST(ConcurrentQueueTest, TryPopWithAndWithoutTimeout)
{
    concurrent_queue_boost<int> queue("tryPop");
    int item = 7;
    EXPECT_FALSE(queue.try_pop(item, 0));
    // Both a zero timeout and one that runs out give false and leave item at 7.
    EXPECT_FALSE(queue.try_pop(item, 50));
    EXPECT_EQ(item, 7);

    queue.push(8);
    EXPECT_TRUE(queue.try_pop(item, 0));
    EXPECT_EQ(item, 8);

    // The push may come before or after the waiter starts; it gets 9 either way. The main thread
    // reads item again only after the future is ready, since the waiter writes to it.
    std::future<bool> waiter = std::async(std::launch::async, [&queue, &item] { return queue.try_pop(item, 60000); });
    queue.push(9);
    ASSERT_EQ(waiter.wait_for(boundedWait), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(item, 9);
    EXPECT_EQ(queue.perfdata().suspensions(), 0u);
}

// A waiting try_pop that finds the queue stopped gives nothing even when an
// item came with the stop; the item stays for a later pop.
TEST(ConcurrentQueueTest, TryPopWokenByStopLeavesTheItem)
{
    // The outcome depends on how the threads interleave, so the race is run 20 times and both
    // results are accepted.
    for (int round = 0; round < 20; ++round) {
        concurrent_queue_boost<int> queue("tryPopStop");
        int item = -1;
        std::promise<void> started;
        std::future<bool> waiter = std::async(std::launch::async, [&] {
            // This only tells that the thread runs, not that it already waits in try_pop.
            started.set_value();
            return queue.try_pop(item, 60000);
        });
        started.get_future().wait();
        queue.stop();
        queue.push(round);
        ASSERT_EQ(waiter.wait_for(boundedWait), std::future_status::ready);
        if (waiter.get()) {
            // The consumer only arrived after the push: a stopped queue drains.
            EXPECT_EQ(item, round);
            continue;
        }
        // The waiter was woken by the stop or came between stop and push. Either way item keeps
        // -1, which no round uses, and the pushed value is still queued for the next pop.
        EXPECT_EQ(item, -1);
        EXPECT_EQ(queue.size(), 1u);
        ASSERT_TRUE(queue.pop(item));
        EXPECT_EQ(item, round);
    }
}

// cleanup_pop takes what is there and gives false on an empty queue, before and after a stop
// alike. Plain pop would block here on the first call.
TEST(ConcurrentQueueTest, CleanupPopIgnoresStopAndNeverWaits)
{
    concurrent_queue_boost<int> queue("cleanup");
    int item = 0;
    EXPECT_FALSE(queue.cleanup_pop(item));
    queue.push(5);
    queue.push(6);
    EXPECT_TRUE(queue.cleanup_pop(item));
    EXPECT_EQ(item, 5);
    queue.stop();
    EXPECT_TRUE(queue.cleanup_pop(item));
    EXPECT_EQ(item, 6);
    EXPECT_FALSE(queue.cleanup_pop(item));
}

TEST(ConcurrentQueueTest, CountingRules)
{
    concurrent_queue_boost<int> queue("counting");
    int out = 0;

    // One suspension for a blocking pop that waits, none for one that finds an item.
    std::future<bool> result;
    // The pop starts on an empty queue and must be seen waiting before the push, or it would find
    // the item and count nothing.
    popInOtherThread(queue, result, out);
    ASSERT_TRUE(waitUntil([&] { return queue.perfdata().suspensions() == 1; }));
    queue.push(1);
    ASSERT_EQ(result.wait_for(boundedWait), std::future_status::ready);
    EXPECT_TRUE(result.get());
    queue.push(2);
    EXPECT_TRUE(queue.pop(out));
    EXPECT_EQ(queue.perfdata().suspensions(), 1u);

    // try_pop never counts a suspension, also when it waits.
    EXPECT_FALSE(queue.try_pop(out, 10));
    EXPECT_EQ(queue.perfdata().suspensions(), 1u);

    // Every push counts one notify_one, waiter or not.
    queue.push(3);
    // Three pushes so far, 1, 2 and 3, of which the first two were popped.
    EXPECT_EQ(queue.perfdata().notify_one(), 3u);
    EXPECT_EQ(queue.perfdata().size(), 1u);

    // The reset clears the two counters but not the size, which describes the present content
    // rather than past events.
    ConcurrentQueueResetSuspendendCounts();
    EXPECT_EQ(queue.perfdata().suspensions(), 0u);
    EXPECT_EQ(queue.perfdata().notify_one(), 0u);
    EXPECT_EQ(queue.perfdata().size(), 1u);
}

// Takes text for all columns so that the header and the rows share one layout. With width 10 a
// line has 10 + 1 + 14 + 1 + 14 + 1 + 6 = 47 characters; setw pads but never cuts, so a longer
// value would shift the rest.
std::string statsLine(const std::string& name, size_t width, const std::string& suspensions,
                      const std::string& notifyOne, const std::string& size)
{
    std::ostringstream row;
    row << std::left << std::setw(static_cast<int>(width)) << name << ' ' << std::right << std::setw(14) << suspensions
        << ' ' << std::setw(14) << notifyOne << ' ' << std::setw(6) << size;
    return row.str();
}

std::string statsRow(const std::string& name, size_t width, unsigned suspensions, unsigned notifyOne, unsigned size)
{
    return statsLine(name, width, std::to_string(suspensions), std::to_string(notifyOne), std::to_string(size));
}

std::string statsHeader(size_t width) { return statsLine("Queue", width, "#suspensions", "#notify_one", "size"); }

bool contains(const std::vector<std::string>& all, const std::string& line)
{
    return std::find(all.begin(), all.end(), line) != all.end();
}

// The width of the first column: the longest name among all registered queues, but at least 10. It
// is asked anew whenever a queue is added or renamed, since other live queues count too.
size_t longestRegisteredName()
{
    size_t longest = 10;
    for (const Json::Value& queue : ConcurrentQueuePrintCacheDumpAsJson())
        longest = std::max(longest, queue["name"].asString().size());
    return longest;
}

TEST(ConcurrentQueueTest, PrintStatsListsEveryQueueInColumns)
{
    concurrent_queue_boost<int> shortName("short");
    shortName.push(1);
    shortName.push(2);
    shortName.push(3);
    shortName.clear(); // the printed size keeps its value until the next push or take
    EXPECT_TRUE(shortName.empty());

    // The width is taken with the same queues alive as when the table is printed; a queue added in
    // between could widen it.
    size_t width = longestRegisteredName();
    std::ostringstream table;
    ConcurrentQueuePrintStats(table);
    std::vector<std::string> printed = lines(table.str());
    ASSERT_GE(printed.size(), 3u);
    // Two lines are not queues: this title and the column header.
    EXPECT_EQ(printed[0], "CONCURRENT QUEUES: " + std::to_string(printed.size() - 2));
    EXPECT_EQ(printed[1], statsHeader(width));
    EXPECT_TRUE(contains(printed, statsRow("short", width, 0, 3, 3))) << table.str();

    // A longer name widens the first column of every row.
    concurrent_queue_boost<int> longName("aQueueWithAVeryLongNameIndeed");
    longName.addToName("_plus");
    width = longestRegisteredName();
    // This queue's 34 characters must be the longest name, or the check would not show that its
    // renaming widened the table.
    ASSERT_EQ(width, std::string("aQueueWithAVeryLongNameIndeed_plus").size());
    std::ostringstream wider;
    wider << ZarvoConcurrentQueueCachePrint();
    printed = lines(wider.str());
    EXPECT_EQ(printed[1], statsHeader(width));
    EXPECT_TRUE(contains(printed, statsRow("short", width, 0, 3, 3))) << wider.str();
    EXPECT_TRUE(contains(printed, statsRow("aQueueWithAVeryLongNameIndeed_plus", width, 0, 0, 0))) << wider.str();
}

TEST(ConcurrentQueueTest, JsonDumpAndLookupFollowTheLiveQueues)
{
    std::unique_ptr<concurrent_queue_boost<int>> first(new concurrent_queue_boost<int>("twin"));
    std::unique_ptr<concurrent_queue_boost<int>> second(new concurrent_queue_boost<int>("twin"));
    first->push(1);
    second->push(1);
    second->push(2);

    // Of two queues with one name the lookup gives the one at the lower address. Which allocation
    // that is isn't fixed, so the test computes it.
    const concurrent_queue_perfdata* lower = std::min(&first->perfdata(), &second->perfdata());
    EXPECT_EQ(ConcurrentQueueLookupPerfData("twin"), lower);
    EXPECT_EQ(ConcurrentQueueLookupPerfData("noSuchQueue"), nullptr);

    Json::Value dump = ConcurrentQueuePrintCacheDumpAsJson();
    ASSERT_TRUE(dump.isArray());
    int twins = 0;
    for (const Json::Value& queue : dump) {
        if (queue["name"].asString() != "twin")
            continue;
        ++twins;
        EXPECT_EQ(queue["type"].asString(), "boost");
        EXPECT_EQ(queue["suspensions"].asUInt(), 0u);
        // The dump's order of the twins is left open, so either size is accepted. Nothing was
        // popped, hence the pushes counted equal the size.
        EXPECT_TRUE(queue["size"].asUInt() == 1u || queue["size"].asUInt() == 2u);
        EXPECT_EQ(queue["notify_one"].asUInt(), queue["size"].asUInt());
    }
    EXPECT_EQ(twins, 2);

    // Destroying a queue takes it off the list, and lower must not be used from here on.
    second.reset();
    first.reset();
    EXPECT_EQ(ConcurrentQueueLookupPerfData("twin"), nullptr);
    EXPECT_TRUE(test::findByName(ConcurrentQueuePrintCacheDumpAsJson(), "twin").isNull());
}

TEST(ConcurrentQueueTest, FactoryMakesANamedQueueBehindTheInterface)
{
    boost::shared_ptr<concurrent_queue_interface<std::string>> queue =
        concurrent_queue_factory<std::string>::create("fromFactory");
    ASSERT_NE(ConcurrentQueueLookupPerfData("fromFactory"), nullptr);
    queue->push("a");
    EXPECT_EQ(queue->size(), 1u);
    EXPECT_FALSE(queue->no_guarded_empty());
    boost::optional<std::string> item = queue->pop_move();
    ASSERT_TRUE(item);
    EXPECT_EQ(*item, "a");
    // This pointer is the last owner, so the queue is destroyed and leaves the registry.
    queue.reset();
    EXPECT_EQ(ConcurrentQueueLookupPerfData("fromFactory"), nullptr);
}

// Once the guard's destructor has run, a new queue still works but is neither found by name nor
// dumped, and the dump is a null value rather than an empty array. That state would last for the
// rest of the process, so it is made in a child, which reports through its exit code.
TEST(ConcurrentQueueDeathTest, AfterTheExitGuardQueuesStayUnregistered)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            { InitZarvoConcurrentQueueStats guard; }
            concurrent_queue_boost<int> late("late");
            late.push(1);
            int item = 0;
            const bool works = late.pop(item) && item == 1;
            const bool unlisted = ConcurrentQueueLookupPerfData("late") == nullptr &&
                                  ConcurrentQueuePrintCacheDumpAsJson().isNull();
            std::_Exit(works && unlisted ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace zarvo
