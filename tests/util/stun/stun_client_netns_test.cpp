// The whole NAT analysis against real STUN servers (stund: CHANGED-ADDRESS,
// coturn: OTHER-ADDRESS) and without any, NAT64 detection through the
// resolver, and the local address finder without a route. Runs only in the
// loopback-only namespace of netns_run.sh: the analysis would otherwise send
// to configured servers and ask the host's resolver.
#include "util/stun/stun_client.h"

#include "support/configuration_test_dir.h"
#include "support/netns_guard.h"
#include "support/callback_recorder.h"
#include "support/sockets_test_config.h"
#include "support/stun_responder.h"
#include "support/startup_external_peer.h"
#include "support/threads_test_util.h"
#include "util/zarvo_error.h"
#include "util/zarvo_io_service.h"

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace zarvo::stun;
using boost::asio::ip::make_address;
using Clock = std::chrono::steady_clock;

constexpr auto stunClientNetnsPatience = 10s;

using zarvo_test::udpEndpoint;

class NetnsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        zarvo_test::loopbackOnlyNamespaceMissing();
        zarvo_test::readTestConfiguration("stunServer=127.0.0.1\nstunServerDNS=127.0.0.1\nlogSetting=*.trace\n");
    }
    void SetUp() override
    {
        if (!zarvo_test::loopbackOnlyNamespaceMissing().empty())
            GTEST_SKIP() << zarvo_test::loopbackOnlyNamespaceMissing();
    }
};

using Completion = zarvo_test::CallbackRecorder<>;

// What an analysis without NAT finds against a server on 127.0.0.1 and 127.0.0.2.
void expectLoopbackVerdicts(const StunResult& result)
{
    EXPECT_EQ(result.mappingType, StunMappingType::NO_NAT);
    EXPECT_EQ(result.filteringType, StunFilteringType::INDEPENDENT);
    EXPECT_TRUE(result.hairpin);
    EXPECT_FALSE(result.genericNatAlg);
    EXPECT_TRUE(result.portPreserving);
    EXPECT_FALSE(result.globalIpChanges);
    EXPECT_EQ(result.missingRouterFirewall, boost::make_optional(false));
    EXPECT_EQ(result.localEndpoint, result.mappedEndpoint);
    EXPECT_EQ(result.localEndpoint.address(), make_address("127.0.0.1"));
    EXPECT_EQ(result.servers, std::set<UdpEndpoint>{udpEndpoint("127.0.0.1", 3478)});
    EXPECT_EQ(result.fastestServer, udpEndpoint("127.0.0.1", 3478));
    EXPECT_FALSE(result.nat64.present);
}

class StunServerTest : public NetnsTest
{
protected:
    void startServer(std::vector<std::string> argv)
    {
        argv[0] = zarvo::ExternalPeer::findProgram(argv[0]);
        if (argv[0].empty())
            GTEST_SKIP() << "the STUN server is not installed";
        ASSERT_TRUE(server_.start(argv, dir_.file("server.log"), zarvo::ExternalPeer::Protocol::udp, 3478));
    }
    void startStund() { startServer({"stund", "-h", "127.0.0.1", "-a", "127.0.0.2", "-p", "3478", "-o", "3479"}); }
    void startCoturn()
    {
        startServer({"turnserver", "-n", "--stun-only", "--listening-ip=127.0.0.1", "--listening-ip=127.0.0.2",
                     "--listening-port=3478", "--alt-listening-port=3479", "--no-tcp", "--no-tls", "--no-dtls",
                     "--no-cli", "-m", "1", "--db=" + dir_.file("turndb"), "--log-file=stdout", "--simple-log",
                     "--pidfile=" + dir_.file("turn.pid")});
    }

    // The analysis completes by itself.
    static StunResult analyse()
    {
        Completion completion;
        auto client = StunClient::createSymnatTest(zarvo::ZarvoIoServiceSingleton::instance(), "127.0.0.1",
                                                   completion.callback());
        EXPECT_EQ(completion.waitFor(1, stunClientNetnsPatience).size(), 1u);
        return client->getStunResult();
    }
    static StunResult analyzeStun() { return AnalyzeSTUN().result(); }

    // The analysis ends when the mapping, defect-firewall and NAT64 tests
    // have; the filtering test is not waited for. On loopback its answers
    // race the other tests' three round trips, and on a busy machine they
    // can lose, which leaves PORT_DEPENDENT. A few runs give it its chance.
    static StunResult withFilteringAnswered(StunResult (*run)())
    {
        StunResult result = run();
        for (int retry = 0; retry < 3 && result.filteringType == StunFilteringType::PORT_DEPENDENT; ++retry)
            result = run();
        return result;
    }

    zarvo::ConfigurationTestDir dir_;
    zarvo::ExternalPeer server_;
};

TEST_F(StunServerTest, StundWithChangedAddress)
{
    startStund();
    expectLoopbackVerdicts(withFilteringAnswered(analyse));

    const StunResult analysed = withFilteringAnswered(analyzeStun);
    expectLoopbackVerdicts(analysed);
    std::ostringstream report;
    report << AnalyzeSTUN();
    EXPECT_NE(report.str().find("Stun mapping type   : NO_NAT\n"), std::string::npos) << report.str();
    EXPECT_NE(report.str().find(" - 127.0.0.1:3478\n"), std::string::npos);
    EXPECT_NE(report.str().find("No Nat64 available.\n"), std::string::npos);
}

TEST_F(StunServerTest, CoturnWithOtherAddress)
{
    startCoturn();
    expectLoopbackVerdicts(withFilteringAnswered(analyse));
}

TEST_F(NetnsTest, WithoutServerAnalyzeStunEndsAfterFiveSeconds)
{
    const auto started = Clock::now();
    const AnalyzeSTUN analysis;
    const auto took = Clock::now() - started;
    EXPECT_GE(took, 4900ms);
    EXPECT_LE(took, 6500ms);
    EXPECT_EQ(analysis.result().mappingType, StunMappingType::BLOCKED);
    EXPECT_EQ(analysis.result().filteringType, StunFilteringType::PORT_DEPENDENT);
    EXPECT_EQ(analysis.result().missingRouterFirewall, boost::none);
    EXPECT_FALSE(analysis.result().portPreserving);
    EXPECT_EQ(analysis.result().servers, std::set<UdpEndpoint>{udpEndpoint("127.0.0.1", 3478)});
    EXPECT_TRUE(StunUtils::isUnset(analysis.result().fastestServer));
}

// cancel races the start of the analysis: one completion, always posted.
TEST_F(NetnsTest, CancelRacingTheAnalysisCompletesOnce)
{
    for (int round = 0; round < 30; ++round) {
        Completion completion;
        auto client = StunClient::createSymnatTest(zarvo::ZarvoIoServiceSingleton::instance(), "127.0.0.1",
                                                   completion.callback());
        std::thread canceller([&client, round] {
            // The moment of the racing cancel is what the round varies.
            std::this_thread::sleep_for(std::chrono::microseconds(round * 50));
            client->cancel();
        });
        client->cancel();
        canceller.join();
        ASSERT_EQ(completion.waitFor(1, stunClientNetnsPatience).size(), 1u) << round;
        // Nothing signals that no second callback comes: both cancels have
        // returned, so one would already be on its way.
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(completion.calls().size(), 1u) << round;
        EXPECT_FALSE(completion.ranOnCallerThread()) << round;
    }
}

TEST_F(NetnsTest, FinderWithoutARouteEndsCanceled)
{
    std::promise<std::pair<boost::system::error_code, boost::asio::ip::address>> found;
    auto finder = zarvo::FindLocalIp::create();
    finder->asyncGetLocalIp(udpEndpoint("192.0.2.1", 3478),
                            [&found](const boost::system::error_code& error, const boost::asio::ip::address& address) {
                                found.set_value({error, address});
                            });
    auto result = found.get_future();
    ASSERT_EQ(result.wait_for(stunClientNetnsPatience), std::future_status::ready);
    const auto outcome = result.get();
    EXPECT_EQ(outcome.first, make_error_code(zarvo::ZarvoErrc::canceled));
    EXPECT_EQ(outcome.second, make_address("0.0.0.0"));
}

TEST_F(NetnsTest, Nat64WithoutIpv6IsNotPresent)
{
    auto test = Nat64Test::create();
    std::promise<boost::system::error_code> done;
    test->startNat64Test([&done](const boost::system::error_code& error) { done.set_value(error); });
    auto error = done.get_future();
    ASSERT_EQ(error.wait_for(stunClientNetnsPatience), std::future_status::ready);
    EXPECT_TRUE(error.get());
    std::ostringstream line;
    line << test->result();
    EXPECT_EQ(line.str(), "No Nat64 available.");
    test->cancel();
}

// cancel races the resolution: exactly one callback each time.
TEST_F(NetnsTest, Nat64CancelRacingTheResolutionCallsBackOnce)
{
    for (int round = 0; round < 100; ++round) {
        auto test = Nat64Test::create();
        std::atomic<int> calls{0};
        test->startNat64Test([&calls](const boost::system::error_code&) { ++calls; });
        std::thread canceller([&test] { test->cancel(); });
        test->cancel();
        canceller.join();
        ASSERT_TRUE(zarvo::test::waitUntil([&calls] { return calls > 0; })) << round;
        // Nothing signals that no second callback comes; the losing cancel
        // has returned, so one would already be on its way.
        std::this_thread::sleep_for(2ms);
        ASSERT_EQ(calls, 1) << round;
    }
}

} // namespace
