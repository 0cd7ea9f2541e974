// Remote connects when the client runs out of descriptors, in the NAT world
// (nat_world.h): the client behind a symmetric NAT in host A, so that the
// rendezvous opens extra sockets to guess the device's hole, the device
// behind a port-restricted NAT in host B. quennic_app's echo test, limited
// to few descriptors before it starts, uses them up while guessing; and a
// connect of the C API has its descriptors fail one creation after another
// (faulted_connect.h). Each must end with a clear status (or succeed),
// never with a crash.
#include "app/quennic/quennic_child.h"
#include "e2e/faulted_connect.h"
#include "nat_world.h"
#include "support/startup_external_peer.h"
#include "support/test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

namespace zarvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zarvo_test::NatBehaviour;

// The fault loop's connects: the main socket and three guessed ones; the
// rendezvous, which cannot meet the device's port-restricted NAT with so
// few guesses, gives the relay its turn after a second on both sides, and
// a connect that cannot be made ends after five.
const int faultLoopGuessedSockets = 4;
const int faultLoopRendezvousMs = 1000;
const int faultLoopConnectMs = 5000;

class DescriptorScenarioTest : public NatWorldTest
{
protected:
    void SetUp() override
    {
        NatWorldTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(world().setNats(NatBehaviour::symmetric(), NatBehaviour::portRestricted())) << world().error();
    }

    // The data directory of quennic_app, with the NAT world's client settings and then `extra`.
    std::string dataDir(test::QuennicChild& child, const std::string& extra)
    {
        const std::string directory = child.dataDir(NatWorld::clientConfigurationFile() + extra);
        EXPECT_EQ(0, child.run({"--homedir", directory, "--install-static-resources", directory})) << child.err();
        NatWorld::trustTheTestRoot(directory);
        return directory;
    }

    void startDevice(const std::string& name, const std::string& userCertificate,
                     const std::vector<std::string>& configuration = {})
    {
        device_.reset();
        device_ = world().startDevice(name, NatBehaviour::portRestricted(), userCertificate,
                                      NatWorld::DeviceHost::ownNat, configuration);
        ASSERT_TRUE(device_->started());
        ASSERT_TRUE(world().awaitDevice()) << "the device never announced itself; see " << world().deviceLog(name);
    }

    std::unique_ptr<zarvo_test::LabProcess> device_;
};

// With 64 descriptors, as setrlimit gives them before quennic_app starts,
// socket guessing at its default of 200 sockets once took every one of them
// a moment after the handshake, and the sanitizer's vtable check, which
// needs a descriptor of its own, reported the next message dispatched as
// no object at all. Guessing now leaves the process some; the echo test
// ends with its status (over the relay, directly, or failed) and no
// sanitizer report.
TEST_F(DescriptorScenarioTest, QuennicAppWithFewDescriptorsEndsItsEchoTestWithAStatus)
{
    if (ExternalPeer::findProgram("prlimit").empty())
        GTEST_SKIP() << "needs prlimit (util-linux)";
    const unsigned descriptors = 64;
    test::QuennicChild child;
    const std::string directory = dataDir(child, "socketsForSymNatTraversal=200\n");
    ASSERT_NO_FATAL_FAILURE(startDevice("descriptors", directory + "/users/guest.crt"));
    const std::string size = "65536";
    const auto started = Clock::now();
    child.limitDescriptors(descriptors);
    const int code = child.run(
        {"--homedir", directory, "-q", NatWorld::deviceId(), "--callback-log", "--echotest", size}, kNatWorldQuennicLimit);
    const std::string out = child.out();
    std::cout << "- quennic_app --echotest " << size << " with " << descriptors << " descriptors: exit " << code
              << " after " << milliseconds(Clock::now() - started) << " ms" << std::endl;
    EXPECT_TRUE(code == 0 || code == 1) << code << "\n" << out << child.err();
    EXPECT_THAT(out, testing::HasSubstr("test result: " + std::string(code == 0 ? "1" : "0") + "\n"));
    test::expectNoSanitizerReport(child);
}

// The fault loop over a remote connect: a device of its own for each run,
// and few guessed sockets, which keep the count of creations small.
TEST_F(DescriptorScenarioTest, EveryFailingDescriptorOfARemoteConnectEndsInAStatus)
{
    test::QuennicChild installer;
    const std::string rendezvousTimeout = "rendezvousTimeout=" + std::to_string(faultLoopRendezvousMs);
    const std::string directory =
        dataDir(installer, "socketsForSymNatTraversal=" + std::to_string(faultLoopGuessedSockets) + "\n" +
                               rendezvousTimeout + "\nmaxConnectTimeCP=" + std::to_string(faultLoopConnectMs) + "\n");
    for (const bool andLater : {false, true}) {
        FaultLoop loop;
        loop.dataDir = directory;
        loop.deviceId = NatWorld::deviceId();
        loop.andLater = andLater;
        loop.connectLimit = std::chrono::milliseconds(faultLoopConnectMs);
        loop.beforeEach = [&](long n) {
            startDevice("fault-" + std::to_string(n), directory + "/users/guest.crt", {rendezvousTimeout});
            return !HasFatalFailure();
        };
        const auto started = Clock::now();
        const long runs = runFaultLoop(loop);
        std::cout << "- remote connect, symmetric client NAT, failing " << (andLater ? "from" : "at")
                  << " each creation: " << runs << " runs in "
                  << std::chrono::duration<double>(Clock::now() - started).count() << " s" << std::endl;
    }
}

} // namespace
} // namespace zarvo
