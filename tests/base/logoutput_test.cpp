/*
 * Tests LogOutputImpl, the stage that takes finished entries and passes them to the installed
 * outputs. Entries enter through push() and are queued until an output is activated; then the log
 * thread prints them, or the pushing thread itself in unbuffered mode. GateOutput plays the output
 * and can hold a print, which lets a test fix the length of the queue while the log thread is
 * stuck. Most tests use a stage of their own, but the global core must be running too, since
 * entry() makes its entries with the core's handle. The last two tests exercise the global core
 * itself.
 */
#include "base/logoutput.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/log_capture.h"

ZARVO_LOG_MODULE(APP_TEST);

namespace zarvo {
namespace {

// Upper bound for every wait on a condition, so that a failing test ends instead of hanging. A
// passing test goes on as soon as its condition holds.
const std::chrono::seconds waitLimit(20);

// Records what it is given; while closed, each print waits for a permit.
class GateOutput : public LogOutput
{
public:
    // Kept apart from the output, because the test still reads the record after the stage and its
    // outputs are gone. Several outputs may write into one record.
    struct Shared
    {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> texts;
        std::vector<std::thread::id> writers;
        // Counts prints that have begun, including one that is still held; texts grows only when a
        // print finishes.
        size_t entered = 0;
        // Each permit lets one print pass while the gate is closed.
        size_t permits = 0;
        bool open = true;
    };

    explicit GateOutput(std::shared_ptr<Shared> shared, std::string name = "gate")
        : LogOutput(std::move(name)), shared_(std::move(shared))
    {
    }

    std::string persistentName() const override { return "/tmp/" + name(); }

    void print(LogMask::log_t, const boost::posix_time::ptime&, const std::string& stamp,
               const std::string& text) override
    {
        std::unique_lock<std::mutex> lock(shared_->mutex);
        EXPECT_EQ(19u, stamp.size());
        // Counted before the wait, so that waitForEntered() can tell that the log thread is now
        // held in here. The wait releases the mutex, which lets the test change the gate or read
        // the record meanwhile.
        ++shared_->entered;
        shared_->changed.notify_all();
        shared_->changed.wait_for(lock, waitLimit, [this] { return shared_->open || shared_->permits > 0; });
        // An open gate uses up no permits. If the wait ran into its limit there may be none left,
        // and the text is recorded all the same.
        if (!shared_->open && shared_->permits > 0)
            --shared_->permits;
        shared_->texts.push_back(text.size() > logHeaderWidth ? text.substr(logHeaderWidth) : text);
        shared_->writers.push_back(std::this_thread::get_id());
        shared_->changed.notify_all();
    }

private:
    std::shared_ptr<Shared> shared_;
};

class LogOutputStageTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LogHandle::stop();
        LogHandle::start();
        shared_ = std::make_shared<GateOutput::Shared>();
    }

    std::shared_ptr<LogEntry> entry(const std::string& text)
    {
        // Dereferences the handle of the global core, which SetUp has started. The new entry
        // already contains its header, so the text is appended and not assigned.
        std::shared_ptr<LogEntry> made =
            Log::makeEntry(__FILE__, __LINE__, LogMask::info, *ZARVO_LOG_HANDLE.handle());
        made->text() += text;
        return made;
    }

    // The predicate runs with the mutex held, so it must use the record it is given; calling
    // texts() or setOpen() from it would deadlock. Returns false once the limit has passed.
    template <typename Predicate> bool waitFor(Predicate predicate)
    {
        std::unique_lock<std::mutex> lock(shared_->mutex);
        return shared_->changed.wait_for(lock, waitLimit, [&] { return predicate(*shared_); });
    }

    bool waitForTexts(size_t count)
    {
        return waitFor([count](GateOutput::Shared& s) { return s.texts.size() >= count; });
    }

    bool waitForEntered(size_t count)
    {
        return waitFor([count](GateOutput::Shared& s) { return s.entered >= count; });
    }

    void allow(size_t prints)
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->permits += prints;
        shared_->changed.notify_all();
    }

    void setOpen(bool open)
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->open = open;
        shared_->changed.notify_all();
    }

    // Returns a copy, as the log thread may add to the record as soon as the mutex is free.
    std::vector<std::string> texts()
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        return shared_->texts;
    }

    std::shared_ptr<GateOutput::Shared> shared_;
};

TEST_F(LogOutputStageTest, LinesQueuedBeforeActivationAreWrittenInOrderByTheLogThread)
{
    // Built with false, a stage does not announce installations, so the texts contain just what
    // was pushed. Tests that count on announcements build it with true.
    LogOutputImpl stage(false);
    for (int i = 0; i < 5; ++i)
        stage.push(entry("early " + std::to_string(i)));
    // Installed without activation: the stage stays idle and the five lines remain queued.
    stage.install(new GateOutput(shared_), false, __FILE__, __LINE__);
    EXPECT_EQ(LogOutputImpl::idle, stage.state());
    EXPECT_TRUE(texts().empty());

    stage.install(new GateOutput(shared_, "second"), true, __FILE__, __LINE__);
    EXPECT_EQ(LogOutputImpl::running, stage.state());
    // Both outputs write into the same record, so five lines give ten texts. Each line goes to
    // every output before the next one is taken, hence line i stands at 2 * i and 2 * i + 1.
    ASSERT_TRUE(waitForTexts(10));
    const std::vector<std::string> written = texts();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ("early " + std::to_string(i), written[2 * i]);
        EXPECT_EQ("early " + std::to_string(i), written[2 * i + 1]);
    }
    std::lock_guard<std::mutex> lock(shared_->mutex);
    EXPECT_NE(std::this_thread::get_id(), shared_->writers.front());
}

TEST_F(LogOutputStageTest, UnbufferedModeWritesBeforePushReturns)
{
    LogOutputImpl stage(true);
    stage.install(new GateOutput(shared_), true, __FILE__, __LINE__);
    stage.useUnbufferedLog();
    EXPECT_EQ(LogOutputImpl::unbuffered, stage.state());
    // No wait is needed: switching to unbuffered mode has written the earlier lines as well as its
    // own announcement when it returns.
    const std::vector<std::string> announced = texts();
    ASSERT_FALSE(announced.empty());
    EXPECT_EQ("Unbuffered logging enforced", announced.back());

    stage.push(entry("now"));
    EXPECT_EQ("now", texts().back());
    std::lock_guard<std::mutex> lock(shared_->mutex);
    EXPECT_EQ(std::this_thread::get_id(), shared_->writers.back());
}

TEST_F(LogOutputStageTest, UnbufferedBeforeActivationWaitsForTheFirstActivation)
{
    LogOutputImpl stage(false);
    stage.useUnbufferedLog();
    stage.push(entry("a"));
    stage.install(new GateOutput(shared_), true, __FILE__, __LINE__);
    // Activation alone writes nothing in unbuffered mode. The next push() brings out the waiting
    // lines first and then its own, all on the calling thread.
    EXPECT_TRUE(texts().empty());
    stage.push(entry("b"));
    EXPECT_EQ(std::vector<std::string>({"Unbuffered logging enforced", "a", "b"}), texts());
    EXPECT_FALSE(stage.start());
}

TEST_F(LogOutputStageTest, InstallationsAreAnnouncedListedAndRemoved)
{
    LogOutputImpl stage(true);
    GateOutput* first = new GateOutput(shared_, "first");
    // Has a record of its own, so its lines do not mix with those counted below. It lives on the
    // stack and is destroyed before the stage, so it has to be uninstalled first, and uninstall()
    // must not delete it.
    GateOutput second(std::make_shared<GateOutput::Shared>(), "second");
    EXPECT_TRUE(stage.install(first, true, __FILE__, __LINE__));
    // Installing the same output again succeeds, but neither lists it twice nor announces it a
    // second time.
    EXPECT_TRUE(stage.install(first, false, __FILE__, __LINE__));
    EXPECT_TRUE(stage.install(&second, false, __FILE__, __LINE__));
    stage.useUnbufferedLog();

    std::vector<Log::LogAdapterId> adapters;
    stage.getAdapters(adapters);
    ASSERT_EQ(2u, adapters.size());
    EXPECT_EQ("first", adapters[0].name);
    EXPECT_EQ("/tmp/first", adapters[0].persistentName);
    EXPECT_EQ("second", adapters[1].name);

    EXPECT_TRUE(stage.uninstall(&second, __FILE__, __LINE__));
    EXPECT_FALSE(stage.uninstall(&second, __FILE__, __LINE__));
    stage.push(entry("after"));

    const std::vector<std::string> written = texts();
    auto count = [&written](const std::string& text) {
        return std::count(written.begin(), written.end(), text);
    };
    EXPECT_EQ(1, count("Log Adapter [0,first] installed to /tmp/first"));
    EXPECT_EQ(1, count("Log Adapters activated"));
    EXPECT_EQ(1, count("Log Adapter [1,second] installed to /tmp/second"));
    EXPECT_EQ(1, count("Log Adapter uninstalled: second"));
    // The only output left is "first": each line after the removal comes once.
    EXPECT_EQ(1, count("after"));

    EXPECT_EQ(nullptr, stage.getCout());
    EXPECT_TRUE(stage.installCout(false, __FILE__, __LINE__));
    LogOutputCout* cout = stage.getCout();
    ASSERT_NE(nullptr, cout);
    EXPECT_EQ("std::cout", cout->name());
    // A second installCout() keeps the existing object. Unlike uninstall() for an unknown output,
    // uninstallCout() returns true even when nothing is installed.
    EXPECT_TRUE(stage.installCout(false, __FILE__, __LINE__));
    EXPECT_EQ(cout, stage.getCout());
    EXPECT_TRUE(stage.uninstallCout(__FILE__, __LINE__));
    EXPECT_EQ(nullptr, stage.getCout());
    EXPECT_TRUE(stage.uninstallCout(__FILE__, __LINE__));
}

TEST_F(LogOutputStageTest, AQueueAboveTheLimitIsDroppedWithOneLine)
{
    LogOutputImpl stage(true);
    setOpen(false);
    stage.install(new GateOutput(shared_), true, __FILE__, __LINE__);
    // The log thread now holds the first announcement; the second one waits.
    ASSERT_TRUE(waitForEntered(1));
    // The loop includes its upper bound and pushes 10001 lines. With the second announcement,
    // which is already waiting, the log thread finds 10002 entries on its next step.
    for (size_t i = 0; i <= LogOutputImpl::maxQueueSize; ++i)
        stage.push(entry("lost"));
    setOpen(true);
    ASSERT_TRUE(waitFor([](GateOutput::Shared& s) {
        return !s.texts.empty() && s.texts.back().find("Log queue cleared") == 0;
    }));
    EXPECT_EQ("Log queue cleared since it was larger than maximum allowed queue size 10000 the "
              "size was 10002",
              texts().back());
    // Only the first announcement, held in print, and the report of the clearing remain; the
    // second announcement was dropped with the rest.
    EXPECT_EQ(2u, texts().size());
}

TEST_F(LogOutputStageTest, BeforeActivationOnlyTheNewestLinesAreKeptAndTheDropIsReportedFirst)
{
    struct Row
    {
        const char* name;
        bool unbufferedFirst; // its announcement is one more line to drop
        const char* dropLine;
    } rows[] = {
        {"idle", false,
         "Log queue dropped the oldest 10000 lines logged before any output was activated; it "
         "keeps at most 10000"},
        {"unbuffered", true,
         "Log queue dropped the oldest 10001 lines logged before any output was activated; it "
         "keeps at most 10000"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new record for each row keeps the texts of the rows apart.
        shared_ = std::make_shared<GateOutput::Shared>();
        LogOutputImpl stage(false);
        if (row.unbufferedFirst)
            stage.useUnbufferedLog();
        // Pushes 20000 lines, of which "early 10000" to "early 19999" are kept. In the unbuffered
        // row the announcement is the oldest of 20001 entries, which makes 10001 dropped.
        for (size_t i = 0; i < 2 * LogOutputImpl::maxQueueSize; ++i)
            stage.push(entry("early " + std::to_string(i)));
        stage.install(new GateOutput(shared_), true, __FILE__, __LINE__);
        // In unbuffered mode the activation has written nothing yet. A null entry sets off the
        // writing without adding a line, so the count below is the same for both rows.
        if (row.unbufferedFirst)
            stage.push(nullptr);
        // The 10000 kept lines and the report of the drop in front of them.
        ASSERT_TRUE(waitForTexts(LogOutputImpl::maxQueueSize + 1));

        const std::vector<std::string> written = texts();
        ASSERT_EQ(LogOutputImpl::maxQueueSize + 1, written.size());
        EXPECT_EQ(row.dropLine, written.front());
        EXPECT_EQ("early 10000", written[1]);
        EXPECT_EQ("early 19999", written.back());
    }
}

TEST_F(LogOutputStageTest, QueueWatermarkRisesInStepsAndFallsWhenTheQueueEmpties)
{
    LogOutputImpl stage(true);
    setOpen(false);
    stage.install(new GateOutput(shared_), true, __FILE__, __LINE__);
    ASSERT_TRUE(waitForEntered(1));

    // Each round: while a print is held, fill the queue so that the next step
    // finds `queued` entries; the watermark line of the held step is one of them.
    struct Round
    {
        int pushes;
        uint64_t maxAfter;
    };
    // The second announcement is already queued, so 10 pushes make 11. Each step takes one entry
    // and, in the first three rounds, adds a size line, which leaves the length unchanged: 11 + 14
    // = 25 and 25 + 32 = 57. The fourth round still finds 57; the watermark goes from 30 to 60,
    // above that length, and no line is logged.
    const Round rounds[] = {{10, 10}, {14, 20}, {32, 30}, {0, 60}};
    size_t entered = 1;
    for (const Round& round : rounds) {
        for (int i = 0; i < round.pushes; ++i)
            stage.push(entry("filler"));
        // Lets exactly the held print finish. Once the next one has entered, the log thread has
        // made its step and queueMax() can be read.
        allow(1);
        ASSERT_TRUE(waitForEntered(++entered));
        EXPECT_EQ(round.maxAfter, stage.queueMax());
    }
    setOpen(true);
    // Two announcements, 10 + 14 + 32 = 56 fillers and three size lines, 61 in all.
    ASSERT_TRUE(waitFor([](GateOutput::Shared& s) { return s.texts.size() == 2 + 56 + 3; }));
    // Waiting for each line before pushing the next keeps the queue from filling again, so the
    // watermark can come down from 60.
    for (int i = 0; i < 3; ++i) {
        stage.push(entry("single"));
        ASSERT_TRUE(waitForTexts(2 + 56 + 3 + i + 1));
    }
    EXPECT_EQ(10u, stage.queueMax());

    std::vector<std::string> sizes;
    for (const std::string& text : texts())
        if (text.find("Log Queue Size is: ") == 0)
            sizes.push_back(text);
    EXPECT_EQ(std::vector<std::string>({"Log Queue Size is: 11", "Log Queue Size is: 25",
                                        "Log Queue Size is: 57"}),
              sizes);
}

TEST_F(LogOutputStageTest, DestructionJoinsALogThreadThatIsStillWriting)
{
    // Held by pointer so that the destructor runs at a chosen point, while the log thread is
    // inside print().
    auto stage = std::make_unique<LogOutputImpl>(false);
    setOpen(false);
    stage->install(new GateOutput(shared_), true, __FILE__, __LINE__);
    stage->push(entry("held"));
    stage->push(entry("queued"));
    ASSERT_TRUE(waitForEntered(1));
    // Nothing signals that the destructor has begun its join: the gate opens
    // after a pause that a destructor called at once is well inside.
    std::thread opener([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        setOpen(true);
    });
    // Blocks until the log thread has ended, and that thread waits at the gate. The gate must
    // therefore be opened from another thread, and the line still queued is written as well.
    stage.reset();
    opener.join();
    // The held line was finished by the thread before the outputs went.
    EXPECT_EQ(std::vector<std::string>({"held", "queued"}), texts());
}


// Written entries are made into new lines again: a reused one must carry
// nothing of its last line, and one that somebody still holds is never reused.
TEST_F(LogOutputStageTest, ReusedEntriesCarryNothingOverAndHeldOnesAreLeftAlone)
{
    LogOutputImpl stage(false);
    stage.install(new GateOutput(shared_), true, __FILE__, __LINE__);
    // The test keeps its reference through all rounds, so this entry must never be handed out
    // again although it was written first.
    const std::shared_ptr<LogEntry> held = entry("held");
    const std::string heldText = held->text();
    stage.push(held);

    // Long and short texts alternate, so a reused entry that kept part of its last line would show
    // up in a short one.
    const std::string longText(300, 'x');
    std::vector<std::string> expected = {"held"};
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 20; ++i) {
            const std::string text = i % 2 ? longText : std::to_string(round) + "." + std::to_string(i);
            std::shared_ptr<LogEntry> made = entry(text);
            // Marks one entry in each round. Every other entry must come unmarked, even if it is
            // made from one that was marked.
            if (i == 0)
                made->markNested();
            EXPECT_FALSE(i > 0 && made->nested());
            expected.push_back(text);
            stage.push(made);
        }
        // Once a round is written its entries can be reused by the next. The count grows from 21
        // after the first round to 101 after the fifth.
        ASSERT_TRUE(waitForTexts(expected.size()));
    }
    EXPECT_EQ(expected, texts());
    EXPECT_EQ(heldText, held->text());
}
TEST(LogFatal, AFatalLineReachesStandardOutputWithoutAnyOutputInstalled)
{
    // The block runs in a child process, and EXPECT_EXIT compares the child's stderr with the
    // pattern. Standard output is therefore redirected into a temporary file, read back after the
    // fatal line and printed to stderr in brackets. The closing bracket right after the newline in
    // the pattern shows that nothing follows the line. _exit() ends the child without running exit
    // handlers or static destructors.
    EXPECT_EXIT(
        {
            LogHandle::stop();
            LogHandle::start();
            std::FILE* captured = std::tmpfile();
            dup2(fileno(captured), STDOUT_FILENO);
            ZLOG_FATAL << "fatal marker";
            std::fflush(stdout);
            std::rewind(captured);
            char buffer[4096] = {};
            const size_t length = std::fread(buffer, 1, sizeof buffer - 1, captured);
            std::fprintf(stderr, "[%.*s]", static_cast<int>(length), buffer);
            std::fflush(stderr);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "[0-9]{6}-[0-9:.]{12} \\{[0-9a-fx]{16}\\} \\[__APP_TEST,fatal\\] logoutput_test\\.cpp\\([0-9]+\\): +fatal marker\n\\]");
}

// Restarts the core under load: the statements of four threads must cope with a handle that
// becomes null and valid again at any moment. Lines logged while the core is stopped or info is
// off are skipped, so no exact count can be expected.
TEST(LogRestart, StopAndStartWhileOtherThreadsLog)
{
    LogHandle::stop();
    LogHandle::start();
    Log::enableString("app_test.info", __FILE__, __LINE__);
    std::atomic<bool> done{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 4; ++t) {
        // `done` is captured by reference, so the threads must be joined before it goes out of
        // scope; `t` is captured by value because the loop changes it.
        loggers.emplace_back([&done, t] {
            for (int i = 0; i < 20000 && !done; ++i)
                ZLOG_INFO << "thread " << t << " line " << i;
        });
    }
    auto shared = std::make_shared<GateOutput::Shared>();
    for (int cycle = 0; cycle < 30; ++cycle) {
        LogHandle::stop();
        LogHandle::start();
        // A restarted core has default masks, in which info is off for APP_TEST, and lacks the
        // output of the last cycle, so both are set up again.
        Log::enableString("app_test.info", __FILE__, __LINE__);
        ZARVO_LOG_HANDLE.install(new GateOutput(shared), true, __FILE__, __LINE__);
        // Cycles 0, 3, 6 and so on up to 27 write on the logging threads, the other twenty through
        // the log thread.
        if (cycle % 3 == 0)
            ZARVO_LOG_HANDLE.useUnbufferedLog();
    }
    done = true;
    for (std::thread& logger : loggers)
        logger.join();
    LogHandle::stop();
    LogHandle::start();
    std::lock_guard<std::mutex> lock(shared->mutex);
    EXPECT_FALSE(shared->texts.empty());
}

} // namespace
} // namespace zarvo
