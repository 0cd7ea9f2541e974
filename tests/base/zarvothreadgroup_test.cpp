/*
 * Exercises a thread group against real running threads: who belongs to it, who owns them, and how
 * joining, interrupting, destroying and printing behave. Most bodies wait on a Latch, so a test
 * can look at the group while its threads are certain to be alive and then open the latch to let
 * them end. Adding a thread hands its object to the group, which deletes it in join_all or on
 * destruction; removing it hands the object back to the test. The registry, read as JSON, shows
 * from outside whether a thread's entry exists. Threads register themselves at their own pace, so
 * the tests poll for entries before relying on them.
 */
#include "base/zarvothreadgroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/zarvothreadbasic.h"
#include "base/zarvothreadcache.h"
#include "support/threads_test_util.h"

namespace zarvo {
namespace {

using test::boundedWait;
using test::findByName;
using test::Latch;
using test::lines;
using test::waitUntil;

class ZarvoThreadGroupTest : public ::testing::Test
{
protected:
    // Runs once, before the first test of the suite. The function returns void because ASSERT_EQ
    // leaves it with a plain return on failure.
    static void SetUpTestSuite() { ASSERT_EQ(ZarvoThreadCache_RegisterMainThread("QuennicMAIN"), 0); }

    // A member that runs until the latch opens.
    static ZarvoBasicThread* waitingThread(const char* name, Latch& finish)
    {
        // The body holds the latch by reference, so the latch has to outlive the thread. The
        // caller owns the returned object until it passes it to a group.
        return new ZarvoBasicThread(name, [&finish](const std::string&) { finish.wait(); });
    }
};

// True while the registry lists an entry of this name. The tests use it both to wait for a thread
// to appear and to check that it has gone.
bool registered(const std::string& name) { return !findByName(ZarvoThreadCache_DumpCacheAsJson(), name).isNull(); }

TEST_F(ZarvoThreadGroupTest, JoinAllJoinsAndDeletesEveryMember)
{
    ZarvoThreadGroup group("workers");
    group.join_all(); // empty: returns at once
    EXPECT_EQ(group.size(), 0u);

    Latch finish;
    group.add_thread(waitingThread("worker_0", finish));
    group.add_thread(waitingThread("worker_1", finish));
    // A null thread is ignored, so the size below is 2 and not 3.
    group.add_thread(nullptr);
    EXPECT_EQ(group.size(), 2u);
    EXPECT_EQ(group.count_running_threads(), 2u);
    EXPECT_FALSE(group.is_inside_blocking_operation());
    // Wait for both entries first. Otherwise the checks at the end, that the entries are gone,
    // would also pass for threads that had not registered yet.
    ASSERT_TRUE(waitUntil([] { return registered("worker_0") && registered("worker_1"); }));

    // join_all blocks until the members end, so it runs on another thread. With the latch still
    // closed it cannot finish before the flag has been seen.
    std::future<void> joining = std::async(std::launch::async, [&group] { group.join_all(); });
    EXPECT_TRUE(waitUntil([&group] { return group.is_inside_blocking_operation(); }));
    finish.open();
    ASSERT_EQ(joining.wait_for(boundedWait), std::future_status::ready);

    EXPECT_EQ(group.size(), 0u);
    EXPECT_FALSE(group.is_inside_blocking_operation());
    // Deleting the joined thread objects removes their registry entries.
    EXPECT_FALSE(registered("worker_0"));
    EXPECT_FALSE(registered("worker_1"));
}

TEST_F(ZarvoThreadGroupTest, MembershipAndRemoval)
{
    Latch finish;
    // Raw pointers, because the group owns these two from add_thread until remove_thread. The
    // outsider is never added and stays with its unique_ptr.
    ZarvoBasicThread* kept = waitingThread("kept", finish);
    ZarvoBasicThread* byName = waitingThread("byName", finish);
    std::unique_ptr<ZarvoBasicThread> outsider(waitingThread("outsider", finish));
    // Declared outside the block so that the removed threads outlive the group.
    std::unique_ptr<ZarvoBasicThread> removedByName;
    std::unique_ptr<ZarvoBasicThread> removedByPointer;
    {
        ZarvoThreadGroup group("members");
        group.add_thread(kept);
        group.add_thread(byName);
        EXPECT_TRUE(group.is_thread_in(kept));
        EXPECT_TRUE(group.is_thread_in("byName"));
        EXPECT_TRUE(group.is_thread_in(kept->thread_object()));
        EXPECT_FALSE(group.is_thread_in(outsider.get()));
        EXPECT_FALSE(group.is_thread_in("outsider"));
        EXPECT_FALSE(group.is_thread_in(outsider->thread_object()));
        // The cast picks the overload that takes a name; a bare nullptr would fit more than one
        // pointer overload. A null name matches no member.
        EXPECT_FALSE(group.is_thread_in(static_cast<const char*>(nullptr)));

        // Removing a name the group does not hold changes nothing: both members are still counted.
        group.remove_thread("noSuchThread");
        EXPECT_EQ(group.size(), 2u);
        group.remove_thread("byName");
        EXPECT_FALSE(group.is_thread_in(byName));
        // The pointer is still valid after the removal, and from here on the test has to delete
        // the object.
        removedByName.reset(byName);
        // The outsider is not a member, so only the removal of byName counts: 2 - 1 = 1.
        group.remove_thread(outsider.get());
        EXPECT_EQ(group.size(), 1u);
        group.remove_thread(kept);
        EXPECT_EQ(group.size(), 0u);
        removedByPointer.reset(kept);
    } // the group deletes nothing that was removed from it
    EXPECT_EQ(removedByPointer->name(), "kept");
    // Both threads still wait on the closed latch and nobody has joined them, so they are
    // joinable.
    EXPECT_TRUE(removedByPointer->joinable());
    EXPECT_TRUE(removedByName->joinable());
    // The latch must open before the joins, which would otherwise wait forever.
    finish.open();
    removedByPointer->join();
    removedByName->join();
    outsider->join();
}

TEST_F(ZarvoThreadGroupTest, InterruptAllEndsWaitsAtInterruptionPoints)
{
    // Boost's sleep is an interruption point. A request made before the thread gets there stays
    // pending and ends the sleep as it begins, so the test need not wait for the threads to start.
    auto body = [](const std::string&) { boost::this_thread::sleep(boost::posix_time::seconds(30)); };
    ZarvoThreadGroup group("interrupted");
    group.add_thread(new ZarvoBasicThread("sleeper_0", body));
    group.add_thread(new ZarvoBasicThread("sleeper_1", body));
    group.interrupt_all();
    std::future<void> joining = std::async(std::launch::async, [&group] { group.join_all(); });
    ASSERT_EQ(joining.wait_for(boundedWait), std::future_status::ready);
    EXPECT_EQ(group.size(), 0u);
}

TEST_F(ZarvoThreadGroupTest, DestroyingTheGroupDeletesItsMembers)
{
    Latch finish;
    {
        ZarvoThreadGroup group("destroyed");
        group.add_thread(waitingThread("destroyedMember", finish));
        // The thread must have its entry before the group goes, since the state read below comes
        // from that entry.
        ASSERT_TRUE(waitUntil([] { return registered("destroyedMember"); }));
    } // deleting the object of the running thread detaches it
    // The entry outlives the thread object because the thread itself is still held by the latch.
    // It disappears only after the latch opens and the thread ends.
    EXPECT_EQ(findByName(ZarvoThreadCache_DumpCacheAsJson(), "destroyedMember")["state"].asString(), "CRASHING");
    finish.open();
    EXPECT_TRUE(waitUntil([] { return !registered("destroyedMember"); }));
}

TEST_F(ZarvoThreadGroupTest, PrintGroupShowsOnlyTheGroupsThreads)
{
    Latch finish;
    ZarvoThreadGroup first("first");
    ZarvoThreadGroup second("second");
    first.add_thread(waitingThread("firstA", finish));
    first.add_thread(waitingThread("firstB", finish));
    second.add_thread(waitingThread("secondA", finish));
    ASSERT_TRUE(waitUntil([] { return registered("firstA") && registered("firstB") && registered("secondA"); }));

    std::ostringstream table;
    table << first;
    std::vector<std::string> printed = lines(table.str());
    // Four lines: the summary, one more line above the rows, and one row for each of the two
    // members. The rows therefore start at index 2.
    ASSERT_EQ(printed.size(), 4u) << table.str();
    // The summary counts the group as well, not the whole registry: secondA is running too, yet
    // THREADS is 2.
    EXPECT_EQ(printed[0], "THREADS:2  CREATED:0  RUNNING:2  DETACHED:0  STOPPED:0  CRASHING:0  NATIVE:0  DANGLING:0  "
                          "WASTE:0");
    for (size_t row = 2; row < printed.size(); ++row)
        EXPECT_EQ(printed[row].compare(0, 5, "first"), 0) << printed[row];

    finish.open();
    first.join_all();
    second.join_all();
}

// A member that joins its own group makes a join fail inside join_all; the
// failure prints the registry while the group's lock is held. Printing the
// group at the same moment must not block against it.
TEST_F(ZarvoThreadGroupTest, PrintGroupDuringAFailingJoinDoesNotDeadlock)
{
    Latch finish;
    std::unique_ptr<ZarvoThreadGroup> group(new ZarvoThreadGroup("selfJoining"));
    std::promise<void> joinAllDone;
    Latch joinStart;
    group->add_thread(new ZarvoBasicThread("selfJoiner", [&](const std::string&) {
        // Holds the self-joiner back until the second member has been added and the printer has
        // been launched.
        joinStart.wait();
        group->join_all();
        joinAllDone.set_value();
    }));
    // Keeps join_all waiting until the latch opens, so that the printer has a join in progress to
    // run against.
    group->add_thread(waitingThread("slowMember", finish));

    std::atomic<bool> stopPrinting{false};
    std::atomic<int> prints{0};
    std::future<void> printer = std::async(std::launch::async, [&] {
        while (!stopPrinting) {
            std::ostringstream table;
            ZarvoThreadCache_PrintGroup(table, group.get());
            ++prints;
        }
    });

    joinStart.open();
    ASSERT_TRUE(waitUntil([&] { return group->is_inside_blocking_operation(); }));
    const int printsBefore = prints.load();
    // More than ten further prints must complete while the join is under way. A printer stuck on
    // the group's lock would stop counting and fail this wait.
    const bool printing = waitUntil([&] { return prints.load() > printsBefore + 10; });
    finish.open(); // the slow member ends while the printer runs

    std::future<void> done = joinAllDone.get_future();
    // The short circuit skips the wait for join_all if printing has already stalled; the printer
    // is likewise awaited only when join_all has finished.
    const bool finished = printing && done.wait_for(boundedWait) == std::future_status::ready;
    stopPrinting = true;
    const bool printerFinished = finished && printer.wait_for(boundedWait) == std::future_status::ready;
    if (!printerFinished) {
        ADD_FAILURE() << "join_all and the group printer blocked each other";
        // A normal return would hang, because the destructor of a future from std::async waits for
        // its task. _Exit ends the process without running destructors.
        std::_Exit(1); // the blocked threads cannot be cleaned up
    }
    EXPECT_EQ(group->size(), 0u);
}

} // namespace
} // namespace zarvo
