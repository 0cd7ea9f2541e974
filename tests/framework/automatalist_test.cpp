/*
 * Exercises the list that queues messages and lets worker threads deliver them to automatas by id.
 * It covers the routes a message can take, exceptions thrown by handlers, messages for an automata
 * that is still busy, and the pacing of queue-length warnings. Most tests use a bare list from the
 * fixture; those that need messages postponed, or a full load, build an application around it.
 * Latches hold a handler in place where a test needs a busy automata, and counters and log lines
 * show what the workers did. A final stress test checks that one automata never handles two
 * messages at once.
 */
#include "base/log.h"
#include "framework/automatalist.h"
#include "framework/timerchannel.h"
#include "support/framework_test_util.h"
#include "support/log_capture.h"
#include "support/threads_test_util.h"

#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

using namespace framework_test;
using zarvo::test::Latch;
using zarvo::test::waitUntil;

namespace {

boost::shared_ptr<RecordingAutomata> make(Application* application, AutomataId id)
{
    return boost::shared_ptr<RecordingAutomata>(new RecordingAutomata(application, id));
}

// Provides a list with two workers but doesn't start it, so a test can insert automatas, replace
// the workers or fill the queue before calling run.
class AutomataListTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        configure();
        // Several tests wait for trace or debug lines of this module and would time out without
        // them.
        zarvo::Log::enableEnum(zarvo::Log::AUTOMATLST, zarvo::LogMask::trace | zarvo::LogMask::debug, __FILE__,
                               __LINE__);
        list = AutomataList::create("AutomataList dispatch");
        // The name becomes the prefix of the worker names, as in dispatch_automatalistworker_0.
        list->setName("dispatch");
        list->initialise(2);
    }
    // Also follows tests that never started the list, so stop has to cope with that.
    void TearDown() override { list->stop(); }

    // Takes ownership of the raw pointer, so callers pass a fresh object and must not delete it.
    void send(Message* message) { list->sendMessage(boost::shared_ptr<Message>(message)); }
    // The count is the list's running total, not the number since the last call.
    bool handled(int count)
    {
        return waitUntil([&] { return statistic(*list, "handled_messages") >= count; });
    }

    zarvo::LogSetting logSetting{true};
    zarvo::LogCapture capture;
    std::shared_ptr<AutomataList> list;
};

// Can fail while it is being described, which breaks the logging of an earlier exception and
// forces the worker into its last resort.
class ThrowingAutomata : public RecordingAutomata
{
public:
    using RecordingAutomata::RecordingAutomata;
    std::string toString() const override
    {
        if (throwInToString)
            throw std::logic_error("no text");
        return RecordingAutomata::toString();
    }
    bool throwInToString = false;
};

TEST_F(AutomataListTest, FreshStatisticsAreZero)
{
    const Json::Value automata = list->dumpStatisticsAsJson()["automata"];
    // A missing counter would read as null, which differs from the number 0, so this also proves
    // that the key exists.
    for (const char* key : {"count", "added_automatas", "closed_automatas", "deleted_automatas", "blocked_messages",
                            "handled_messages", "queued_messages"})
        EXPECT_EQ(Json::Value(0), automata[key]) << key;
    // The seven names above are the complete set; a new counter has to be added there too.
    EXPECT_EQ(7u, automata.size());
}

TEST_F(AutomataListTest, DispatchTable)
{
    auto target = make(nullptr, AutomataId('c', 1, 0));
    list->insertAutomata(target);
    ASSERT_TRUE(list->run());

    // A null message is skipped.
    list->sendMessage(boost::shared_ptr<Message>());
    ASSERT_TRUE(waitUntil([&] { return capture.contains(" Message was null, this is obviously an error"); }));

    // Delivered to event.
    send(new TestMessage(AutomataId('c', 1, 0)));
    ASSERT_TRUE(waitUntil([&] { return target->events == 1; }));

    // Executed by itself: counted, but event never sees it.
    boost::shared_ptr<SelfExecutingMessage> selfExecuting(new SelfExecutingMessage(AutomataId('c', 1, 0)));
    list->sendMessage(selfExecuting);
    // Two are the plain message and this one. The null message was skipped without being counted.
    ASSERT_TRUE(handled(2));
    EXPECT_EQ(1, selfExecuting->executed.load());
    EXPECT_EQ(1, target->events.load());

    // A garbage-collection tick for a non-root goes to event.
    send(new GarbageCollectMessage(AutomataId('c', 1, 0), AutomataId()));
    // The second event: the self-executing message in between did not raise the number.
    ASSERT_TRUE(waitUntil([&] { return target->events == 2; }));

    // Unknown id with a live zink: delivered there once, redirected.
    send(new TestMessage(AutomataId('x', 9, 0), AutomataId('c', 1, 0)));
    ASSERT_TRUE(waitUntil([&] { return target->events == 3; }));
    const auto redirected = target->received().back();
    EXPECT_TRUE(redirected->isRedirected());
    EXPECT_EQ(AutomataId('c', 1, 0), redirected->getAutomataId());

    // Unknown id with the default zink: one redirect, then dropped.
    send(new TestMessage(AutomataId('x', 8, 0)));
    ASSERT_TRUE(waitUntil([&] { return capture.contains(" Redirected ignored... just discarding the message"); }));
    EXPECT_TRUE(capture.contains("dispatch_automatalistworker_"));
    // Each lookup that fails is logged once. The second id is the default zink, whose type is a
    // zero character and therefore prints as 0x0.
    EXPECT_EQ(1u, capture.linesContaining(" Could not find automata: AutomataId(x:8:0)").size());
    EXPECT_EQ(1u, capture.linesContaining(" Could not find automata: AutomataId(0x0:0:0)").size());
    // One redirect for x:9:0 and one for x:8:0. A message that is already redirected is not sent
    // on again, which keeps it from circling.
    EXPECT_EQ(2u, capture.linesContaining(" Enqueue Message: Redirect").size());

    // The plain message, the self-executing one, the tick and the redirected one. The null message
    // and the failed lookups don't count.
    EXPECT_EQ(4, statistic(*list, "handled_messages"));
    EXPECT_EQ(4u, target->handledMessages());
    // One less than the handled messages, since the self-executing message never reached event.
    EXPECT_EQ(3, target->events.load());
}

TEST_F(AutomataListTest, HandlerExceptionsAreContained)
{
    auto target = boost::shared_ptr<ThrowingAutomata>(new ThrowingAutomata(nullptr, AutomataId('c', 2, 0)));
    target->onEvent = [&](boost::shared_ptr<Message>) {
        // events already includes the current message, so the first one takes case 1.
        switch (target->events.load()) {
        case 1:
            // Makes the exception a boost::exception too, so it yields diagnostic information
            // besides its text. The function doesn't return, so control can't fall into the next
            // case.
            boost::throw_exception(std::runtime_error("boost thrown"));
        case 2:
            throw std::runtime_error("plain");
        case 3:
            target->throwInToString = true;
            // Neither a std::exception nor a boost::exception. As toString now throws as well,
            // writing the first log line about it fails too.
            throw 7;
        }
    };
    list->insertAutomata(target);
    // The lines are forced: written although the module's mask has no error level.
    zarvo::Log::disableEnum(zarvo::Log::AUTOMATLST, zarvo::LogMask::error, __FILE__, __LINE__);
    // One worker, so the last message proves that it survived.
    list->initialise(1);
    ASSERT_TRUE(list->run());
    // Each case ends with its own last line; the next one is sent after it.
    const struct
    {
        const char* line;
        // The number of matching lines in total, not per message: the first exception already
        // wrote an m: line, so the second case waits for two.
        size_t count;
    } lastLines[] = {{" EXCEPTION e:", 1}, {" EXCEPTION m: ", 2}, {" EXCEPTION Ups, it happened already here", 1}};
    for (const auto& last : lastLines) {
        send(new TestMessage(AutomataId('c', 2, 0)));
        ASSERT_TRUE(waitUntil([&] { return capture.linesContaining(last.line).size() == last.count; })) << last.line;
    }
    // Reset only after the worker has written its last line for the third message, because the
    // handler and toString use these members on the worker's thread.
    target->throwInToString = false;
    target->onEvent = nullptr;
    send(new TestMessage(AutomataId('c', 2, 0)));
    // The message counts as handled when the worker takes it, before the
    // handler has run: the handler's own count is what tells it survived.
    ASSERT_TRUE(waitUntil([&] { return target->events == 4; }));
    EXPECT_TRUE(handled(4));

    // The third one broke off inside its first line.
    EXPECT_EQ(3u, capture.linesContaining(" EXCEPTION a: ").size());
    EXPECT_EQ(2u, capture.linesContaining(" EXCEPTION m: ").size());
    const auto diagnostic = capture.linesContaining(" EXCEPTION e:");
    ASSERT_EQ(1u, diagnostic.size());
    EXPECT_NE(std::string::npos, diagnostic[0].find("boost thrown"));
    EXPECT_EQ(1u, capture.linesContaining(" EXCEPTION Ups, it happened already here").size());
    EXPECT_TRUE(capture.contains("dispatch_automatalistworker_0 EXCEPTION a: "));
}

TEST_F(AutomataListTest, BusyAutomataWithoutTimerChannelBlocksTheWorker)
{
    // entered tells the test that the first message is inside the handler; release keeps it there
    // until the test lets go.
    Latch release, entered;
    auto target = make(nullptr, AutomataId('c', 3, 0));
    target->onEvent = [&](boost::shared_ptr<Message>) {
        // Just the first message waits, so the second can pass once it gets its turn.
        if (target->events == 1) {
            entered.open();
            release.wait();
        }
    };
    list->insertAutomata(target);
    ASSERT_TRUE(list->run());
    send(new TestMessage(AutomataId('c', 3, 0)));
    ASSERT_TRUE(entered.wait());
    // The second worker takes this message while the first is still in the handler. There is no
    // timer channel to postpone it with, so the worker has to wait.
    send(new TestMessage(AutomataId('c', 3, 0)));
    ASSERT_TRUE(waitUntil([&] { return capture.contains(" The automata worker is blocked on a message"); }));
    EXPECT_EQ(1, target->events.load());
    release.open();
    ASSERT_TRUE(waitUntil([&] { return target->events == 2; }));
    // The worker waits in place instead of retrying, so the blocked message is counted once.
    EXPECT_EQ(1, statistic(*list, "blocked_messages"));
    EXPECT_EQ(1u, target->blockedMessages());
}

// Works without the fixture because postponing needs an application with its timer channel.
TEST(AutomataListBusy, MessageForBusyAutomataIsPostponedNotBlocked)
{
    configure();
    zarvo::LogCapture capture;
    // Two workers: one is held in the handler, so anything else that happens depends on the other.
    TestApplication application("busy", 2);
    int reason = -1;
    ASSERT_TRUE(application.initialise(reason));
    ASSERT_TRUE(application.run());
    Latch release, entered;
    auto target = make(&application, AutomataId('c', 4, 0));
    target->onEvent = [&](boost::shared_ptr<Message>) {
        if (target->events == 1) {
            entered.open();
            release.wait();
        }
    };
    application.addAutomata(target);
    AutomataList& list = *application.getAutomataList();
    list.sendMessage(boost::shared_ptr<Message>(new TestMessage(AutomataId('c', 4, 0))));
    ASSERT_TRUE(entered.wait());
    list.sendMessage(boost::shared_ptr<Message>(new TestMessage(AutomataId('c', 4, 0))));
    // The second worker is free again: it handles a message for another automata.
    auto other = make(&application, AutomataId('c', 5, 0));
    application.addAutomata(other);
    ASSERT_TRUE(waitUntil([&] { return statistic(list, "blocked_messages") >= 1; }));
    // Sent once the second worker has met the busy automata. The first is still held by release,
    // so handling this message proves that the second did not get stuck.
    list.sendMessage(boost::shared_ptr<Message>(new TestMessage(AutomataId('c', 5, 0))));
    ASSERT_TRUE(waitUntil([&] { return other->events == 1; }));
    release.open();
    ASSERT_TRUE(waitUntil([&] { return target->events == 2; }));
    // A postponed message may find the automata busy more than once, so the number isn't fixed.
    // The list and the automata must still agree on it.
    EXPECT_EQ(static_cast<uint64_t>(statistic(list, "blocked_messages")), target->blockedMessages());
    EXPECT_FALSE(capture.contains(" The automata worker is blocked on a message"));
    application.stop(false);
}

TEST_F(AutomataListTest, QueueWarningPacing)
{
    // Not running: the queue only grows.
    auto push = [&](int count) {
        for (int i = 0; i < count; ++i)
            send(new TestMessage(AutomataId('q', 1, 0)));
    };
    auto warnings = [&] { return capture.linesContaining("mq_.size() is ").size(); };
    struct Row
    {
        int pushes;
        size_t warningsAfter;
    };
    // The sizes reached are 1000, 1001, 2000, 2001 and 2999. The first warning comes when the
    // queue passes 1000, the next one 1000 messages later.
    const Row rows[] = {{1000, 0}, {1, 1}, {999, 1}, {1, 2}, {998, 2}};
    for (const Row& row : rows) {
        push(row.pushes);
        EXPECT_EQ(row.warningsAfter, warnings()) << "size " << statistic(*list, "queued_messages");
    }
    EXPECT_EQ(1u, capture.linesContaining("mq_.size() is 1001").size());
    EXPECT_EQ(1u, capture.linesContaining("mq_.size() is 2001").size());

    // Down to 999, then a push that finds 1000 resets the pacing.
    boost::shared_ptr<Message> taken;
    // The list isn't running, so the test is the sole consumer and takes 2000 of the 2999
    // messages.
    while (statistic(*list, "queued_messages") > 999)
        ASSERT_TRUE(list->pop(taken));
    push(1);
    // The queue now holds exactly 1000 messages, which is not enough for a warning.
    EXPECT_EQ(2u, warnings());
    push(1);
    // Size 1001 warns a second time; without the reset the earlier warning at 2001 would have kept
    // it silent.
    EXPECT_EQ(3u, warnings());
}

TEST_F(AutomataListTest, NoWorkersMeansRunFails)
{
    // Replaces the fixture's two workers with none.
    list->initialise(0);
    EXPECT_FALSE(list->run());
    EXPECT_TRUE(capture.contains("dispatch Can't create automata worker threads"));
}

TEST(AutomataListStress, SerialisedDispatchUnderLoad)
{
    configure();
    // 40000 messages in total. 10000 divides evenly by 16, so each producer sends 625 to each
    // automata.
    constexpr int producers = 4, perProducer = 10000, automataCount = 16;
    TestApplication application("stress", 8);
    int reason = -1;
    ASSERT_TRUE(application.initialise(reason));
    std::vector<boost::shared_ptr<RecordingAutomata>> targets;
    std::atomic<int> overlaps{0};
    for (int i = 0; i < automataCount; ++i) {
        auto target = boost::shared_ptr<RecordingAutomata>(new RecordingAutomata(&application, AutomataId('s', i + 1, 0)));
        // One flag per automata, shared with its handler, so that different automatas may run in
        // parallel without counting as an overlap.
        auto inside = std::make_shared<std::atomic<bool>>(false);
        target->onEvent = [inside, &overlaps](boost::shared_ptr<Message>) {
            // exchange returns the previous value: true means that another worker is inside the
            // same handler at this moment.
            if (inside->exchange(true))
                ++overlaps;
            // Giving up the processor here widens the window in which an overlap could show.
            std::this_thread::yield();
            inside->store(false);
        };
        application.addAutomata(target);
        targets.push_back(target);
    }
    ASSERT_TRUE(application.run());
    AutomataList& list = *application.getAutomataList();
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&list] {
            for (int i = 0; i < perProducer; ++i)
                list.sendMessage(boost::shared_ptr<Message>(new TestMessage(AutomataId('s', i % automataCount + 1, 0))));
        });
    for (std::thread& thread : threads)
        thread.join();
    // Messages count as handled when a worker takes them, so some handlers may still be running
    // now. The stop that follows ends the workers before the totals are compared.
    ASSERT_TRUE(waitUntil([&] { return statistic(list, "handled_messages") == producers * perProducer; }));
    application.stop(false);

    EXPECT_EQ(0, overlaps.load());
    uint64_t blocked = 0;
    for (const auto& target : targets) {
        // Four producers with 625 messages each make 2500; a lost or doubled message would change
        // this number.
        EXPECT_EQ(producers * perProducer / automataCount, target->events.load());
        EXPECT_EQ(static_cast<uint64_t>(target->events.load()), target->handledMessages());
        blocked += target->blockedMessages();
    }
    // How often a worker meets a busy automata depends on timing, so just the two ways of counting
    // are compared.
    EXPECT_EQ(static_cast<uint64_t>(statistic(list, "blocked_messages")), blocked);
}

} // namespace
