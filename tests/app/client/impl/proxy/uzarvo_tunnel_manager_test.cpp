// The session's device connection cache, driven by a counting connector.
#include "app/client/impl/proxy/uzarvo_tunnel_manager.h"

#include "app/common/connection/framing_connection_adapter.h"
#include "support/log_capture.h"
#include "support/packet_log_level.h"
#include "support/scripted_framing.h"
#include "support/sockets_test_config.h"
#include "support/test_session.h"
#include "support/threads_test_util.h"
#include "util/event.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

namespace zarvo {
namespace {

// Takes the place of the real connect: each call builds a ScriptedFraming, files it under its host
// so that a test can spoil it later, and hands it back inside a FramingConnectionAdapter. Connects
// may run on several threads at once, hence the atomics and the mutex.
class CountingConnector
{
public:
    // Two nested lambdas: the outer one ignores its session and returns the factory that connects.
    // Both hold a bare this, so the connector must outlive any cache made from it.
    UZarvoTunnelManager::FactoryMaker maker()
    {
        return [this](const std::shared_ptr<SessionInterface>&) {
            return [this](std::shared_ptr<::AbstractConnection>& connection, const std::string& host, int& error) {
                return connect(connection, host, error);
            };
        };
    }

    std::atomic<int> connects{0};
    // Passed on to the adapter; false makes a peer that the cache turns down.
    std::atomic<bool> microDevice{true};
    // Called inside a connect, before it ends.
    std::function<void(const std::string&)> during;
    // The newest framing for a host replaces the earlier one, so after a reconnect the old framing
    // can no longer be reached here.
    std::map<std::string, boost::shared_ptr<ScriptedFraming>> framings;
    std::mutex mutex;

private:
    bool connect(std::shared_ptr<::AbstractConnection>& connection, const std::string& host, int&)
    {
        ++connects;
        if (during)
            during(host);
        auto framing = boost::make_shared<ScriptedFraming>(host);
        {
            // Held for the map only. Were it held around the hook too, dev1's connect in
            // DifferentHostsConnectInParallel would wait, lock in hand, for a dev2 connect that
            // could not get in.
            std::lock_guard<std::mutex> lock(mutex);
            framings[host] = framing;
        }
        connection = std::make_shared<FramingConnectionAdapter>(framing, microDevice);
        return true;
    }
};

class TunnelManagerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { zarvo_test::readTestConfiguration(""); }

    CountingConnector connector_;
    // Declared after connector_, whose address its factory holds: it is built later and destroyed
    // first.
    UZarvoTunnelManager cache_{connector_.maker()};
    std::shared_ptr<TestSession> session_ = TestSession::create();
};

TEST_F(TunnelManagerTest, CallersForOneHostShareOneConnect)
{
    // The sleep keeps the first connect running while the other thread calls in. A thread that
    // comes later still finds the cached connection, so the count is 1 either way.
    connector_.during = [](const std::string&) { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
    std::shared_ptr<::AbstractConnection> first, second;
    std::thread a([&] {
        int error = 0;
        first = cache_.getOrCreateConnection("dev1", session_, error);
    });
    std::thread b([&] {
        int error = 0;
        second = cache_.getOrCreateConnection("dev1", session_, error);
    });
    a.join();
    b.join();
    EXPECT_EQ(1, connector_.connects.load());
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
}

// The two ways a cached connection goes stale. A packet framing that its
// keep-alive closes stops its receive queue at once, but reads open until
// its receive path has unwound: on a busy machine the next open came first
// and waited out the stream's open limit on the dead framing.
TEST_F(TunnelManagerTest, StaleEntryIsDroppedAndReplaced)
{
    struct Row
    {
        const char* name;
        std::function<void(ScriptedFraming&)> makeStale;
        // What isOpen() should say after makeStale. It is true in the second row although the
        // connection can carry no streams, so isOpen() alone cannot tell a usable entry from a
        // stale one.
        bool stillReadsOpen;
    };
    const Row rows[] = {
        {"every path failed", [](ScriptedFraming& framing) { framing.markClosed(); }, false},
        {"closed by its keep-alive, state not yet failed",
         [](ScriptedFraming& framing) { framing.rcvdQueue()->stop(); }, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int connectsBefore = connector_.connects.load();
        int error = 0;
        std::shared_ptr<::AbstractConnection> first = cache_.getOrCreateConnection("dev1", session_, error);
        ASSERT_TRUE(first);
        row.makeStale(*connector_.framings["dev1"]);
        EXPECT_EQ(row.stillReadsOpen, first->isOpen());
        EXPECT_FALSE(UZarvoTunnelManager::carriesStreams(first));
        PacketLogLevel trace(Log::DEFAULT, LogMask::trace);
        LogCapture log;
        EXPECT_FALSE(cache_.getConnection("dev1"));
        EXPECT_TRUE(log.contains("Removing closed micro tunnel to dev1 from cache"));
        std::shared_ptr<::AbstractConnection> second = cache_.getOrCreateConnection("dev1", session_, error);
        EXPECT_TRUE(second);
        EXPECT_NE(first, second);
        // One connect made first and one made second; the getConnection() between them drops the
        // entry without connecting. The count goes from 0 to 2 in the first row and from 2 to 4 in
        // the next.
        EXPECT_EQ(connectsBefore + 2, connector_.connects.load());
        EXPECT_TRUE(log.contains("Added micro tunnel to dev1 to cache"));
        // Clears the replacement, so that the next row starts with a connect of its own.
        cache_.removeConnection("dev1");
    }
}

// The connect itself succeeds here, yet the caller gets no connection and none stays in the cache.
TEST_F(TunnelManagerTest, PeerThatIsNotAMicroDeviceIsNotKept)
{
    connector_.microDevice = false;
    int error = 0;
    LogCapture log;
    EXPECT_FALSE(cache_.getOrCreateConnection("dev1", session_, error));
    EXPECT_FALSE(cache_.getConnection("dev1"));
    EXPECT_TRUE(log.contains("Make a uZarvo stream on something not a uzarvo connection"));
}

TEST_F(TunnelManagerTest, DifferentHostsConnectInParallel)
{
    test::Latch secondStarted;
    // dev1's connect waits inside the hook until dev2's has begun. If the cache ran one connect at
    // a time and dev1 came first, the latch could not open during that wait.
    connector_.during = [&](const std::string& host) {
        if (host == "dev2")
            secondStarted.open();
        else
            secondStarted.wait();
    };
    std::thread a([&] {
        int error = 0;
        EXPECT_TRUE(cache_.getOrCreateConnection("dev1", session_, error));
    });
    std::thread b([&] {
        int error = 0;
        EXPECT_TRUE(cache_.getOrCreateConnection("dev2", session_, error));
    });
    a.join();
    b.join();
    EXPECT_TRUE(secondStarted.isOpen()) << "dev1's connect was still running when dev2's began";
}

TEST_F(TunnelManagerTest, WithoutAConnectorEveryConnectFails)
{
    UZarvoTunnelManager cache{UZarvoTunnelManager::FactoryMaker()};
    int error = 0;
    EXPECT_FALSE(cache.getOrCreateConnection("dev1", session_, error));
}

// The logged-out session refuses the connect, and its NOT_LOGGED_IN in error shows that the
// default factory asked it.
TEST_F(TunnelManagerTest, DefaultFactoryConnectsThroughTheSession)
{
    UZarvoTunnelManager cache;
    session_->setLoggedIn(false);
    int error = 0;
    EXPECT_FALSE(cache.getOrCreateConnection("dev1", session_, error));
    EXPECT_EQ(error, Event::NOT_LOGGED_IN);
}

} // namespace
} // namespace zarvo
