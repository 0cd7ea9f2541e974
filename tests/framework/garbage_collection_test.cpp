/*
 * Checks how an automata list gets rid of its automatas, in periodic cleanup passes and when the
 * application is destroyed. RecordingAutomata children count their closes, and the fixture notes
 * the order of closing under a mutex. LockHolder keeps a child's lock taken on another thread, so
 * that deletion finds it busy at a known moment. The tests keep their own pointers to the
 * children, so they can still look at them and send through them after the list has let go. Much
 * of the outcome is read from the captured log, which is why the fixture turns the list's trace
 * and debug lines on.
 */
#include "base/log.h"
#include "framework/automatalist.h"
#include "support/framework_test_util.h"
#include "support/log_capture.h"
#include "support/threads_test_util.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

using namespace framework_test;
using zarvo::test::Latch;
using zarvo::test::waitUntil;

namespace {

// Holds an automata's lock on its own thread until released.
class LockHolder
{
public:
    // Returns only once the new thread owns the lock, so a test can count on the automata being
    // busy from the next line on.
    explicit LockHolder(Automata& automata)
        : thread_([this, &automata] {
              boost::lock_guard<Automata::Mutex> lock(automata.mutex());
              held_.open();
              release_.wait();
          })
    {
        held_.wait();
    }
    ~LockHolder() { release(); }
    // Joins after opening the latch, so the lock is free on return. The joinable check lets the
    // destructor call this again after a test has already released.
    void release()
    {
        release_.open();
        if (thread_.joinable())
            thread_.join();
    }

private:
    // Declared before the thread, which uses both latches as soon as it starts; members are built
    // in this order and destroyed in reverse.
    Latch held_, release_;
    std::thread thread_;
};

class GarbageCollectionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        configure();
        zarvo::Log::enableEnum(zarvo::Log::AUTOMATLST, zarvo::LogMask::trace | zarvo::LogMask::debug, __FILE__,
                               __LINE__);
        application = std::make_unique<TestApplication>("gc", 2);
        int reason = -1;
        ASSERT_TRUE(application->initialise(reason));
    }

    boost::shared_ptr<RecordingAutomata> add(AutomataId id)
    {
        auto automata = boost::shared_ptr<RecordingAutomata>(new RecordingAutomata(application.get(), id));
        automata->onClose = [this](RecordingAutomata& closed) {
            // A close may run on another thread than the test's, so the order is only touched
            // under this mutex.
            std::lock_guard<std::mutex> lock(closeOrderMutex);
            closeOrder.push_back(closed.getAutomataId());
        };
        application->addAutomata(automata);
        return automata;
    }

    zarvo::LogSetting logSetting{true};
    zarvo::LogCapture capture;
    std::mutex closeOrderMutex;
    std::vector<AutomataId> closeOrder;
    // Last: its destructor closes the automata, which record into the above.
    std::unique_ptr<TestApplication> application;
};

TEST_F(GarbageCollectionTest, IdleChildIsClosedThenDeletedOnceItsLockIsFree)
{
    AutomataList& list = *application->getAutomataList();
    auto child = add(AutomataId('c', 5, 0));
    auto fresh = add(AutomataId('c', 6, 0));
    // A limit of -1 makes the child and the root idle at once, without waiting. The root must
    // survive the pass all the same, while the fresh child keeps its normal limit.
    child->setMaxIdleTime(-1);
    application->root->setMaxIdleTime(-1);

    // The first pass only closes the child and takes it out of the lookup; deletion is left to
    // later passes.
    list.cleanup(zarvo::ZarvoTimer());
    EXPECT_EQ(1, child->closes.load());
    EXPECT_EQ(0, fresh->closes.load());
    EXPECT_FALSE(list.findAutomata(AutomataId('c', 5, 0)));
    EXPECT_TRUE(list.findAutomata(AutomataId('C', 0, 0)));
    EXPECT_EQ(1, statistic(list, "closed_automatas"));

    // Still reachable through its own sendMessage until deleted.
    child->sendMessage(boost::shared_ptr<Message>(new TestMessage(AutomataId('c', 5, 0))));
    EXPECT_EQ(1, statistic(list, "queued_messages"));

    list.cleanup(zarvo::ZarvoTimer()); // to pendingDelete_
    {
        // The lock has to be held by another thread, since cleanup runs on this one. A busy child
        // is logged and kept for the next pass instead of being waited for.
        LockHolder busy(*child);
        list.cleanup(zarvo::ZarvoTimer());
        EXPECT_TRUE(capture.contains("Cannot delete AutomataId(c:5:0)"));
        EXPECT_EQ(0, statistic(list, "deleted_automatas"));
    }
    list.cleanup(zarvo::ZarvoTimer());
    EXPECT_TRUE(capture.contains("gc delete automata: AutomataId(c:5:0)"));
    EXPECT_EQ(1, statistic(list, "deleted_automatas"));

    // The test's pointer keeps the object alive, but the list has deleted it by now. The message
    // is dropped, so the count stays at the 1 from the earlier send.
    child->sendMessage(boost::shared_ptr<Message>(new TestMessage(AutomataId('c', 5, 0))));
    EXPECT_EQ(1, statistic(list, "queued_messages"));
    EXPECT_EQ(1, child->closes.load());
}

TEST_F(GarbageCollectionTest, ShutdownClosesChildrenBeforeRootsWithoutForce)
{
    std::vector<boost::shared_ptr<RecordingAutomata>> children = {add(AutomataId('c', 1, 0)), add(AutomataId('c', 2, 0)),
                                                                  add(AutomataId('n', 0, 3))};
    auto root = add(AutomataId('R', 0, 0));
    ASSERT_TRUE(application->run());
    application->stop(false);
    {
        std::lock_guard<std::mutex> lock(closeOrderMutex);
        // Forgets the closes made by stop, so that the order checked below is that of the
        // destruction alone.
        closeOrder.clear();
    }
    application.reset();

    for (const auto& child : children)
        EXPECT_EQ(2, child->closes.load()) << child->getAutomataId();
    // Two closes in total: one from stop and one from the destruction.
    EXPECT_EQ(2, root->closes.load());
    ASSERT_EQ(4u, closeOrder.size());
    // Only the root's place is fixed, after its three children; the children may close in any
    // order among themselves.
    EXPECT_EQ(AutomataId('R', 0, 0), closeOrder.back());
    EXPECT_FALSE(capture.contains(" force delete automata: "));
    EXPECT_FALSE(capture.contains(" Has forcefully deleted "));
}

TEST_F(GarbageCollectionTest, BusyChildIsForceDroppedAndCannotReachTheDeadApplication)
{
    add(AutomataId('c', 1, 0));
    auto busy = add(AutomataId('c', 2, 0));
    ASSERT_TRUE(application->run());
    application->stop(false);
    {
        LockHolder holder(*busy);
        const auto start = std::chrono::steady_clock::now();
        application.reset();
        const auto window = std::chrono::steady_clock::now() - start;
        // The destructor gives a busy child some time before it uses force. Only a lower bound is
        // checked, so a slow machine cannot fail this.
        EXPECT_GE(window, std::chrono::milliseconds(400));
    }
    EXPECT_TRUE(capture.contains("gc force delete automata: AutomataId(c:2:0)"));
    // The free child c:1:0 is deleted in the normal way, so the forced count is 1 and not 2.
    EXPECT_TRUE(capture.contains("gc Has forcefully deleted 1 automata's from pendingDelete_"));
    // The application and its list are gone; the message must be dropped.
    busy->sendMessage(boost::shared_ptr<Message>(new TestMessage(AutomataId('c', 2, 0))));
}

// The shutdown pass waits for the busy handler itself, not for a poll: the
// child it let go of is dropped as usual, nothing by force.
TEST_F(GarbageCollectionTest, ChildReleasedWithinTheWindowIsDroppedWithoutForce)
{
    add(AutomataId('c', 1, 0));
    auto busy = add(AutomataId('c', 2, 0));
    ASSERT_TRUE(application->run());
    application->stop(false);
    LockHolder holder(*busy);
    // Runs beside the destruction below, which blocks this thread while the child is busy. Waiting
    // for the log line makes sure the first try really failed before the lock is let go.
    std::thread releaser([this, &holder] {
        // The first children-only try has found it busy.
        waitUntil([this] { return capture.contains("Cannot delete AutomataId(c:2:0)"); });
        holder.release();
    });
    application.reset();
    // Must come before holder goes out of scope, because the releaser still uses it.
    releaser.join();
    EXPECT_TRUE(capture.contains("gc delete automata: AutomataId(c:2:0)"));
    EXPECT_FALSE(capture.contains(" force delete automata: "));
    EXPECT_FALSE(capture.contains(" Has forcefully deleted "));
}

} // namespace
