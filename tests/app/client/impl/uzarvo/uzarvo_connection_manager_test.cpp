// The session's device connection cache: its operations with their log
// lines, what a replaced or removed wrapper does to its connection, connects
// that calls for one host share, and many threads on one cache.
#include "app/client/impl/uzarvo/uzarvo_connection_manager.h"

#include "support/log_capture.h"
#include "support/scripted_device_connection.h"
#include "support/sockets_test_config.h"
#include "support/threads_test_util.h"
#include "util/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zarvo {
namespace {

// The fixture keeps its own reference to the framing, so a test can still ask whether the
// connection was closed after the wrapper over it is gone. The cache and the log capture are new
// for each test, so log counts start from nothing.
class UZarvoConnectionManagerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { zarvo_test::readTestConfiguration("logSetting=*.all\n"); }

    UZarvoConnectionManager cache_;
    boost::shared_ptr<ScriptedFraming> framing_ = boost::make_shared<ScriptedFraming>();
    LogCapture log_;
};

// Lookup compares the host string as it was given: after "dev" was added, "Dev" still misses. A
// miss returns null and leaves its own log line, which is checked before anything is added.
TEST_F(UZarvoConnectionManagerTest, HandsOutWhatWasAddedPerHostSpelling)
{
    EXPECT_EQ(nullptr, cache_.getConnection("dev"));
    EXPECT_TRUE(log_.contains("No cached micro connection to dev"));

    const auto wrapper = scriptedDeviceConnection(framing_);
    cache_.addConnection("dev", wrapper);
    EXPECT_TRUE(log_.contains("Added micro connection to dev to cache"));
    EXPECT_EQ(wrapper, cache_.getConnection("dev"));
    EXPECT_TRUE(log_.contains("Re-using cached micro connection to dev"));
    EXPECT_EQ(nullptr, cache_.getConnection("Dev"));
}

// The framing is closed behind the cache's back, and getConnection() returns the wrapper all the
// same. Callers that need a live connection have to test isOpen() themselves or go through
// connectOnce(), which does look at it.
TEST_F(UZarvoConnectionManagerTest, HandsOutAClosedWrapperUntested)
{
    const auto wrapper = scriptedDeviceConnection(framing_);
    cache_.addConnection("dev", wrapper);
    framing_->markClosed();
    EXPECT_EQ(wrapper, cache_.getConnection("dev"));
}

// The cache holds the only reference to the first wrapper, so replacing it destroys the wrapper,
// and that closes its framing. Replacing does not itself close the connection, as the second half
// shows.
TEST_F(UZarvoConnectionManagerTest, ReplacingReleasesTheEarlierWrapper)
{
    cache_.addConnection("dev", scriptedDeviceConnection(framing_));
    const auto second = boost::make_shared<ScriptedFraming>();
    cache_.addConnection("dev", scriptedDeviceConnection(second));
    EXPECT_TRUE(framing_->isClosed());
    EXPECT_TRUE(second->isOpen());

    // A wrapper that a request still holds stays open when replaced.
    const auto held = cache_.getConnection("dev");
    // The second wrapper now has two owners, the cache and held. Replacing drops only the cache's
    // reference, so a request in progress keeps its connection.
    cache_.addConnection("dev", scriptedDeviceConnection(boost::make_shared<ScriptedFraming>()));
    EXPECT_TRUE(second->isOpen());
    EXPECT_TRUE(held->isOpen());
}

// Removing, unlike replacing, closes the connection even though someone else still holds the
// wrapper. The test keeps its own reference, so the one close call counted here cannot come from
// the wrapper's destruction.
TEST_F(UZarvoConnectionManagerTest, RemovingClosesAnOpenConnection)
{
    const auto wrapper = scriptedDeviceConnection(framing_);
    cache_.addConnection("dev", wrapper);
    cache_.removeConnection("dev");
    EXPECT_FALSE(wrapper->isOpen());
    EXPECT_EQ(1, framing_->closeCalls());
    EXPECT_EQ(nullptr, cache_.getConnection("dev"));
    EXPECT_EQ(1u, log_.linesContaining("Closing micro connection to dev").size());
    EXPECT_TRUE(log_.contains("Removing micro connection to dev from cache"));
}

// A connection that is already closed must not be closed a second time, and an unknown host is no
// error. markClosed() does not count as a close call, so the counter has to stay at 0. The removal
// is logged even for the host that was never added.
TEST_F(UZarvoConnectionManagerTest, RemovingAClosedOrUnknownHostOnlyForgets)
{
    const auto wrapper = scriptedDeviceConnection(framing_);
    cache_.addConnection("dev", wrapper);
    framing_->markClosed();
    cache_.removeConnection("dev");
    cache_.removeConnection("other");
    EXPECT_EQ(0, framing_->closeCalls());
    EXPECT_FALSE(log_.contains("Closing micro connection"));
    EXPECT_TRUE(log_.contains("Removing micro connection to other from cache"));
    EXPECT_EQ(nullptr, cache_.getConnection("dev"));
    EXPECT_EQ(nullptr, cache_.getConnection("other"));
}

// Clearing works like replacing, not like removing: it lets go of the wrappers without closing
// them. The connection of "a" closes because nobody else holds its wrapper, while that of "b"
// stays open through heldWrapper.
TEST_F(UZarvoConnectionManagerTest, ClearReleasesEveryWrapper)
{
    const auto held = boost::make_shared<ScriptedFraming>();
    const auto heldWrapper = scriptedDeviceConnection(held);
    cache_.addConnection("a", scriptedDeviceConnection(framing_));
    cache_.addConnection("b", heldWrapper);
    cache_.clear();
    EXPECT_TRUE(framing_->isClosed());
    EXPECT_TRUE(held->isOpen());
    EXPECT_EQ(nullptr, cache_.getConnection("a"));
    EXPECT_EQ(nullptr, cache_.getConnection("b"));
}

TEST_F(UZarvoConnectionManagerTest, ConnectOnceConnectsOnlyWithoutAnOpenWrapper)
{
    int connects = 0;
    // Builds a connect function that counts its runs and hands out the given wrapper, so the count
    // tells whether connectOnce() really connected or used the cache.
    const auto connectTo = [&connects](const UZarvoConnectionWrapperPtr& wrapper) {
        return [&connects, wrapper] {
            ++connects;
            return DeviceConnectOutcome{wrapper};
        };
    };
    const auto first = scriptedDeviceConnection(framing_);
    EXPECT_EQ(first, cache_.connectOnce("dev", connectTo(first)).wrapper);
    EXPECT_EQ(first, cache_.getConnection("dev"));
    EXPECT_TRUE(log_.contains("Added micro connection to dev to cache"));

    // The cached wrapper is open, so this function must not run. If it did, the result would be
    // null and the count would be 2.
    EXPECT_EQ(first, cache_.connectOnce("dev", connectTo(nullptr)).wrapper);
    EXPECT_EQ(1, connects);

    // A closed wrapper counts as none: the next call connects, raising the count from 1 to 2, and
    // the new wrapper takes the old one's place in the cache.
    framing_->markClosed();
    const auto second = scriptedDeviceConnection(boost::make_shared<ScriptedFraming>());
    EXPECT_EQ(second, cache_.connectOnce("dev", connectTo(second)).wrapper);
    EXPECT_EQ(second, cache_.getConnection("dev"));
    EXPECT_EQ(2, connects);
}

TEST_F(UZarvoConnectionManagerTest, AFailedConnectCachesNothingAndTheNextCallConnectsAgain)
{
    const DeviceConnectOutcome refused =
        cache_.connectOnce("dev", [] { return DeviceConnectOutcome{nullptr, Event::NO_INTERNET_ACCESS}; });
    EXPECT_EQ(nullptr, refused.wrapper);
    EXPECT_EQ(Event::NO_INTERNET_ACCESS, refused.eventCode);
    EXPECT_EQ(nullptr, cache_.getConnection("dev"));

    // The exception reaches the caller, and it must also end the running connect for this host.
    // Otherwise the call below would wait for a connect that never finishes instead of making its
    // own.
    EXPECT_THROW(cache_.connectOnce("dev", []() -> DeviceConnectOutcome { throw std::runtime_error("no memory"); }),
                 std::runtime_error);

    const auto wrapper = scriptedDeviceConnection(framing_);
    EXPECT_EQ(wrapper, cache_.connectOnce("dev", [&wrapper] { return DeviceConnectOutcome{wrapper}; }).wrapper);
}

// A device may keep only its newest session: requests that come while a
// connect runs must not connect again, whether that connect succeeds or fails.
TEST_F(UZarvoConnectionManagerTest, CallsWhileAConnectRunsShareItsOutcome)
{
    // One of the six callers runs the connect and the other five wait for it, which is why the log
    // is expected to show callers - 1 waiting lines.
    const size_t callers = 6;
    // The failing connect first: it leaves the cache empty for the other.
    for (const bool succeeds : {false, true}) {
        SCOPED_TRACE(succeeds);
        log_.clear();
        // Holds the connect open until the five others are known to wait. Without it the failing
        // connect could end before a late thread arrives, and that thread would rightly connect
        // again and spoil the count.
        test::Latch connectMayEnd;
        std::atomic<int> connects{0};
        const DeviceConnectOutcome made =
            succeeds ? DeviceConnectOutcome{scriptedDeviceConnection(boost::make_shared<ScriptedFraming>())}
                     : DeviceConnectOutcome{nullptr, Event::NO_INTERNET_ACCESS};
        const auto connect = [&] {
            ++connects;
            connectMayEnd.wait();
            return made;
        };
        // Sized before the threads start, so that each thread writes only its own element and
        // needs no lock.
        std::vector<DeviceConnectOutcome> outcomes(callers);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < callers; ++i)
            threads.emplace_back([&, i] { outcomes[i] = cache_.connectOnce("dev", connect); });
        // An expectation rather than an assertion: after a timeout the latch must still be opened
        // and the threads joined, since destroying a joinable std::thread ends the process.
        EXPECT_TRUE(test::waitUntil(
            [&] { return log_.linesContaining("Waiting for the running connect to dev").size() == callers - 1; }));
        connectMayEnd.open();
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(1, connects.load());
        for (const DeviceConnectOutcome& outcome : outcomes) {
            EXPECT_EQ(made.wrapper, outcome.wrapper);
            EXPECT_EQ(made.eventCode, outcome.eventCode);
        }
        // Null after the failing round, the shared wrapper after the other one.
        EXPECT_EQ(made.wrapper, cache_.getConnection("dev"));
    }
}

// Mixes the operations on three hosts from eight threads. Nothing is checked while they run,
// because the order is open; the test asks only that the cache survives and ends up empty.
TEST(UZarvoConnectionManagerThreadsTest, ManyThreadsOnOneCache)
{
    zarvo_test::readTestConfiguration("");
    UZarvoConnectionManager cache;
    const std::vector<std::string> hosts = {"a", "b", "c"};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&cache, &hosts, t] {
            for (int i = 0; i < 200; ++i) {
                // The host repeats every 3 steps and the operation every 4, so 12 steps in a row
                // pair each operation with each host. The thread number shifts the pattern, so
                // threads are at different places in it.
                const std::string& host = hosts[(t + i) % hosts.size()];
                switch ((t + i) % 4) {
                case 0: cache.addConnection(host, scriptedDeviceConnection(boost::make_shared<ScriptedFraming>())); break;
                case 1: cache.removeConnection(host); break;
                case 2:
                    // The local pointer keeps the wrapper alive while another thread removes or
                    // replaces it in the cache.
                    if (const auto wrapper = cache.getConnection(host))
                        wrapper->isOpen();
                    break;
                default:
                    // Clearing is kept rare so that the cache is filled for much of the run: only
                    // the threads with an even number get here with a matching i, each of them
                    // twice, for example thread 0 at i = 3 and i = 103.
                    if (i % 50 == 3)
                        cache.clear();
                }
            }
        });
    for (auto& thread : threads)
        thread.join();
    // What the threads leave behind depends on their timing, so one last clear brings the cache to
    // a known state.
    cache.clear();
    for (const auto& host : hosts)
        EXPECT_EQ(nullptr, cache.getConnection(host));
}

} // namespace
} // namespace zarvo
