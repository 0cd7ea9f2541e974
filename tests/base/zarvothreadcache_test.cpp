/*
 * Drives the thread registry in two ways: through private ZarvoThreadCache instances, where the
 * test issues each event itself, and through the process-wide registry, fed by real threads. An
 * entry starts as a request under a name, becomes RUNNING when its thread registers, and then
 * collects three endings: the function returned, the native thread exited, the thread object was
 * deleted. The third different ending removes it. With real threads, latches hold each one between
 * two endings, so that the state in between can be read before the next arrives.
 */
#include "base/zarvothreadcache.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <iomanip>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/zarvothreadbasic.h"
#include "support/threads_test_util.h"

namespace zarvo {
namespace {

using test::findByName;
using test::Latch;
using test::lines;
using test::waitUntil;

// The kernel's number for the calling thread, which is neither the pthread handle nor the boost
// id; the tests compare it with the tid the registry recorded.
int osThreadId() { return static_cast<int>(syscall(SYS_gettid)); }

// A registry of its own for each test; released at the end.
struct CacheDeleter
{
    // A registry is given up through release(), not by delete, so the smart pointer needs this
    // deleter.
    void operator()(ZarvoThreadCache* cache) const { cache->release(); }
};
typedef std::unique_ptr<ZarvoThreadCache, CacheDeleter> CachePtr;

CachePtr makeCache() { return CachePtr(new ZarvoThreadCache); }

// The state name of the entry called name, or "" when it is not listed.
std::string stateOf(ZarvoThreadCache& cache, const std::string& name)
{
    return findByName(cache.dumpAsJson(), name)["state"].asString();
}

std::string stateOf(const std::string& name) { return findByName(ZarvoThreadCache_DumpCacheAsJson(), name)["state"].asString(); }

// The six-digit fraction is optional, so a time printed in whole seconds matches too.
const std::string isoTime = "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d{6})?";

TEST(ZarvoThreadCacheTest, FreshRegistryListsTheMainThread)
{
    CachePtr cache = makeCache();
    ASSERT_EQ(cache->registerMainThread(boost::this_thread::get_id(), "QuennicMAIN"), 0);
    // A default boost::thread::id means no thread, so this is refused and the count below stays at
    // 1.
    EXPECT_EQ(cache->registerMainThread(boost::thread::id(), "QuennicMAIN"), -1);
    EXPECT_EQ(cache->countThreads(), 1u);
    EXPECT_EQ(cache->findThreadId(boost::this_thread::get_id()), osThreadId());

    std::ostringstream table;
    table << *cache;
    std::vector<std::string> printed = lines(table.str());
    ASSERT_EQ(printed.size(), 3u) << table.str();
    EXPECT_EQ(printed[0], "THREADS:1  CREATED:0  RUNNING:1  DETACHED:0  STOPPED:0  CRASHING:0  NATIVE:0  DANGLING:0  "
                          "WASTE:0");
    EXPECT_EQ(printed[1], "Name                                       TID  Type State    Time");
    std::ostringstream tid;
    tid << std::setw(5) << osThreadId();
    // The name is filled with dots to 40 columns: QuennicMAIN has 11 characters, so 29 dots
    // follow. The tid is right-aligned in five columns, which is why the pattern is built from a
    // stream with setw(5).
    EXPECT_TRUE(std::regex_match(printed[2], std::regex("QuennicMAIN\\.{29} " + tid.str() + "  MAIN RUNNING  " + isoTime)))
        << printed[2];

    Json::Value dump = cache->dumpAsJson();
    ASSERT_EQ(dump.size(), 1u);
    EXPECT_EQ(dump[0]["name"].asString(), "QuennicMAIN");
    EXPECT_EQ(dump[0]["tid"].asInt(), osThreadId());
    EXPECT_EQ(dump[0]["type"].asString(), "MAIN");
    EXPECT_EQ(dump[0]["state"].asString(), "RUNNING");
    EXPECT_TRUE(std::regex_match(dump[0]["start"].asString(), std::regex(isoTime)));

    // The main thread has no thread object to wait for, so this one call removes its entry at
    // once.
    cache->unregisterMainThread(boost::this_thread::get_id());
    EXPECT_EQ(cache->countThreads(), 0u);
}

TEST(ZarvoThreadCacheTest, RowOfARunningThreadIsPaddedWithDots)
{
    CachePtr cache = makeCache();
    ASSERT_EQ(cache->registerThreadName(TIT_ZARVO, "LogThread"), 0);
    EXPECT_EQ(cache->countThreads(), 0u); // start requests are neither counted nor printed
    // Takes up the request made above. The call passes no type, so the ZARVO in the printed row
    // can come only from that request.
    ASSERT_EQ(cache->registerRunningThread(boost::this_thread::get_id(), "LogThread"), 0);

    std::ostringstream table;
    cache->printCache(table);
    std::vector<std::string> printed = lines(table.str());
    ASSERT_EQ(printed.size(), 3u);
    std::ostringstream tid;
    tid << std::setw(5) << osThreadId();
    const std::string expected = "LogThread" + std::string(31, '.') + " " + tid.str() + " ZARVO RUNNING  ";
    // The part known in advance is compared as plain text, and only the time, which changes with
    // each run, goes through the pattern.
    EXPECT_EQ(printed[2].substr(0, expected.size()), expected);
    EXPECT_TRUE(std::regex_match(printed[2].substr(expected.size()), std::regex(isoTime))) << printed[2];
}

TEST(ZarvoThreadCacheTest, RefusedRegistrations)
{
    CachePtr cache = makeCache();
    const boost::thread::id self = boost::this_thread::get_id();
    EXPECT_EQ(cache->registerThreadName(TIT_ZARVO, nullptr), -1);
    EXPECT_EQ(cache->registerRunningThread(self, nullptr), -1);
    EXPECT_EQ(cache->registerRunningThread(boost::thread::id(), "x"), -1);
    // The id is valid here and only the request is lacking: a thread cannot enter the registry
    // under a name that was not announced.
    EXPECT_EQ(cache->registerRunningThread(self, "notPreregistered"), -1);
    EXPECT_EQ(cache->countThreads(), 0u);
    EXPECT_EQ(cache->unregisterThreadName(nullptr), -1);
    EXPECT_EQ(cache->unregisterThreadName("unknown"), -1);
    EXPECT_EQ(cache->registerThread(nullptr, TIT_ZARVO, "x"), -1);

    ASSERT_EQ(cache->registerThreadName(TIT_BASIC, "startFailed"), 0);
    EXPECT_EQ(cache->unregisterThreadName("startFailed"), 0); // a failed start removes the request
    // With its request gone, the name is as unknown as one never announced.
    EXPECT_EQ(cache->registerRunningThread(self, "startFailed"), -1);
}

// F, N and O stand for the calls in the switch below: unregisterRunningThread(),
// onNativeThreadExited() and unregisterThreadName().
enum class Event { F, N, O };

// Both vectors need the same length, since states is indexed by the position of the event.
struct TransitionCase
{
    std::vector<Event> events;
    std::vector<std::string> states; // after each event; "" = removed
};

// The end events in every order, and repeated ones, against the states they pass.
TEST(ZarvoThreadCacheTest, EndEventsFollowTheTransitionTable)
{
    const Event F = Event::F, N = Event::N, O = Event::O;
    // After two different events the order no longer matters: F then N and N then F both give
    // WASTE. A repeated event leaves the state alone, as in the row that begins O, O, F, F, and
    // the third different one removes the entry.
    const std::vector<TransitionCase> cases = {
        {{F, N, O}, {"DETACHED", "WASTE", ""}},
        {{F, O, N}, {"DETACHED", "NATIVE", ""}},
        {{N, F, O}, {"STOPPED", "WASTE", ""}},
        {{N, O, F}, {"STOPPED", "DANGLING", ""}},
        {{O, F, N}, {"CRASHING", "NATIVE", ""}},
        {{O, N, F}, {"CRASHING", "DANGLING", ""}},
        {{F, F, N, N, O}, {"DETACHED", "DETACHED", "WASTE", "WASTE", ""}},
        {{N, N, O, O, F}, {"STOPPED", "STOPPED", "DANGLING", "DANGLING", ""}},
        {{O, O, F, F, O, N}, {"CRASHING", "CRASHING", "NATIVE", "NATIVE", "NATIVE", ""}},
        {{F, O, F, O, N}, {"DETACHED", "NATIVE", "NATIVE", "NATIVE", ""}},
    };
    const boost::thread::id self = boost::this_thread::get_id();
    for (size_t row = 0; row < cases.size(); ++row) {
        // A new registry for each row keeps an entry left by a failed row from disturbing the
        // next.
        CachePtr cache = makeCache();
        ASSERT_EQ(cache->registerThreadName(TIT_ZARVO, "worker"), 0);
        // The test registers its own thread, so self and osThreadId() name the same entry in the
        // events below.
        ASSERT_EQ(cache->registerRunningThread(self, "worker"), 0);
        ASSERT_EQ(stateOf(*cache, "worker"), "RUNNING");
        const TransitionCase& c = cases[row];
        for (size_t i = 0; i < c.events.size(); ++i) {
            switch (c.events[i]) {
            case Event::F:
                cache->unregisterRunningThread(self);
                break;
            case Event::N:
                cache->onNativeThreadExited(osThreadId());
                break;
            case Event::O:
                cache->unregisterThreadName("worker");
                break;
            }
            EXPECT_EQ(stateOf(*cache, "worker"), c.states[i]) << "row " << row << ", event " << i;
        }
        // Events that find no entry change nothing.
        cache->unregisterRunningThread(self);
        cache->onNativeThreadExited(-1);
        EXPECT_EQ(cache->countThreads(), 0u) << "row " << row;
    }
}

TEST(ZarvoThreadCacheTest, ThreadObjectAttachedAfterTheThreadTookItsEntry)
{
    CachePtr cache = makeCache();
    Latch finish;
    // Only lends its boost::thread object. The entry below is taken by the test's own thread, so
    // attaching the object must work by name and type and not by comparing thread ids.
    boost::thread thread([&finish] { finish.wait(); });

    ASSERT_EQ(cache->registerThreadName(TIT_ZARVO, "early"), 0);
    ASSERT_EQ(cache->registerRunningThread(boost::this_thread::get_id(), "early"), 0);
    EXPECT_EQ(cache->registerThread(&thread, TIT_BASIC, "early"), -1); // the type must match too
    EXPECT_EQ(cache->registerThread(&thread, TIT_MAIN, "early"), -1);
    // The two refused attempts must leave the entry open for the matching type.
    ASSERT_EQ(cache->registerThread(&thread, TIT_ZARVO, "early"), 0);

    finish.open();
    thread.join();
    // Without a thread the object is found through the attached pointer.
    cache->onThreadObjectDeleted(&thread);
    EXPECT_EQ(stateOf(*cache, "early"), "CRASHING");
    EXPECT_EQ(cache->registerThread(&thread, TIT_ZARVO, "early"), -1); // no thread any more
}

// Registered threads of this program; the main thread is registered first.
class RegisteredThreadsTest : public ::testing::Test
{
protected:
    // The registry made here is shared by all tests of the suite and stays for the process, so the
    // tests use names of their own or compare counts with an earlier one.
    static void SetUpTestSuite() { ASSERT_EQ(ZarvoThreadCache_RegisterMainThread("QuennicMAIN"), 0); }
};

// Holds the ending thread after its function returned (F) and before the
// platform destroys its thread-specific values (N).
struct ExitGate
{
    Latch* reached = nullptr;
    Latch* release = nullptr;
    // Reports first and waits second: the tests wait for reached before they open release, so the
    // opposite order would block both sides.
    ~ExitGate()
    {
        if (reached)
            reached->open();
        if (release)
            release->wait();
    }
};

// Every thread that uses the gate has its own, with null pointers until its body sets them; a
// thread that never sets them is not held at its exit.
thread_local ExitGate exitGate;

TEST_F(RegisteredThreadsTest, JoinedThreadPassesRunningDetachedWasteAndLeavesWithItsObject)
{
    Latch finish, atExit, leave;
    std::unique_ptr<ZarvoBasicThread> thread(new ZarvoBasicThread("joinedWorker", [&](const std::string& name) {
        EXPECT_EQ(name, "joinedWorker");
        // Armed before the wait, so the gate is in place whenever the function returns.
        exitGate.reached = &atExit;
        exitGate.release = &leave;
        finish.wait();
    }));
    // The constructor can return before the new thread has registered itself, so RUNNING has to be
    // awaited.
    ASSERT_TRUE(waitUntil([&] { return stateOf("joinedWorker") == "RUNNING"; }));
    EXPECT_GT(thread->tid(), 0);
    EXPECT_EQ(findByName(ZarvoThreadCache_DumpCacheAsJson(), "joinedWorker")["type"].asString(), "ZARVO");

    finish.open();
    ASSERT_TRUE(atExit.wait());
    EXPECT_EQ(stateOf("joinedWorker"), "DETACHED");
    leave.open();
    // Must follow leave.open(): the thread is still held in its gate, and a join before that would
    // never return.
    thread->join();
    // Read without polling, because a join returns only after the thread has destroyed its
    // thread-specific values. The object still exists, so the entry stays until reset() below.
    EXPECT_EQ(stateOf("joinedWorker"), "WASTE");
    thread.reset();
    EXPECT_EQ(stateOf("joinedWorker"), "");
}

TEST_F(RegisteredThreadsTest, DeletingTheObjectOfARunningThreadPassesCrashingAndNative)
{
    Latch finish, atExit, leave, ended;
    std::unique_ptr<ZarvoBasicThread> thread(new ZarvoBasicThread("orphan", [&](const std::string&) {
        exitGate.reached = &atExit;
        exitGate.release = &leave;
        finish.wait();
    }));
    ASSERT_TRUE(waitUntil([&] { return stateOf("orphan") == "RUNNING"; }));
    thread.reset(); // detaches the running thread
    EXPECT_EQ(stateOf("orphan"), "CRASHING");

    finish.open();
    ASSERT_TRUE(atExit.wait());
    // Two endings have come, the deletion and the return of the function; the native thread itself
    // is still held by the gate.
    EXPECT_EQ(stateOf("orphan"), "NATIVE");
    leave.open();
    // No object is left to join, so the end is polled. The entry goes only after the thread has
    // passed its gate, which keeps the local latches alive for as long as it needs them.
    EXPECT_TRUE(waitUntil([&] { return stateOf("orphan").empty(); }));
}

TEST_F(RegisteredThreadsTest, QueriesFindTheCallingAndTheStartedThread)
{
    EXPECT_EQ(ZarvoThreadCache_FindCurrentThreadId(), osThreadId());
    EXPECT_EQ(ZarvoThreadCache_FindThreadId(nullptr), -1);
    const size_t before = ZarvoThreadCache_CountThreads();

    Latch finish;
    std::atomic<int64_t> seenInside{0};
    ZarvoBasicThread thread("querying", [&](const std::string&) {
        seenInside = ZarvoThreadCache_FindCurrentThreadId();
        finish.wait();
    });
    // 0 is neither a tid nor the -1 of a failed lookup, so any other value shows that the body has
    // asked. By then the thread is recorded and tid() can be compared.
    ASSERT_TRUE(waitUntil([&] { return seenInside.load() != 0; }));
    EXPECT_EQ(seenInside.load(), thread.tid());
    EXPECT_EQ(ZarvoThreadCache_FindThreadId(thread.thread_object()), thread.tid());
    // Exact only because the new thread is held at finish and cannot leave the registry meanwhile.
    EXPECT_EQ(ZarvoThreadCache_CountThreads(), before + 1);

    std::ostringstream table;
    table << ZarvoThreadCachePrint();
    EXPECT_NE(table.str().find("querying" + std::string(32, '.')), std::string::npos) << table.str();
    finish.open();
    thread.join();
}

// The object of a thread may go, joinable or detached, before the new thread
// has taken up its start request. The thread below is held before it
// registers, exactly as a ZarvoBasicThread body registers itself.
TEST_F(RegisteredThreadsTest, ObjectDeletedBeforeItsThreadRegisteredStillLeaves)
{
    struct Gates
    {
        std::string name;
        Latch registerNow, registered, finish;
    };
    for (const bool detachedFirst : {false, true}) {
        // Shared with the thread, which may outlive a failed check.
        auto gates = std::make_shared<Gates>();
        gates->name = detachedFirst ? "detachedEarly" : "deletedEarly";
        const std::string& name = gates->name;
        // Request, creation and attachment are made by hand here, so that the deletion can be
        // placed before the thread's registration, which a real start would leave to chance.
        ASSERT_EQ(ZarvoThreadCache_PreregisterThreadName(name.c_str(), true), 0);
        auto thread = std::make_unique<boost::thread>([gates] {
            gates->registerNow.wait();
            ZarvoThreadCache_RegisterCurrentThread(gates->name.c_str());
            gates->registered.open();
            gates->finish.wait();
            ZarvoThreadCache_UnregisterCurrentThread();
        });
        EXPECT_EQ(ZarvoThreadCache_PostregisterThread(thread.get(), name.c_str(), true), 0);
        if (detachedFirst)
            thread->detach();
        // The entry is still a mere request at this point. In the detached round the object has no
        // thread id any more, so only its address can lead to the entry.
        ZarvoThreadCache_UnregisterThread(thread.get()); // what ~ZarvoBasicThread reports
        if (!detachedFirst)
            thread->detach();
        // By now the object is detached in both rounds: destroying a joinable boost::thread can
        // end the program, depending on how Boost is configured.
        thread.reset();

        gates->registerNow.open();
        EXPECT_TRUE(gates->registered.wait());
        EXPECT_EQ(stateOf(name), "CRASHING") << name << ": the deletion is remembered";
        gates->finish.open();
        // The deletion was counted before the thread registered; its own unregistering and its
        // exit are the two endings still to come.
        EXPECT_TRUE(waitUntil([&] { return stateOf(name).empty(); })) << name << " stays as " << stateOf(name);
    }
}

// Two threads of one name started back to back, as a service starts its
// workers: each has a start request of its own, whichever of them runs
// first, and each is listed once and leaves after its end.
TEST_F(RegisteredThreadsTest, ThreadsOfOneNameStartedBackToBackAreEachListed)
{
    struct Twin
    {
        Latch registerNow, registered, finish;
        std::unique_ptr<boost::thread> thread;
    };
    struct Row
    {
        const char* name;
        bool secondRegistersBeforeAnyAttach;
    };
    // In the second row the thread started last registers while no object is attached yet, so it
    // may find the request meant for its twin. Both must still end up with an entry each.
    const Row rows[] = {{"twinsAttachedFirst", false}, {"twinsSecondRunsFirst", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = row.name;
        // Shared with the threads, which may outlive a failed check.
        auto twins = std::make_shared<std::array<Twin, 2>>();
        for (Twin& twin : *twins) {
            ASSERT_EQ(ZarvoThreadCache_PreregisterThreadName(name.c_str(), true), 0);
            // The reference to twin points into the shared array, and the captured pointer keeps
            // that array alive for as long as the thread runs.
            twin.thread = std::make_unique<boost::thread>([twins, &twin, name] {
                twin.registerNow.wait();
                ZarvoThreadCache_RegisterCurrentThread(name.c_str());
                twin.registered.open();
                twin.finish.wait();
                ZarvoThreadCache_UnregisterCurrentThread();
            });
        }
        Twin& first = (*twins)[0];
        Twin& second = (*twins)[1];
        if (row.secondRegistersBeforeAnyAttach) {
            second.registerNow.open();
            ASSERT_TRUE(second.registered.wait());
        }
        for (Twin& twin : *twins)
            EXPECT_EQ(ZarvoThreadCache_PostregisterThread(twin.thread.get(), name.c_str(), true), 0);
        first.registerNow.open();
        second.registerNow.open();
        ASSERT_TRUE(first.registered.wait());
        ASSERT_TRUE(second.registered.wait());
        // Counts entries of the name in the RUNNING state: 1 would mean that the twins had been
        // merged into a single entry.
        EXPECT_EQ(test::registeredThreads(name, "RUNNING").size(), 2u) << ZarvoThreadCachePrint();

        for (Twin& twin : *twins) {
            twin.finish.open();
            // The join brings the return of the function and the native exit, and the call after
            // it reports the deletion, so each twin passes through all three endings.
            twin.thread->join();
            ZarvoThreadCache_UnregisterThread(twin.thread.get()); // what ~ZarvoBasicThread reports
            twin.thread.reset();
        }
        EXPECT_TRUE(waitUntil([&] { return test::registeredThreads(name).empty(); }))
            << "entries stay:\n"
            << ZarvoThreadCachePrint();
    }
}

// Threads whose objects go at every moment of their start: none may stay.
// A thread registers itself only once it runs, so the count is awaited after
// every body has run; before that it can match while a thread has yet to come.
TEST_F(RegisteredThreadsTest, ChurnedThreadsAllLeaveTheRegistry)
{
    const int threads = 600;
    const size_t before = ZarvoThreadCache_CountThreads();
    // Shared with the bodies, since a detached thread may still count after a failed test has
    // returned.
    auto ran = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < threads; ++i) {
        auto thread = std::make_unique<ZarvoBasicThread>(("churn" + std::to_string(i)).c_str(),
                                                         [ran](const std::string&) { ++*ran; });
        // With 600 threads each way of letting the object go is used 200 times, at whatever point
        // of its start the thread has reached.
        switch (i % 3) {
        case 0:
            break; // deleted at once, detaching the thread
        case 1:
            thread->detach();
            break;
        case 2:
            thread->join();
            break;
        }
    }
    EXPECT_TRUE(waitUntil([&] { return ran->load() == threads && ZarvoThreadCache_CountThreads() == before; }))
        << ran->load() << " of " << threads << " ran; " << ZarvoThreadCache_CountThreads() - before
        << " entries stay:\n"
        << ZarvoThreadCachePrint();
}

// One thread-specific key per registered thread would run out after about a
// thousand threads; every one of these must still be recorded.
TEST_F(RegisteredThreadsTest, ThousandsOfShortThreadsAreAllRecorded)
{
    const int threads = 1500;
    const size_t before = ZarvoThreadCache_CountThreads();
    std::atomic<int> recorded{0};
    for (int i = 0; i < threads; ++i) {
        ZarvoBasicThread thread("short", [&recorded](const std::string&) {
            if (ZarvoThreadCache_FindCurrentThreadId() != -1)
                ++recorded;
        });
        // Joined in each round, so the threads run one after another and it is their total, not
        // their number at one time, that is tested.
        thread.join();
    }
    EXPECT_EQ(recorded.load(), threads);
    // Needs no polling: each thread was joined and its object destroyed at the end of its round,
    // so all three endings have come.
    EXPECT_EQ(ZarvoThreadCache_CountThreads(), before);

    Latch finish;
    ZarvoBasicThread last("lastOfMany", [&finish](const std::string&) { finish.wait(); });
    EXPECT_TRUE(waitUntil([&] { return stateOf("lastOfMany") == "RUNNING"; }));
    finish.open();
    last.join();
    // The object last is still in scope, so its entry waits for the deletion and is not yet gone.
    EXPECT_EQ(stateOf("lastOfMany"), "WASTE");
}

} // namespace
} // namespace zarvo
