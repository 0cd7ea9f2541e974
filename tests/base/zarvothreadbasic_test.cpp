/*
 * Exercises the life of a ZarvoBasicThread: not started, running, joined, interrupted, detached,
 * and started a second time. Most bodies block on a Latch that the test opens, so a timeout or a
 * refusal is seen while the thread is certainly still alive. Results come back through atomics,
 * read after a join or, for a detached thread, by polling. The last test covers the two helper
 * functions that work on a plain boost::thread.
 */
#include "base/zarvothreadbasic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

#include "support/threads_test_util.h"

namespace zarvo {
namespace {

using test::Latch;
using test::waitUntil;

class ZarvoBasicThreadTest : public ::testing::Test
{
protected:
    // Runs once before the first test of the suite: threads are recorded only when the main thread
    // has registered, and that lasts for the whole process.
    static void SetUpTestSuite() { ASSERT_EQ(ZarvoThreadCache_RegisterMainThread("QuennicMAIN"), 0); }
};

TEST_F(ZarvoBasicThreadTest, ThreadWithoutAStartIsInert)
{
    ZarvoBasicThread thread;
    EXPECT_FALSE(thread.joinable());
    EXPECT_FALSE(thread.interruption_requested());
    EXPECT_EQ(thread.get_id(), boost::thread::id());
    EXPECT_EQ(thread.tid(), -1);
    EXPECT_EQ(thread.name(), "");
    // Starts as true, so the check below proves that join() writes false even with nothing to
    // join.
    bool interrupted = true;
    thread.join(&interrupted);
    EXPECT_FALSE(interrupted);
    EXPECT_FALSE(thread.try_join_for(boost::posix_time::milliseconds(1)));
    thread.detach();
    thread.interrupt();
}

TEST_F(ZarvoBasicThreadTest, TryJoinTimesOutThenSucceeds)
{
    Latch finish;
    ZarvoBasicThread thread("timed", [&finish](const std::string&) { finish.wait(); });
    EXPECT_TRUE(thread.joinable());
    EXPECT_NE(thread.get_id(), boost::thread::id());
    // The body cannot end before finish is opened, so both timed joins have to run out, however
    // slow the machine is.
    EXPECT_FALSE(thread.try_join_for(boost::posix_time::milliseconds(10)));
    EXPECT_FALSE(thread.try_join_until(boost::posix_time::microsec_clock::universal_time() +
                                       boost::posix_time::milliseconds(10)));
    finish.open();
    EXPECT_TRUE(thread.try_join_until(boost::posix_time::microsec_clock::universal_time() + boost::posix_time::seconds(30)));
    EXPECT_FALSE(thread.joinable());
    thread.join(); // already joined: returns at once
}

TEST_F(ZarvoBasicThreadTest, InterruptEndsAWaitAtAnInterruptionPoint)
{
    std::atomic<bool> interrupted{false};
    ZarvoBasicThread thread("interruptible", [&](const std::string&) {
        try {
            boost::this_thread::sleep(boost::posix_time::seconds(30)); // an interruption point
        } catch (const boost::thread_interrupted&) {
            interrupted = true;
            // The exception leaves the body here, so the test also covers a thread that ends by
            // interruption: the join below must still return.
            throw;
        }
    });
    // The request flag is consumed when the sleep throws, so only the effect
    // on the thread is checked.
    thread.interrupt();
    // No need to wait until the thread sleeps: a request made earlier stays pending and takes
    // effect at the next interruption point.
    thread.join();
    EXPECT_TRUE(interrupted.load());
}

// An interrupted join reports through the flag, or rethrows without one.
TEST_F(ZarvoBasicThreadTest, InterruptedJoinSetsTheFlagOrThrows)
{
    for (bool withFlag : {true, false}) {
        Latch finish;
        ZarvoBasicThread target("joinTarget", [&finish](const std::string&) { finish.wait(); });
        std::atomic<int> outcome{0}; // 1 flag set, 2 thrown
        ZarvoBasicThread joiner("joiner", [&](const std::string&) {
            bool interrupted = false;
            try {
                target.join(withFlag ? &interrupted : nullptr);
                // 3 marks a join that returned without being interrupted, which neither round
                // accepts.
                outcome = interrupted ? 1 : 3;
            } catch (const boost::thread_interrupted&) {
                outcome = 2;
            }
        });
        joiner.interrupt();
        joiner.join();
        EXPECT_EQ(outcome.load(), withFlag ? 1 : 2);
        // An interrupted join gives up only the waiting. The target keeps running and stays
        // joinable, so it can be released and joined properly below.
        EXPECT_TRUE(target.joinable());
        finish.open();
        target.join();
    }
}

// Joining itself fails; the failure is logged and the call returns.
TEST_F(ZarvoBasicThreadTest, JoiningItselfReturns)
{
    struct SelfJoin
    {
        ZarvoBasicThread* self = nullptr;
        Latch* started = nullptr;
        std::atomic<bool> returned{false};
        void operator()(const std::string&)
        {
            // Held until start_thread() has returned in the test, so that self->join() meets a
            // fully started thread object.
            started->wait();
            self->join();
            returned = true;
        }
    };
    Latch started;
    ZarvoBasicThread thread;
    SelfJoin body;
    body.self = &thread;
    body.started = &started;
    // The body contains an atomic and cannot be copied; boost::ref passes it by reference, and the
    // test reads the result from this same object.
    ASSERT_TRUE(thread.start_thread("selfJoin", boost::ref(body)));
    started.open();
    thread.join();
    EXPECT_TRUE(body.returned.load());
}

TEST_F(ZarvoBasicThreadTest, SecondStartIsRefusedButRenames)
{
    struct Body
    {
        Latch finish;
        std::atomic<int> runs{0};
        void operator()(const std::string&)
        {
            ++runs;
            finish.wait();
        }
    };
    Body body;
    ZarvoBasicThread thread;
    ASSERT_TRUE(thread.start_thread("first", boost::ref(body)));
    EXPECT_EQ(thread.name(), "first");
    const boost::thread::id id = thread.get_id();
    // The refused call changes the name but neither replaces the thread nor runs the body again:
    // the id stays the same and runs ends at 1.
    EXPECT_FALSE(thread.start_thread("second", boost::ref(body)));
    EXPECT_EQ(thread.name(), "second");
    EXPECT_EQ(thread.get_id(), id);
    body.finish.open();
    thread.join();
    EXPECT_EQ(body.runs.load(), 1);
    // Even a joined thread object refuses a new start.
    EXPECT_FALSE(thread.start_thread("third", boost::ref(body)));
}

TEST_F(ZarvoBasicThreadTest, DetachedThreadRunsOnWithoutItsObject)
{
    Latch finish;
    std::atomic<bool> done{false};
    {
        ZarvoBasicThread thread("detached", [&](const std::string&) {
            finish.wait();
            done = true;
        });
        // Detaching gives up the thread, after which the object answers like one that was never
        // started.
        thread.detach();
        EXPECT_FALSE(thread.joinable());
        EXPECT_EQ(thread.get_id(), boost::thread::id());
    }
    finish.open();
    // Nothing is left to join, so the test polls. The wait also keeps finish and done, captured by
    // reference, alive until the thread has made its last use of them.
    EXPECT_TRUE(waitUntil([&] { return done.load(); }));
}

TEST_F(ZarvoBasicThreadTest, WaitForJoinableThreadToStop)
{
    EXPECT_FALSE(waitForJoinableThreadToStop(nullptr, 0));

    Latch finish;
    std::unique_ptr<boost::thread> thread(new boost::thread([&finish] { finish.wait(); }));
    EXPECT_FALSE(waitForJoinableThreadToStop(thread.get(), 10));
    finish.open();
    // The thread may not have left its latch yet, so a time of 0 must still wait for its end and
    // cannot mean a single look.
    EXPECT_TRUE(waitForJoinableThreadToStop(thread.get(), 0));
    EXPECT_FALSE(waitForJoinableThreadToStop(thread.get(), 10)); // already dead

    // The thread is detached below and may outlive this test, so it holds its own share of the
    // latch.
    std::shared_ptr<Latch> other = std::make_shared<Latch>();
    boost::thread* running = new boost::thread([other] { other->wait(); });
    destroyJoinableThread(running); // detaches
    destroyJoinableThread(nullptr);
    other->open();
}

} // namespace
} // namespace zarvo
