/*
 * Takes an application through initialise, run, stop, waitUntilStopped and destruction with real
 * worker threads, including cases where a step must be refused. The tests watch it through return
 * values, captured log lines and the statistics of its automata list. What workers do on their own
 * threads is polled with waitUntil, while the effects of a finished stop are checked directly. The
 * garbage-collection tests use the gap between initialise and run, when timers already fire but no
 * worker drains the queue.
 */
#include "base/concurrent_queue_perfdata.h"
#include "base/log.h"
#include "framework/timerchannel.h"
#include "support/framework_test_util.h"
#include "support/log_capture.h"
#include "support/threads_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace framework_test;
using zarvo::test::waitUntil;

namespace {

// Passes initialise and refuses to run, so that a failure appears in Application::run and not
// earlier.
class FailingChannel : public Channel
{
public:
    bool initialise(int& reason) override { return true; }
    bool run() override { return false; }
    void close() override {}
    void stop() override {}
    std::string getName() const override { return "failing"; }
};

class ApplicationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A long interval keeps garbage-collection ticks out of tests that don't ask for them. The
        // two tick tests lower it to 20 before they create their application.
        configure({"automataCleanUpInterval=10000"});
        // The tests match on log text, so these levels are switched on before an application
        // exists.
        zarvo::Log::enableEnum(zarvo::Log::AUTOMATLST, zarvo::LogMask::thrd, __FILE__, __LINE__);
        zarvo::Log::enableEnum(zarvo::Log::DEFAULT, zarvo::LogMask::info | zarvo::LogMask::debug | zarvo::LogMask::trace, __FILE__,
                               __LINE__);
    }

    zarvo::LogSetting logSetting{true};
    zarvo::LogCapture capture;
    // Starts at a value other than 0, so the check for 0 after a successful initialise proves that
    // it was written.
    int reason = -1;
};

TEST_F(ApplicationTest, NamesItsQueueAndWorkers)
{
    {
        TestApplication application("clientpeer-1", 8);
        ASSERT_TRUE(application.initialise(reason));
        EXPECT_EQ(0, reason);
        EXPECT_NE(nullptr, zarvo::ConcurrentQueueLookupPerfData("AutomataList clientpeer-1"));
        ASSERT_TRUE(application.run());
        // run may return before the workers have logged their start, so the eight lines are
        // polled.
        ASSERT_TRUE(waitUntil([&] { return capture.linesContaining("Thread started: clientpeer-1_").size() == 8; }));
        for (int i = 0; i < 8; ++i) {
            // The index appears twice in a thread name: worker 3 logs as
            // clientpeer-1_automatalistworker_3_worker_3.
            const std::string worker = "clientpeer-1_automatalistworker_" + std::to_string(i);
            EXPECT_TRUE(capture.contains("Thread started: " + worker + "_worker_" + std::to_string(i))) << worker;
        }
    }
    // The application was destroyed at the end of the block. Its workers must have ended by then,
    // so their lines are counted without polling.
    EXPECT_EQ(8u, capture.linesContaining("Thread stopped: clientpeer-1_").size());

    TestApplication unnamed("", 1);
    ASSERT_TRUE(unnamed.initialise(reason));
    // With an empty name the queue is registered without the separating space.
    EXPECT_NE(nullptr, zarvo::ConcurrentQueueLookupPerfData("AutomataList"));
    EXPECT_EQ("", unnamed.getAutomataList()->getName());
}

TEST_F(ApplicationTest, InitialiseTwiceFails)
{
    TestApplication application("twice");
    ASSERT_TRUE(application.initialise(reason));
    EXPECT_TRUE(capture.contains("Initialisation of application 'twice' complete"));
    EXPECT_FALSE(application.initialise(reason));
    EXPECT_TRUE(capture.contains("Application allready initialised"));
}

TEST_F(ApplicationTest, FailedRootLeavesNoTimerChannelAndNoRun)
{
    TestApplication application("noroot");
    application.failRoot = true;
    EXPECT_FALSE(application.initialise(reason));
    EXPECT_TRUE(capture.contains("Could not initialise root automata in noroot"));
    // The test sees the timer channel through a weak pointer; expired means that nothing owns one
    // after the failed initialise.
    EXPECT_TRUE(application.getTimerChannel().expired());
    EXPECT_FALSE(application.run());
    // Has to return although nothing was ever started; a hang here would be the failure.
    application.waitUntilStopped();
}

TEST_F(ApplicationTest, FailingChannelRunStartsNoWorker)
{
    TestApplication application("failrun");
    application.extraChannels.push_back(boost::shared_ptr<Channel>(new FailingChannel));
    ASSERT_TRUE(application.initialise(reason));
    // initialise accepted the channel, so the refusal surfaces here, and it must come before the
    // automata list starts its workers.
    EXPECT_FALSE(application.run());
    EXPECT_FALSE(application.getAutomataList()->isRunning());
    EXPECT_FALSE(capture.contains("Thread started: failrun"));
    application.waitUntilStopped();
}

TEST_F(ApplicationTest, StopThenDestructorAndLateAdditions)
{
    {
        TestApplication application("stopper");
        ASSERT_TRUE(application.initialise(reason));
        ASSERT_TRUE(application.run());
        application.stop(false);
        // Two is the default worker count, as none was passed. The lines are not polled, because
        // stop must have ended the workers before it returns.
        EXPECT_EQ(2u, capture.linesContaining("Thread stopped: stopper_").size());
        application.waitUntilStopped();
        EXPECT_TRUE(capture.contains("API: Stop stopper stopped=0"));
        // Stopping is final: the application can't be run again.
        EXPECT_FALSE(application.run());

        // Drops the first stop line, so the count below sees just the second call.
        capture.clear();
        application.addAutomata(boost::shared_ptr<Automata>(new RecordingAutomata(&application, AutomataId('c', 1, 0))));
        // An addition after stop is neither filed nor logged as inserted.
        EXPECT_FALSE(application.getAutomataList()->findAutomata(AutomataId('c', 1, 0)));
        EXPECT_FALSE(capture.contains("Insert automata:"));
        application.stop(false);
        EXPECT_EQ(1u, capture.linesContaining("API: Stop stopper stopped=1").size());
    }
    EXPECT_TRUE(capture.contains("~Application() stopper"));
    // The destructor stops once more by itself; stopped=1 shows that it found the application
    // already stopped.
    EXPECT_TRUE(capture.contains("API: Stop stopper internal stopped=1"));
}

TEST_F(ApplicationTest, WaitUntilStoppedReturnsWhenAnotherThreadStops)
{
    TestApplication application("waiter");
    ASSERT_TRUE(application.initialise(reason));
    ASSERT_TRUE(application.run());
    std::atomic<bool> returned{false};
    std::thread owner([&] {
        application.waitUntilStopped();
        returned = true;
    });
    // Nothing ensures that the owner thread is already waiting at this point, so waitUntilStopped
    // has to return in either order.
    application.stop(false);
    ASSERT_TRUE(waitUntil([&] { return returned.load(); }));
    owner.join();
}

TEST_F(ApplicationTest, NullAutomataIsRefused)
{
    TestApplication application("nulls");
    ASSERT_TRUE(application.initialise(reason));
    application.addAutomata(boost::shared_ptr<Automata>());
    EXPECT_TRUE(capture.contains("Trying to add null automata"));
    EXPECT_FALSE(application.isHandshakeMode());
    application.setHandshakeMode(true);
    EXPECT_TRUE(application.isHandshakeMode());
}

TEST_F(ApplicationTest, GarbageCollectionTickRunsOneChain)
{
    configure({"automataCleanUpInterval=20"});
    TestApplication application("ticker", 2);
    ASSERT_TRUE(application.initialise(reason));
    application.root->initGarbageCollection();
    // The second call must not start a second chain of ticks.
    application.root->initGarbageCollection();
    boost::shared_ptr<TimerChannel> timer = application.getTimerChannel().lock();
    AutomataList& list = *application.getAutomataList();
    // Not running yet, so fired ticks stay queued: once no timer is pending,
    // a second chain would have left a second tick there.
    ASSERT_TRUE(waitUntil([&] { return statistic(list, "queued_messages") >= 1 && timer->pendingTimers() == 0; }));
    EXPECT_EQ(1, statistic(list, "queued_messages"));
    ASSERT_TRUE(application.run());
    // One tick was queued before run, so three sweeps show that a handled tick arranges the next
    // one.
    ASSERT_TRUE(waitUntil([&] { return application.root->sweeps >= 3; }));
    application.stop(false);
}

TEST_F(ApplicationTest, StoppedTimerChannelEndsTheTickAfterOneMoreSweep)
{
    configure({"automataCleanUpInterval=20"});
    TestApplication application("lasttick", 2);
    ASSERT_TRUE(application.initialise(reason));
    application.root->initGarbageCollection();
    AutomataList& list = *application.getAutomataList();
    // Not running yet: the first tick waits in the queue.
    ASSERT_TRUE(waitUntil([&] { return !list.empty(); }));
    boost::shared_ptr<TimerChannel> timer = application.getTimerChannel().lock();
    // The queued tick survives this and still causes a sweep, but it can't schedule a successor.
    timer->stop();
    // Starts the list's workers alone; application.run would run the channels as well.
    ASSERT_TRUE(list.run());
    ASSERT_TRUE(waitUntil([&] { return application.root->sweeps == 1 && list.empty(); }));
    application.stop(false);
    // Read again after stop, when no worker is left that could add a second sweep.
    EXPECT_EQ(1, application.root->sweeps.load());
    EXPECT_EQ(0u, timer->pendingTimers());
}

} // namespace
