// Concurrency tests: workers, graceful and hard stops with pending
// operations, racing first uses of the process-wide service.
#include "util/zarvo_io_service.h"

#include "base/zarvothreadcache.h"
#include "support/descriptor_fault.h"
#include "support/log_capture.h"
#include "support/sockets_test_config.h"
#include "support/test_util.h"
#include "support/threads_test_util.h"
#include "util/udp_socket.h"
#include "util/zarvo_io_cache.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zarvo::ZarvoIoService;
using zarvo::ZarvoIoServiceSingleton;

constexpr auto zarvoIoServicePatience = 10s;

// Names of the registered threads that begin with `prefix`.
std::set<std::string> registeredThreads(const std::string& prefix)
{
    std::set<std::string> names;
    for (const auto& thread : zarvo::ZarvoThreadCache_DumpCacheAsJson()) {
        const std::string name = thread["name"].asString();
        if (name.compare(0, prefix.size(), prefix) == 0)
            names.insert(name);
    }
    return names;
}

// Workers register themselves once they run; wait (bounded) until `expected` shows.
std::set<std::string> awaitRegisteredThreads(const std::string& prefix, const std::set<std::string>& expected)
{
    const auto deadline = std::chrono::steady_clock::now() + zarvoIoServicePatience;
    std::set<std::string> names = registeredThreads(prefix);
    while (names != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
        names = registeredThreads(prefix);
    }
    return names;
}

// Finds the registry entry of a service by name.
Json::Value registryEntry(const std::string& name)
{
    for (const auto& entry : zarvo::ZarvoIoCache_DumpCacheAsJson())
        if (entry["name"].asString() == name)
            return entry;
    return Json::Value();
}

class IoServiceTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        zarvo::ZarvoThreadCache_RegisterMainThread("IoServiceTestMain");
        zarvo_test::readTestConfiguration("ioServiceSingletonWorkers=3\n");
    }
};

TEST_F(IoServiceTest, StartsOneWorkerForZeroAndIgnoresASecondStart)
{
    ZarvoIoService service("zero");
    service.start(0);
    EXPECT_EQ(1u, service.maxThreads());
    service.start(4);
    EXPECT_EQ(1u, service.maxThreads());
    EXPECT_EQ((std::set<std::string>{"zero_io_worker_0"}), awaitRegisteredThreads("zero_", {"zero_io_worker_0"}));
}

TEST_F(IoServiceTest, NamesWorkersAndNumbersThemFromZeroAgainAfterAStop)
{
    ZarvoIoService service("named");
    service.start(3);
    const std::set<std::string> three = {"named_io_worker_0", "named_io_worker_1", "named_io_worker_2"};
    EXPECT_EQ(three, awaitRegisteredThreads("named_", three));
    EXPECT_EQ(3u, service.countRunningThreads());

    service.stop();
    EXPECT_EQ(0u, service.maxThreads());
    EXPECT_EQ(std::set<std::string>{}, awaitRegisteredThreads("named_", {}));

    service.start(2);
    const std::set<std::string> two = {"named_io_worker_0", "named_io_worker_1"};
    EXPECT_EQ(two, awaitRegisteredThreads("named_", two));
    service.shutdown();
    service.start(1);
    EXPECT_EQ(1u, service.maxThreads());
}

bool logged(const zarvo::LogCapture& log, const std::string& pattern)
{
    for (const auto& line : log.lines())
        if (std::regex_search(line, std::regex(pattern)))
            return true;
    return false;
}

TEST_F(IoServiceTest, LogsStartsAndStops)
{
    zarvo::LogCapture log;
    ZarvoIoService service("logged");
    service.start(2);
    EXPECT_TRUE(logged(log, R"( IO service 0x[0-9a-f]+ started, created 2 IO thread\(s\) \[logged\]$)"));
    log.clear();
    service.start(2);
    EXPECT_TRUE(log.lines().empty()) << "a second start logs nothing";
    service.stop();
    EXPECT_TRUE(logged(log, R"( Joining 2 IO thread\(s\) \[logged\]$)"));
    EXPECT_TRUE(logged(log, R"( IO service 0x[0-9a-f]+ stopped, stopped 2 IO thread\(s\) \[logged\]$)"));
}

// Releasing a service on one of its own workers hands the last reference
// to a new thread, since a worker cannot join itself. Where no thread can
// start, the service is kept with its workers, and the process goes on.
// The child below runs it with the thread fault shim preloaded.
TEST(IoServiceRelease, OnItsOwnWorkerWithoutAThreadToSpareKeepsTheService)
{
    std::string output;
    // The kept service is never freed: that is the point.
    const bool detectLeaks = false;
    EXPECT_EQ(0, zarvo_test::runSelfWithArmableThreadFault("IoServiceReleaseChild.*", "ZARVO_RELEASE_CHILD",
                                                           detectLeaks, output))
        << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST(IoServiceReleaseChild, KeepsTheServiceWhenTheReleasingThreadCannotStart)
{
    if (!std::getenv("ZARVO_RELEASE_CHILD"))
        GTEST_SKIP() << "only run as the child of IoServiceRelease";
    zarvo::LogCapture log;
    auto service = ZarvoIoService::createStarted("keptOnItsWorker", 1);
    boost::asio::io_context& io = service->getIoService();
    std::promise<void> released;
    boost::asio::post(io, [&released, service = std::move(service)]() mutable {
        zarvo_test::armThreadFault(0, true);
        ZarvoIoService::release(std::move(service));
        zarvo_test::disarmThreadFault();
        released.set_value();
    });
    ASSERT_EQ(std::future_status::ready, released.get_future().wait_for(zarvoIoServicePatience));
    EXPECT_TRUE(log.contains("IO service [keptOnItsWorker] is kept with its workers: no thread to stop it"));
    EXPECT_EQ(0u, ZarvoIoService::awaitHandedOffDeletions(0s)) << "a deletion no thread took is not awaited";
    std::promise<void> ranAfter;
    boost::asio::post(io, [&ranAfter] { ranAfter.set_value(); });
    EXPECT_EQ(std::future_status::ready, ranAfter.get_future().wait_for(zarvoIoServicePatience))
        << "the kept service runs no more";
}

TEST_F(IoServiceTest, StopOfAServiceNeverStartedJoinsNothing)
{
    zarvo::LogCapture log;
    ZarvoIoService service("idle");
    service.stop();
    EXPECT_EQ(0u, service.maxThreads());
    EXPECT_FALSE(log.contains("Joining"));
    EXPECT_TRUE(logged(log, R"( IO service 0x[0-9a-f]+ stopped, stopped 0 IO thread\(s\) \[idle\]$)"));
}

TEST_F(IoServiceTest, RunsPostedHandlersOnItsWorkers)
{
    auto service = ZarvoIoService::createStarted("runs", 2);
    std::promise<std::thread::id> ran;
    boost::asio::post(service->getIoService(), [&ran] { ran.set_value(std::this_thread::get_id()); });
    auto future = ran.get_future();
    ASSERT_EQ(std::future_status::ready, future.wait_for(zarvoIoServicePatience));
    EXPECT_NE(std::this_thread::get_id(), future.get());
}

TEST_F(IoServiceTest, AThrowingHandlerDoesNotTakeItsWorkerDown)
{
    zarvo::LogCapture log;
    ZarvoIoService service("throwing");
    service.start(1);
    boost::asio::post(service.getIoService(), [] { throw std::runtime_error("handler failure"); });
    std::promise<void> later;
    boost::asio::post(service.getIoService(), [&later] { later.set_value(); });
    EXPECT_EQ(std::future_status::ready, later.get_future().wait_for(zarvoIoServicePatience));
    EXPECT_EQ(1u, service.countRunningThreads());
    EXPECT_TRUE(log.contains("handler failure"));
}

// A receive that nothing answers stays pending until its socket is closed.
struct PendingReceive
{
    explicit PendingReceive(const std::shared_ptr<ZarvoIoService>& service) : socket(service)
    {
        boost::system::error_code ec;
        socket.open_ipv4(ec);
        socket.bind_port(0, ec);
        socket.async_receive_from(boost::asio::buffer(data), sender,
                                  [this](const boost::system::error_code& error, std::size_t) {
                                      result.set_value(error);
                                  });
    }

    zarvo::udp::socket socket;
    std::array<char, 16> data{};
    boost::asio::ip::udp::endpoint sender;
    std::promise<boost::system::error_code> result;
};

TEST_F(IoServiceTest, StopWaitsForAPendingReceive)
{
    auto service = ZarvoIoService::createStarted("stopwait", 1);
    PendingReceive pending(service);
    auto stopped = std::async(std::launch::async, [&service] { service->stop(); });

    // The only way to see that stop has not returned is to give it time to.
    EXPECT_EQ(std::future_status::timeout, stopped.wait_for(200ms));
    boost::system::error_code ec;
    pending.socket.close(ec);
    ASSERT_EQ(std::future_status::ready, stopped.wait_for(zarvoIoServicePatience));
    auto result = pending.result.get_future();
    ASSERT_EQ(std::future_status::ready, result.wait_for(0s));
    EXPECT_EQ(boost::asio::error::operation_aborted, result.get());
}

TEST_F(IoServiceTest, ShutdownAbandonsAPendingReceive)
{
    auto service = ZarvoIoService::createStarted("shutdown", 1);
    PendingReceive pending(service);
    auto stopped = std::async(std::launch::async, [&service] { service->shutdown(); });
    ASSERT_EQ(std::future_status::ready, stopped.wait_for(zarvoIoServicePatience));
    EXPECT_EQ(0u, service->maxThreads());
    EXPECT_EQ(std::future_status::timeout, pending.result.get_future().wait_for(0s));
}

TEST_F(IoServiceTest, ProcessWideServiceIsCreatedOnceByRacingFirstUses)
{
    ZarvoIoServiceSingleton::cleanup();
    constexpr int kThreads = 16;
    std::vector<boost::asio::io_context*> seen(kThreads, nullptr);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < kThreads)
                std::this_thread::yield();
            seen[i] = &ZarvoIoServiceSingleton::instance();
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(kThreads, std::count(seen.begin(), seen.end(), seen[0]));
    EXPECT_EQ(3u, ZarvoIoServiceSingleton::instancePtr()->maxThreads());
    EXPECT_EQ(3u, registryEntry("ZarvoIoServiceSingleton")["max_threads"].asUInt());
    const std::set<std::string> workers = {"ZarvoIoServiceSingleton_io_worker_0",
                                           "ZarvoIoServiceSingleton_io_worker_1",
                                           "ZarvoIoServiceSingleton_io_worker_2"};
    EXPECT_EQ(workers, awaitRegisteredThreads("ZarvoIoServiceSingleton_", workers));

    ZarvoIoServiceSingleton::cleanup();
    EXPECT_TRUE(registryEntry("ZarvoIoServiceSingleton").isNull());
}

TEST_F(IoServiceTest, JoiningTheWorkersKeepsTheProcessWideServiceAndMakesNone)
{
    ZarvoIoServiceSingleton::cleanup();
    ZarvoIoServiceSingleton::joinWorkers();
    EXPECT_TRUE(registryEntry("ZarvoIoServiceSingleton").isNull()) << "no service is made only to be joined";

    const auto service = ZarvoIoServiceSingleton::instancePtr();
    PendingReceive pending(service);
    ZarvoIoServiceSingleton::joinWorkers();
    EXPECT_EQ(0u, service->maxThreads());
    EXPECT_EQ(service, ZarvoIoServiceSingleton::instancePtr());
    EXPECT_EQ(std::future_status::timeout, pending.result.get_future().wait_for(0s));
    ZarvoIoServiceSingleton::cleanup();
}

TEST_F(IoServiceTest, CleanupIsFollowedByANewStartedService)
{
    const auto first = ZarvoIoServiceSingleton::instancePtr();
    ZarvoIoServiceSingleton::cleanup();
    EXPECT_EQ(0u, first->maxThreads());

    std::promise<void> ran;
    boost::asio::post(ZarvoIoServiceSingleton::instance(), [&ran] { ran.set_value(); });
    EXPECT_EQ(std::future_status::ready, ran.get_future().wait_for(zarvoIoServicePatience));
    EXPECT_NE(first, ZarvoIoServiceSingleton::instancePtr());
    ZarvoIoServiceSingleton::cleanup();
}

TEST_F(IoServiceTest, RegistryListsLiveServices)
{
    {
        ZarvoIoService service("listed");
        service.start(2);
        const Json::Value entry = registryEntry("listed");
        EXPECT_EQ(2u, entry["max_threads"].asUInt());
        EXPECT_LE(entry["running_threads"].asUInt(), 2u);
    }
    EXPECT_TRUE(registryEntry("listed").isNull());
}

TEST(IoServiceRegistry, IsNullBeforeTheFirstServiceAndEmptyAfterTheLastOne)
{
    // A fresh process, so that no other test has created the registry yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const bool nullBefore = zarvo::ZarvoIoCache_DumpCacheAsJson().isNull();
            { ZarvoIoService only("only"); }
            const Json::Value after = zarvo::ZarvoIoCache_DumpCacheAsJson();
            std::exit(nullBefore && after.isArray() && after.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(IoServiceRegistry, PrintsATable)
{
    ZarvoIoService service("a_rather_long_service_name");
    std::ostringstream os;
    os << zarvo::ZarvoIoCachePrint();
    EXPECT_NE(std::string::npos,
              os.str().find("\na_rather_long_service_name          0          0 \n"))
        << os.str();
    EXPECT_EQ(0u, os.str().find("IO SERVICES: ")) << os.str();
}

// A service whose last reference goes on one of its own workers, as a
// socket's does when its last handler drops it, is stopped from another
// thread: a worker cannot join itself.
TEST_F(IoServiceTest, ItsLastReferenceDroppedOnItsOwnWorkerStopsItFromAnotherThread)
{
    auto service = ZarvoIoService::createStarted("droppedOnWorker", 1);
    EXPECT_EQ(std::set<std::string>{"droppedOnWorker_io_worker_0"},
              awaitRegisteredThreads("droppedOnWorker", {"droppedOnWorker_io_worker_0"}));
    boost::asio::io_context& io = service->getIoService();
    boost::asio::post(io, [service = std::move(service)]() mutable { service.reset(); });
    EXPECT_EQ(std::set<std::string>{}, awaitRegisteredThreads("droppedOnWorker", {}));
}

// A service of one worker whose last reference goes on that worker, inside
// a handler that then holds the worker until let go: the deletion handed to
// another thread cannot end before. `onWorker` runs there after the drop.
class DeletionHeldOnItsWorker
{
public:
    explicit DeletionHeldOnItsWorker(const std::string& name, std::function<void()> onWorker = [] {})
        : name_(name)
    {
        auto service = ZarvoIoService::createStarted(name, 1);
        boost::asio::io_context& io = service->getIoService();
        boost::asio::post(io, [gates = gates_, service = std::move(service), onWorker]() mutable {
            service.reset();
            onWorker();
            gates->dropped.open();
            gates->letGo.wait();
        });
    }
    ~DeletionHeldOnItsWorker() { letGo(); }
    DeletionHeldOnItsWorker(const DeletionHeldOnItsWorker&) = delete;
    DeletionHeldOnItsWorker& operator=(const DeletionHeldOnItsWorker&) = delete;

    bool handedOff() { return gates_->dropped.wait(); }
    void letGo() { gates_->letGo.open(); }
    // The service leaves the registry once its workers are joined.
    bool deleted() const { return registryEntry(name_).isNull(); }

private:
    struct Gates
    {
        zarvo::test::Latch dropped;
        zarvo::test::Latch letGo;
    };
    std::string name_;
    std::shared_ptr<Gates> gates_ = std::make_shared<Gates>();
};

// The two ways the process-wide service ends: for good, or for an exit.
const struct
{
    const char* name;
    void (*end)();
} processWideEnds[] = {
    {"cleanup", &ZarvoIoServiceSingleton::cleanup},
    {"joinWorkers", &ZarvoIoServiceSingleton::joinWorkers},
};

// Each test begins with no deletion of an earlier one still going.
class HandedOffDeletionTest : public IoServiceTest
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(0u, ZarvoIoService::awaitHandedOffDeletions(zarvoIoServicePatience)) << "earlier deletions are done";
    }
};

// A connection's service may be deleted on another thread as the library
// shuts down, or as a process that ends joins the shared workers: neither
// returns before that thread is done with it.
TEST_F(HandedOffDeletionTest, TheEndsOfTheProcessWideServiceReturnOnlyOnceAServiceDeletedOnAnotherThreadIsGone)
{
    for (const auto& row : processWideEnds) {
        SCOPED_TRACE(row.name);
        DeletionHeldOnItsWorker held(std::string("deletedAt_") + row.name);
        ASSERT_TRUE(held.handedOff());
        std::atomic<bool> letGo{false};
        auto ending = std::async(std::launch::async, [&] {
            row.end();
            return std::make_pair(letGo.load(), held.deleted());
        });

        // The only way to see that it has not returned is to give it time to.
        EXPECT_EQ(std::future_status::timeout, ending.wait_for(200ms));
        letGo = true;
        held.letGo();
        ASSERT_EQ(std::future_status::ready, ending.wait_for(zarvoIoServicePatience));
        const auto [afterLetGo, deleted] = ending.get();
        EXPECT_TRUE(afterLetGo) << "returned while the deletion was held";
        EXPECT_TRUE(deleted);
    }
    ZarvoIoServiceSingleton::cleanup();
}

TEST_F(HandedOffDeletionTest, AWaitGivesUpWithAWarningOnceItsPatienceRunsOut)
{
    DeletionHeldOnItsWorker held("stuckDeletion");
    ASSERT_TRUE(held.handedOff());
    zarvo::LogCapture log;
    EXPECT_EQ(1u, ZarvoIoService::awaitHandedOffDeletions(50ms));
    EXPECT_TRUE(log.contains("1 IO service(s) still being deleted on other threads, no longer awaited"));
    EXPECT_FALSE(held.deleted());

    held.letGo();
    EXPECT_EQ(0u, ZarvoIoService::awaitHandedOffDeletions(zarvoIoServicePatience));
    EXPECT_TRUE(held.deleted());
}

// As when the library is shut down from a callback on a connection's own
// thread: the deletion of its service joins that very thread.
TEST_F(HandedOffDeletionTest, AWaitDoesNotWaitOnAWorker)
{
    zarvo::LogCapture log;
    // Shared with the worker, which outlives the test if the wait holds it.
    auto leftOnWorker = std::make_shared<std::promise<std::size_t>>();
    DeletionHeldOnItsWorker held("awaitedOnItsWorker", [leftOnWorker] {
        leftOnWorker->set_value(ZarvoIoService::awaitHandedOffDeletions(2 * zarvoIoServicePatience));
    });
    auto left = leftOnWorker->get_future();
    ASSERT_EQ(std::future_status::ready, left.wait_for(zarvoIoServicePatience))
        << "the worker waits for the deletion that joins it";
    EXPECT_EQ(1u, left.get());
    EXPECT_TRUE(log.contains("1 IO service(s) still being deleted on other threads, not awaited on an IO thread"));

    held.letGo();
    EXPECT_EQ(0u, ZarvoIoService::awaitHandedOffDeletions(zarvoIoServicePatience));
    EXPECT_TRUE(held.deleted());
}

// As when an application's log callback shuts the library down while
// logging is unbuffered: a deleting thread writes its own lines.
TEST_F(HandedOffDeletionTest, AWaitDoesNotWaitOnADeletingThread)
{
    // Shared with the deleting thread, which outlives the test if the wait holds it.
    auto leftOnDeletingThread = std::make_shared<std::promise<std::size_t>>();
    zarvo::LogCapture log([leftOnDeletingThread](const std::string& text) {
        if (text.find("Joining 1 IO thread(s) [awaitedOnItsDeletingThread]") != std::string::npos)
            leftOnDeletingThread->set_value(ZarvoIoService::awaitHandedOffDeletions(2 * zarvoIoServicePatience));
    });
    DeletionHeldOnItsWorker held("awaitedOnItsDeletingThread");
    ASSERT_TRUE(held.handedOff());
    auto left = leftOnDeletingThread->get_future();
    ASSERT_EQ(std::future_status::ready, left.wait_for(zarvoIoServicePatience))
        << "the deleting thread waits for its own deletion";
    EXPECT_EQ(1u, left.get());

    held.letGo();
    EXPECT_EQ(0u, ZarvoIoService::awaitHandedOffDeletions(zarvoIoServicePatience));
    EXPECT_TRUE(held.deleted());
}

// Each test begins with no reactor kept and keeping allowed, and leaves none kept.
class OwnReactorReuseTest : public IoServiceTest
{
protected:
    void SetUp() override
    {
        ZarvoIoServiceSingleton::cleanup();
        ZarvoIoServiceSingleton::instancePtr();
    }
    void TearDown() override { ZarvoIoServiceSingleton::cleanup(); }

    static std::size_t servicesNamed(const std::string& name)
    {
        const Json::Value services = zarvo::ZarvoIoCache_DumpCacheAsJson();
        return std::count_if(services.begin(), services.end(),
                             [&name](const Json::Value& entry) { return entry["name"].asString() == name; });
    }

    static std::thread::id workerOf(ZarvoIoService& service)
    {
        // Shared with the handler, which may run after a wait that gave up.
        auto worker = std::make_shared<std::promise<std::thread::id>>();
        boost::asio::post(service.getIoService(), [worker] { worker->set_value(std::this_thread::get_id()); });
        auto id = worker->get_future();
        return id.wait_for(zarvoIoServicePatience) == std::future_status::ready ? id.get() : std::thread::id();
    }
};

TEST_F(OwnReactorReuseTest, AReleasedReactorServesTheNextOneOfItsNameOnTheSameWorker)
{
    zarvo::LogCapture log;
    auto first = ZarvoIoService::createOwnReactor("reused");
    const ZarvoIoService* const kept = first.get();
    const std::thread::id worker = workerOf(*first);
    first.reset();
    log.clear();

    const auto second = ZarvoIoService::createOwnReactor("reused");
    EXPECT_EQ(kept, second.get());
    EXPECT_EQ(worker, workerOf(*second));
    EXPECT_FALSE(logged(log, "started")) << "no thread was started for it";
    EXPECT_NE(kept, ZarvoIoService::createOwnReactor("otherName").get());
    EXPECT_EQ(1u, servicesNamed("reused"));
}

TEST_F(OwnReactorReuseTest, AFewAreKeptAndTheRestDeleted)
{
    std::vector<std::shared_ptr<ZarvoIoService>> reactors;
    for (std::size_t i = 0; i < ZarvoIoService::parkedReactorsAtMost + 2; ++i)
        reactors.push_back(ZarvoIoService::createOwnReactor("many"));
    reactors.clear();
    EXPECT_EQ(ZarvoIoService::parkedReactorsAtMost, servicesNamed("many"));
}

TEST_F(OwnReactorReuseTest, AStoppedReactorIsNotKept)
{
    zarvo::LogCapture log;
    auto stopped = ZarvoIoService::createOwnReactor("stopped");
    ZarvoIoService::release(std::move(stopped));
    EXPECT_EQ(0u, servicesNamed("stopped"));
    log.clear();
    const auto next = ZarvoIoService::createOwnReactor("stopped");
    EXPECT_TRUE(logged(log, R"( started, created 1 IO thread\(s\) \[stopped\]$)"));
}

// After a clean-up no thread of the library may be left, also from a
// connection released later, until the library is used anew.
TEST_F(OwnReactorReuseTest, TheEndsOfTheProcessWideServiceDeleteTheKeptReactorsAndKeepNoneAfter)
{
    for (const auto& row : processWideEnds) {
        SCOPED_TRACE(row.name);
        const std::string name = std::string("keptAt_") + row.name;
        ZarvoIoService::createOwnReactor(name);
        ASSERT_EQ(1u, servicesNamed(name));
        row.end();
        EXPECT_EQ(0u, servicesNamed(name));
        ZarvoIoService::createOwnReactor(name);
        EXPECT_EQ(0u, servicesNamed(name)) << "released after the end";

        ZarvoIoServiceSingleton::cleanup();
        ZarvoIoServiceSingleton::instancePtr();
        ZarvoIoService::createOwnReactor(name);
        EXPECT_EQ(1u, servicesNamed(name)) << "kept again once the process-wide service is made anew";
    }
}

// A path that asks for a thread of its own still runs where none starts,
// on the shared workers. The child below runs it with the thread fault shim.
TEST(IoServiceOwnReactor, WithoutAThreadToStartIsTheSharedService)
{
    std::string output;
    const bool detectLeaks = true;
    EXPECT_EQ(0, zarvo_test::runSelfWithArmableThreadFault("IoServiceOwnReactorChild.*", "ZARVO_OWN_REACTOR_CHILD",
                                                           detectLeaks, output))
        << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

class IoServiceOwnReactorChild : public IoServiceTest
{
};

TEST_F(IoServiceOwnReactorChild, IsTheSharedServiceWhenItsThreadCannotStart)
{
    if (!std::getenv("ZARVO_OWN_REACTOR_CHILD"))
        GTEST_SKIP() << "only run as the child of IoServiceOwnReactor";
    const std::shared_ptr<ZarvoIoService> shared = ZarvoIoServiceSingleton::instancePtr();
    zarvo::LogCapture log;
    zarvo_test::armThreadFault(0, true);
    const std::shared_ptr<ZarvoIoService> reactor = ZarvoIoService::createOwnReactor("noThread");
    zarvo_test::disarmThreadFault();
    EXPECT_EQ(shared, reactor);
    EXPECT_TRUE(log.contains("IO service [noThread] has no thread of its own; the shared workers run its work"));
    std::promise<void> ran;
    boost::asio::post(reactor->getIoService(), [&ran] { ran.set_value(); });
    EXPECT_EQ(std::future_status::ready, ran.get_future().wait_for(zarvoIoServicePatience));
    ZarvoIoServiceSingleton::cleanup();
}

} // namespace
