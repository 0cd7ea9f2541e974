// The remote paths as a user runs them, in the NAT world (nat_world.h): the
// client in host A, the NAT test device in host B, each behind a
// port-restricted NAT. The real quennic_app, a child process in host A,
// passes its echo test and its stream mode over the direct UDP path that
// the rendezvous punches, and reports it as P2P in the statistics datagram
// of each connect. With the client's UDP dropped but for the controller's
// and STUN's ports, a stream of the C API, in this process, is echoed
// byte-exact over the TCP relay, and with the TCP relay's port dropped as
// well, over the websocket relay. The connect times go to e2e-report.md.
#include "app/client/api/zarvo_client_api.h"

#include "app/quennic/quennic_child.h"
#include "base/configuration.h"
#include "comm/fallback/fb_connection_cache.h"
#include "e2e/echo_measure.h"
#include "nat_world.h"
#include "support/configuration_test_dir.h"
#include "support/path_firewall.h"
#include "support/stream_responder.h"
#include "support/stream_test_support.h"
#include "support/test_util.h"
#include "support/threads_test_util.h"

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

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zarvo_test::NatBehaviour;


// The paths a row of the C API relay test takes away, and those it offers.
struct ApiRelayRow
{
    const char* what;
    // The device names the websocket relay as well, and the client's TCP
    // to the TCP relay is dropped.
    bool websocket;
};

class RemoteScenarioTest : public NatWorldTest
{
protected:
    // The guest profile's certificate, which the device takes for the client's.
    static std::string guestCertificate(const std::string& dataDir) { return dataDir + "/users/guest.crt"; }

    void SetUp() override
    {
        NatWorldTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(world().setNats(NatBehaviour::portRestricted(), NatBehaviour::portRestricted())) << world().error();
        raw_ = NatWorld::rawRoundTrip();
        ASSERT_NE(Clock::duration::max(), raw_) << "no raw round trip through the client's NAT";
    }

    // A device in host B for the next connect, once the last one is gone.
    void startDevice(const std::string& name, const std::string& userCertificate)
    {
        device_.reset();
        device_ = world().startDevice(name, NatBehaviour::portRestricted(), userCertificate);
        ASSERT_TRUE(device_->started());
        ASSERT_TRUE(world().awaitDevice()) << "the device never announced itself; see " << world().deviceLog(name);
    }

    // Reports the connect of the run with the duration its statistics give.
    void report(const std::string& what, const NatWorld::Reported& reported, Clock::duration run) const
    {
        std::ostringstream line;
        line << "- remote, port-restricted NATs on both sides: " << what << ": " << reported.type << ", connect "
             << reported.duration.count() << " ms = " << double(reported.duration.count()) / milliseconds(raw_)
             << " x the raw UDP round trip (" << milliseconds(raw_) << " ms); whole run " << milliseconds(run)
             << " ms";
        std::cout << line.str() << std::endl;
        zarvo_test::report(line.str());
    }

    // A session of the C API, started on a configuration of its own,
    // opens a stream to a device of its own and has it echo.
    void echoOverTheRelay(const ApiRelayRow& row)
    {
        const std::string name = row.websocket ? "c-api-websocket-relay" : "c-api-tcp-relay";
        ConfigurationTestDir home;
        writeFile(home.file(Configuration::defaultConfigFileName()),
                  NatWorld::clientConfigurationFile() + (row.websocket ? "disableWebsocketFallback=0\n" : ""));
        ASSERT_EQ(ZARVO_OK, zarvoStartup(home.path().c_str()));
        const std::shared_ptr<void> shutdown(nullptr, [](void*) { EXPECT_EQ(ZARVO_OK, zarvoShutdown()); });
        ASSERT_EQ(ZARVO_OK, zarvoInstallDefaultStaticResources(nullptr));
        NatWorld::trustTheTestRoot(home.path());
        const std::shared_ptr<void> websocketGateway = row.websocket ? world().openWebsocketGateway() : nullptr;
        ASSERT_EQ(row.websocket, bool(websocketGateway)) << "the websocket gateway cannot listen";
        std::vector<uint16_t> droppedTcp;
        if (row.websocket)
            droppedTcp.push_back(world().relayPort());
        const PathFirewall firewall("remote_scenario", world().dir(), {3478, 3479, 5566}, droppedTcp);
        ASSERT_TRUE(firewall.installed()) << firewall.error();
        ASSERT_NO_FATAL_FAILURE(startDevice(name, guestCertificate(home.path())));

        zarvo_opaque_handle session = nullptr;
        ASSERT_EQ(ZARVO_OK, zarvoOpenSession(&session, "guest", ""));
        const std::shared_ptr<void> closeSession(nullptr,
                                                 [session](void*) { EXPECT_EQ(ZARVO_OK, zarvoCloseSession(session)); });
        const auto started = Clock::now();
        zarvo_opaque_stream stream = nullptr;
        ASSERT_EQ(ZARVO_OK, zarvoStreamOpen(&stream, session, NatWorld::deviceId().c_str()))
            << readFile(world().deviceLog(name));
        const int32_t receiveTimeoutMs = 10000;
        EXPECT_EQ(ZARVO_OK, zarvoStreamSetOption(stream, ZARVO_STREAM_OPTION_RECEIVE_TIMEOUT, &receiveTimeoutMs,
                                                 sizeof receiveTimeoutMs));
        const std::vector<uint8_t> out = streamPattern(scaledTransfer(8u << 20, 1u << 20), 17);
        const std::vector<uint8_t> in = zarvo_test::echo(stream, out);
        const auto run = Clock::now() - started;
        ASSERT_EQ(out.size(), in.size());
        EXPECT_TRUE(out == in) << "the echo came back changed";
        zarvo_connection_type type = ZARVO_CONNECTION_UNKNOWN;
        EXPECT_EQ(ZARVO_OK, zarvoStreamConnectionType(stream, &type));
        EXPECT_EQ(ZARVO_CONNECTION_RELAY_MICRO, type);
        EXPECT_TRUE(test::waitUntil(
            [&] { return FallbackConnectionCacheAsJson().size() == (row.websocket ? 0u : 1u); }))
            << FallbackConnectionCacheAsJson().toStyledString();
        EXPECT_EQ(ZARVO_OK, zarvoStreamClose(stream));
        const NatWorld::Reported reported = world().reportedConnection();
        EXPECT_EQ("TCP_RELAY", reported.type);
        report("C API stream echo of " + std::to_string(out.size()) + " bytes over the " + row.what + ", UDP" +
                   (row.websocket ? " and the TCP relay's port" : "") + " dropped",
               reported, run);
    }

    Clock::duration raw_{};
    std::unique_ptr<zarvo_test::LabProcess> device_;
};

// Each mode is a run of its own, and so a connect of its own, to a device
// of its own. With --callback-log the program prints its log, where the
// rendezvous names the device's NAT as the peer it met.
TEST_F(RemoteScenarioTest, QuennicAppEchoesAndStreamsOverTheDirectPath)
{
    test::QuennicChild child;
    const std::string dataDir = child.dataDir(NatWorld::clientConfigurationFile());
    ASSERT_EQ(0, child.run({"--homedir", dataDir, "--install-static-resources", dataDir})) << child.err();
    NatWorld::trustTheTestRoot(dataDir);
    const std::string size = std::to_string(scaledTransfer(8u << 20, 1u << 20));
    struct Mode
    {
        std::string name;
        std::vector<std::string> arguments;
        std::vector<std::string> printed;
        size_t greetings;
    };
    const Mode modes[] = {
        {"echo", {"--echotest", size}, {"read: " + size + " testSize_ " + size + "\n", "test result: 1\n"}, 0},
        {"stream", {"--stream"}, {"Hello, world! #49"}, 50},
    };
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        ASSERT_NO_FATAL_FAILURE(startDevice("quennic-" + mode.name, guestCertificate(dataDir)));
        std::vector<std::string> arguments{"--homedir", dataDir, "-q", NatWorld::deviceId(), "--callback-log"};
        arguments.insert(arguments.end(), mode.arguments.begin(), mode.arguments.end());
        const auto started = Clock::now();
        EXPECT_EQ(0, child.run(arguments, kNatWorldQuennicLimit))
            << child.out() << child.err() << readFile(world().deviceLog("quennic-" + mode.name));
        const auto run = Clock::now() - started;
        const std::string out = child.out();
        for (const std::string& text : mode.printed)
            EXPECT_THAT(out, testing::HasSubstr(text));
        EXPECT_EQ(mode.greetings, test::occurrences(out, "Sent and received "));
        EXPECT_THAT(out, testing::HasSubstr("API: connectTo returns Direct UDP\n"));
        EXPECT_THAT(out, testing::HasSubstr(std::string("CP Rendezvous succeded with peer ") +
                                            zarvo_test::NatLab::wanAddress(zarvo_test::NatLab::B) + ":"));
        test::expectNoSanitizerReport(child);
        const NatWorld::Reported reported = world().reportedConnection();
        EXPECT_EQ("P2P", reported.type);
        std::string command = "quennic_app";
        for (const std::string& argument : mode.arguments)
            command += " " + argument;
        report(command, reported, run);
    }
}

// The C API in this process, its threads in host A: with the client's UDP
// dropped but for the controller's and STUN's ports no hole is punched,
// and the stream rides the TCP relay, byte-exact; with the TCP relay's
// port dropped as well, it rides the websocket relay. Both report as a
// relay to a micro device, and the statistics name every relay TCP_RELAY;
// only the TCP relay leaves a relay connection in the client's cache.
TEST_F(RemoteScenarioTest, ACApiStreamEchoesByteExactOverTheRelaysWithoutUdp)
{
    const ApiRelayRow rows[] = {{"TCP relay", false}, {"websocket relay", true}};
    for (const ApiRelayRow& row : rows) {
        SCOPED_TRACE(row.what);
        echoOverTheRelay(row);
    }
}

} // namespace
} // namespace zarvo
