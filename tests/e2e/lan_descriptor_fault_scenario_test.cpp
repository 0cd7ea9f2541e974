// A LAN connect whose descriptors fail, one creation after another
// (faulted_connect.h), in the loopback-only namespace of netns_run.sh: the
// test device serves in this program, the client is this program again, a
// child process with the descriptor fault shim preloaded. And quennic_app
// against the same device when it runs out of threads.
#include "app/quennic/quennic_child.h"
#include "e2e/faulted_connect.h"
#include "test_device/test_device.h"
#include "support/descriptor_fault.h"
#include "support/framework_test_util.h"
#include "support/netns_guard.h"
#include "support/stream_responder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace zarvo {
namespace {

using Clock = std::chrono::steady_clock;

const char* const lanFaultDeviceId = "lan-device";
// The keep-alive both ends use on the data phase.
const std::vector<std::string> lanFaultKeepAliveKeys{"microKeepAliveInterval=500", "microKeepAliveTimeOut=3000"};
// A connect the LAN cannot make ends after this.
const int connectTimeOutMs = 2500;

class LanDescriptorFaultScenarioTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!zarvo_test::loopbackOnlyNamespaceMissing().empty())
            GTEST_SKIP() << zarvo_test::loopbackOnlyNamespaceMissing();
        framework_test::configure(lanFaultKeepAliveKeys);
        device_ = std::make_unique<zarvo_test::TestDevice>(lanFaultDeviceId, StreamService::echoing());
        dataDir_ = installer_.dataDir(configuration());
        ASSERT_EQ(0, installer_.run({"--homedir", dataDir_, "--install-static-resources", dataDir_}))
            << installer_.err();
    }

    // Only the LAN can connect: the remote attempt sends nothing.
    std::string configuration() const
    {
        std::ostringstream config;
        config << "uDevicePort=" << device_->discoveryPort()
               << "\ndisableLocalDiscovery=0\nlocalDiscoveryInterval=50\ndisableUDPHandshake=true\n"
                  "disableWebsocketHandshake=true\nurlPortalHost=127.0.0.1\nclientWebServicePort=0\n"
                  "maxConnectTimeCP="
               << connectTimeOutMs << "\n";
        for (const std::string& key : lanFaultKeepAliveKeys)
            config << key << "\n";
        return config.str();
    }

    // Runs the loop: the n-th creation alone fails, or (andLater) the n-th and every later one.
    void runLoop(bool andLater)
    {
        FaultLoop loop;
        loop.dataDir = dataDir_;
        loop.deviceId = lanFaultDeviceId;
        loop.andLater = andLater;
        loop.connectLimit = std::chrono::milliseconds(connectTimeOutMs);
        const auto started = Clock::now();
        const long runs = runFaultLoop(loop);
        std::cout << "- LAN connect, failing " << (andLater ? "from" : "at") << " each creation: " << runs
                  << " runs in " << std::chrono::duration<double>(Clock::now() - started).count() << " s"
                  << std::endl;
    }

    test::QuennicChild installer_;
    std::unique_ptr<zarvo_test::TestDevice> device_;
    std::string dataDir_;
};

// For each n the n-th descriptor created during the connect fails alone.
// The two loops are independent: CTest runs them as rows of their own, side by side.
TEST_F(LanDescriptorFaultScenarioTest, EachFailingDescriptorOfAConnectEndsInAStatus)
{
    runLoop(false);
}

// For each n the n-th descriptor and every later one fail, as when the limit is reached.
TEST_F(LanDescriptorFaultScenarioTest, EveryDescriptorFailingFromOneOnEndsAConnectInAStatus)
{
    runLoop(true);
}

// quennic_app's echo test with its n-th thread start failing, and every
// later one, for n = 0, 1, 2, ... until the test passes. A program that
// cannot start a signal watcher, an IO worker or the echo test's sender once
// crashed or waited for ever; every run must end with the test passed, or
// with a message and exit code 1.
TEST_F(LanDescriptorFaultScenarioTest, QuennicAppOutOfThreadsEndsWithAMessage)
{
    const long maxN = 200;
    const auto runLimit = std::chrono::seconds(60);
    const auto started = Clock::now();
    test::QuennicChild child;
    long n = 0;
    for (bool passed = false; !passed && n < maxN; ++n) {
        SCOPED_TRACE("failing thread start " + std::to_string(n) + " and every later one");
        child.setExtraEnvironment(zarvo_test::threadFaultEnvironment(n, true));
        const int code = child.run({"--homedir", dataDir_, "-q", lanFaultDeviceId, "--echotest", "4096"}, runLimit);
        test::expectNoSanitizerReport(child);
        ASSERT_TRUE(code == 0 || code == 1) << "exit " << code << "\n" << child.out() << child.err();
        passed = code == 0;
        if (passed)
            EXPECT_THAT(child.out(), testing::HasSubstr("test result: 1"));
        else
            EXPECT_THAT(child.err(), testing::HasSubstr("\n")) << "failed without a word";
    }
    EXPECT_LT(n, maxN) << "the echo test never passed";
    std::cout << "- quennic_app's echo test, failing from each thread start: " << n << " runs in "
              << std::chrono::duration<double>(Clock::now() - started).count() << " s" << std::endl;
}

} // namespace
} // namespace zarvo
