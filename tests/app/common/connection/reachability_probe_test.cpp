// The reachability probe against socat services on loopback: one that
// answers, one that accepts and closes, one that stays silent; plus refused
// and unresolvable hosts, cancel and destruction races.
#include "app/common/connection/reachability_probe.h"
#include "base/log.h"
#include "support/configuration_test_dir.h"
#include "support/framework_test_util.h"
#include "support/log_capture.h"
#include "support/startup_external_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace zarvo {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Waits, bounded, until the probe is done.
bool settles(const ReachabilityProbe& probe, std::chrono::milliseconds limit = 20s)
{
    const auto end = Clock::now() + limit;
    while (!probe.done() && Clock::now() < end)
        std::this_thread::sleep_for(2ms);
    return probe.done();
}

class ReachabilityProbeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (ExternalPeer::findProgram("socat").empty())
            GTEST_SKIP() << "socat is not installed";
        framework_test::configure({"disableReachabilityProbe=0"});
    }

    // Starts socat on a free loopback port with the given answer and points the probe there.
    void serve(const std::string& answer)
    {
        port_ = ExternalPeer::freeLoopbackPort(ExternalPeer::Protocol::tcp);
        ASSERT_TRUE(service_.start({ExternalPeer::findProgram("socat"),
                                    "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork",
                                    answer},
                                   dir_.file("socat.log"), ExternalPeer::Protocol::tcp, port_));
        usePort(port_);
    }
    static void usePort(uint16_t port) { framework_test::configure({"probeServicePort=" + std::to_string(port)}); }

    ConfigurationTestDir dir_;
    ExternalPeer service_;
    uint16_t port_ = 0;
};

TEST_F(ReachabilityProbeTest, DisabledSucceedsAtOnce)
{
    framework_test::configure({"disableReachabilityProbe=1", "probeServicePort=1"});
    const auto probe = ReachabilityProbe::create("127.0.0.1");
    probe->start();
    EXPECT_TRUE(probe->done());
    EXPECT_TRUE(probe->succeeded());
    const auto before = Clock::now();
    EXPECT_TRUE(probe->waitUntilDoneOrTimeout(1000));
    EXPECT_LT(Clock::now() - before, 100ms);
}

TEST_F(ReachabilityProbeTest, AServiceThatSendsMakesItSucceed)
{
    serve("SYSTEM:'echo ok'");
    const auto probe = ReachabilityProbe::create("127.0.0.1");
    EXPECT_FALSE(probe->done());
    probe->start();
    EXPECT_TRUE(probe->waitUntilDoneOrTimeout(10000));
    EXPECT_TRUE(probe->done());

    // Later than the limit after start: the answer as it stands, at once.
    const auto before = Clock::now();
    EXPECT_TRUE(probe->waitUntilDoneOrTimeout(0));
    EXPECT_LT(Clock::now() - before, 50ms);

    probe->cancel();
    EXPECT_TRUE(probe->done());
    EXPECT_FALSE(probe->succeeded());
}

TEST_F(ReachabilityProbeTest, AServiceThatClosesGivesNoAnswer)
{
    serve("EXEC:true");
    const auto probe = ReachabilityProbe::create("127.0.0.1");
    probe->start();
    const auto before = Clock::now();
    EXPECT_FALSE(probe->waitUntilDoneOrTimeout(1000));
    const auto waited = Clock::now() - before;
    EXPECT_GE(waited, 950ms);
    EXPECT_LT(waited, 1500ms);
    EXPECT_FALSE(probe->done());
}

TEST_F(ReachabilityProbeTest, RefusedOrUnresolvableFails)
{
    usePort(ExternalPeer::freeLoopbackPort(ExternalPeer::Protocol::tcp));
    for (const char* host : {"127.0.0.1", "no-such-host.invalid"}) {
        SCOPED_TRACE(host);
        const auto probe = ReachabilityProbe::create(host);
        probe->start();
        ASSERT_TRUE(settles(*probe));
        EXPECT_FALSE(probe->succeeded());
        EXPECT_FALSE(probe->waitUntilDoneOrTimeout(1000));
    }
}

TEST_F(ReachabilityProbeTest, StartAfterCancelOpensNothing)
{
    serve("SYSTEM:'echo ok'");
    LogSetting saved(true);
    Log::enableEnum(Log::CONNECTION, LogMask::trace, __FILE__, __LINE__);
    LogCapture log;
    const auto probe = ReachabilityProbe::create("127.0.0.1");
    probe->cancel();
    probe->start();
    // Written as start returns early, before it resolves or connects
    // anything: nothing is left to run that could change the outcome.
    EXPECT_TRUE(log.contains("Probe was cancelled before start"));
    EXPECT_TRUE(probe->done());
    EXPECT_FALSE(probe->succeeded());
    EXPECT_FALSE(probe->waitUntilDoneOrTimeout(1000));
}

TEST_F(ReachabilityProbeTest, CancelAndDestroyWhileSteps)
{
    serve("EXEC:'sleep 5'");
    for (int i = 0; i < 40; ++i) {
        const auto probe = ReachabilityProbe::create("127.0.0.1");
        probe->start();
        std::this_thread::sleep_for(std::chrono::microseconds(i * 50));
        if (i % 2 == 0) {
            // A waiter on another thread is released by the cancel.
            std::thread waiter([&probe] { EXPECT_FALSE(probe->waitUntilDoneOrTimeout(10000)); });
            probe->cancel();
            waiter.join();
            EXPECT_TRUE(probe->done());
            EXPECT_FALSE(probe->succeeded());
        }
        // Destroying the handle with the step still pending leaves the handlers to end it.
    }
}

TEST_F(ReachabilityProbeTest, DoneIsNeverSeenBeforeSucceeded)
{
    serve("SYSTEM:'echo ok'");
    // Rounds of a few probes, so that socat's listen backlog never overflows.
    for (int round = 0; round < 6; ++round) {
        std::vector<std::shared_ptr<ReachabilityProbe>> probes;
        for (int i = 0; i < 4; ++i)
            probes.push_back(ReachabilityProbe::create("127.0.0.1"));
        std::atomic<bool> reading{true};
        std::atomic<int> doneWithoutSuccess{0};
        std::thread reader([&] {
            while (reading)
                for (const auto& probe : probes)
                    if (probe->done() && !probe->succeeded())
                        ++doneWithoutSuccess;
        });
        for (const auto& probe : probes)
            probe->start();
        for (const auto& probe : probes)
            EXPECT_TRUE(probe->waitUntilDoneOrTimeout(10000));
        reading = false;
        reader.join();
        EXPECT_EQ(0, doneWithoutSuccess);
    }
}

} // namespace
} // namespace zarvo
