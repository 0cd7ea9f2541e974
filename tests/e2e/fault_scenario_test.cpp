// Faults end to end through the real quennic_app, in the loopback-only
// namespace of netns_run.sh: the device is this program again, run as a
// child process on the LAN segment. Killed (SIGKILL) while quennic_app's
// stream or echo mode waits on it, the device's loss is reported within the
// keep-alive time-out and quennic_app ends with its failure status; a device
// started anew serves the next run. With no device on the LAN and the
// controller down (its ports refusing, or dropping every packet), a connect
// through the controller fails within the connect time-out, and quennic_app
// says so and ends with its failure status. Nothing may hang.
#include "app/client/api/zarvo_client_api.h"

#include "app/quennic/quennic_child.h"
#include "base/configuration.h"
#include "test_device/test_device.h"
#include "support/configuration_test_dir.h"
#include "support/framework_test_util.h"
#include "support/netns_guard.h"
#include "support/nft_table.h"
#include "support/startup_external_peer.h"
#include "support/stream_responder.h"
#include "support/test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zarvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::HasSubstr;

const char* const faultDeviceId = "lan-device";
const int keepAliveTimeOutMs = 3000;
// Generous: no LAN connect of this scenario is meant to fail, also not on
// a loaded machine.
const int lanConnectTimeOutMs = 10000;
// The whole connect race through the controller ends after this.
const int controllerConnectTimeOutMs = 4000;
// The sanitizers and a loaded machine delay what the time-outs start.
const double faultMarginMs = 2000;
// Enough for quennic_app to close its session and shut the library down.
const auto shutdownLimit = 20s;
// Carries the child's setup: "<discovery port> <source bytes>", where 0
// source bytes make an echoing device.
const char* const deviceEnvironment = "ZARVO_FAULT_DEVICE";
// The child's whole life; the scenario kills or stops it sooner.
const auto deviceLife = 120s;

// The keep-alive both ends use on the data phase.
std::vector<std::string> keepAliveKeys()
{
    return {"microKeepAliveInterval=500", "microKeepAliveTimeOut=" + std::to_string(keepAliveTimeOutMs)};
}

// The keys as the lines of a configuration file.
std::string configurationLines(const std::vector<std::string>& keys)
{
    std::string lines;
    for (const std::string& key : keys)
        lines += key + "\n";
    return lines;
}

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The device side, started by the scenario as a child process.
TEST(FaultDeviceSide, Serve)
{
    const char* setup = std::getenv(deviceEnvironment);
    if (!setup)
        GTEST_SKIP() << "only run by the fault scenario as its device";
    unsigned port = 0;
    size_t sourceBytes = 0;
    std::istringstream(setup) >> port >> sourceBytes;
    framework_test::configure(keepAliveKeys());
    const StreamService service = sourceBytes ? StreamService::source(sourceBytes) : StreamService::echoing();
    const zarvo_test::TestDevice device(faultDeviceId, service, uint16_t(port));
    std::this_thread::sleep_for(deviceLife);
}

// Counts the datagrams of a bulk transfer on the namespace's loopback: the
// LAN connect and keep-alive datagrams are far smaller.
class BulkDatagrams
{
public:
    explicit BulkDatagrams(const ConfigurationTestDir& dir)
        : table_(dir, "zarvo_fault_bulk",
                 " chain output {\n  type filter hook output priority 0; policy accept;\n"
                 "  meta l4proto udp meta length > 1000 counter\n }\n")
    {
    }
    const NftTable& table() const { return table_; }
    // True once one went out; false when none did within the limit.
    bool waitUntilSeen(std::chrono::milliseconds limit) const
    {
        const std::string counter = "counter packets ";
        for (const auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
            const std::string listing = table_.listing();
            const size_t at = listing.find(counter);
            if (at != std::string::npos && std::atol(listing.c_str() + at + counter.size()) > 0)
                return true;
        }
        return false;
    }

private:
    NftTable table_;
};

class FaultScenarioTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!zarvo_test::loopbackOnlyNamespaceMissing().empty())
            GTEST_SKIP() << zarvo_test::loopbackOnlyNamespaceMissing();
        if (NftTable::nft().empty())
            GTEST_SKIP() << "needs nft (nftables)";
    }

    // A new device process on the discovery port the client is configured
    // for; ready once it owns that port.
    bool startDevice(size_t sourceBytes)
    {
        const std::string setup = std::to_string(discoveryPort_) + " " + std::to_string(sourceBytes);
        return device_.start({ExternalPeer::findProgram("env"), std::string(deviceEnvironment) + "=" + setup,
                              selfPath(), "--gtest_filter=FaultDeviceSide.Serve"},
                             dir_.file("device.log"), ExternalPeer::Protocol::udp, discoveryPort_, 30s);
    }

    void killDevice()
    {
        ::kill(device_.pid(), SIGKILL);
        device_.stop();
    }

    std::string deviceLog() const { return readFile(dir_.file("device.log")); }

    // The end of the library's log in quennic_app's data directory, for a failure's message.
    static std::string clientLog(const std::string& dataDir)
    {
        const std::string log = readFile(dataDir + "/logs/zarvo-api-log.txt");
        return log.substr(log.size() > 8000 ? log.size() - 8000 : 0);
    }

    // The client's settings on this segment, before the configuration's own lines.
    static std::string clientConfiguration(const std::string& configuration)
    {
        return "disableLocalDiscovery=0\nstunServerDNS=127.0.0.1\nurlPortalHost=127.0.0.1\nclientWebServicePort=0\n"
               "localDiscoveryInterval=50\n" +
               configurationLines(keepAliveKeys()) + configuration;
    }

    // A data directory for quennic_app with the guest's profile.
    std::string dataDir(const std::string& configuration)
    {
        const std::string directory = quennic_.dataDir(clientConfiguration(configuration));
        EXPECT_EQ(0, quennic_.run({"--homedir", directory, "--install-static-resources", directory}))
            << quennic_.err();
        return directory;
    }

    // Only the LAN can connect: the remote attempt sends nothing.
    std::string lanDataDir()
    {
        return dataDir("uDevicePort=" + std::to_string(discoveryPort_) +
                       "\ndisableUDPHandshake=true\ndisableWebsocketHandshake=true\nmaxConnectTimeCP=" +
                       std::to_string(lanConnectTimeOutMs) + "\n");
    }

    ConfigurationTestDir dir_;
    const uint16_t discoveryPort_ = ExternalPeer::freeLoopbackPort(ExternalPeer::Protocol::udp);
    ExternalPeer device_;
    test::QuennicChild quennic_;
};

// How a quennic_app mode meets a device that dies under it.
struct KillRow
{
    const char* mode;
    std::vector<std::string> args;
    // What the device sends on the stream before it falls silent: never
    // enough to end the mode.
    size_t sourceBytes;
    // Seen on quennic_app's standard output once the transfer is under way;
    // without it, the first bulk datagram says so: neither side sends one
    // before the client has taken the stream's opening.
    const char* underWay;
    // The report of the closed stream, on standard error or output, and
    // the texts that follow it.
    const char* report;
    bool reportOnError;
    std::vector<std::string> expected;
};

// The device is killed while quennic_app waits for the rest of a transfer:
// the read reports the closed stream within the keep-alive time-out (and a
// margin), and quennic_app ends with status 1 after shutting down. A device
// started anew on the same port then serves a new run of each mode.
TEST_F(FaultScenarioTest, AKilledDeviceEndsQuennicAppsTransferAndARestartedOneServesTheNextRun)
{
    // More than the stream's send window (1000 segments of 1400 bytes), so
    // that the echo test's writer waits on the dead device as its reader does.
    const std::string killedEchoSize = std::to_string(4 << 20);
    const KillRow rows[] = {
        // One answer of 16 bytes; the second greeting waits for its answer.
        {"stream", {"--stream"}, 16, "Sent and received 16 bytes", "zarvoStreamRead failed: ", true,
         {"zarvoStreamRead failed: 25 (the stream was closed)\n"}},
        // 64 KiB of the MiB that the echo test waits for.
        {"echo test",
         {"--echotest", killedEchoSize},
         64 * 1024,
         nullptr,
         "stream read returned not ok\n",
         false,
         {"stream read returned not ok\nread: ", " testSize_ " + killedEchoSize + "\ntest result: 0\n"}},
    };
    const std::string dataDir = lanDataDir();
    for (const KillRow& row : rows) {
        SCOPED_TRACE(row.mode);
        const BulkDatagrams bulk(dir_);
        ASSERT_TRUE(bulk.table().installed()) << bulk.table().error();
        ASSERT_TRUE(startDevice(row.sourceBytes)) << deviceLog();
        std::vector<std::string> args{"--homedir", dataDir, "-q", faultDeviceId};
        args.insert(args.end(), row.args.begin(), row.args.end());
        ASSERT_TRUE(quennic_.start(args));
        const bool underWay = row.underWay ? quennic_.waitForOutput(row.underWay, 60s) : bulk.waitUntilSeen(60s);
        ASSERT_TRUE(underWay) << quennic_.out() << quennic_.err() << deviceLog() << bulk.table().listing();

        killDevice();
        const auto killed = Clock::now();
        EXPECT_TRUE(quennic_.waitForOutput(row.report, std::chrono::milliseconds(4 * keepAliveTimeOutMs),
                                           row.reportOnError))
            << quennic_.out() << quennic_.err();
        const double noticedMs = millisecondsSince(killed);
        EXPECT_LT(noticedMs, keepAliveTimeOutMs + faultMarginMs);
        EXPECT_EQ(std::optional<int>(1), quennic_.waitExit(shutdownLimit)) << quennic_.out() << quennic_.err();
        for (const std::string& text : row.expected)
            EXPECT_THAT(row.reportOnError ? quennic_.err() : quennic_.out(), HasSubstr(text));
        test::expectNoSanitizerReport(quennic_);
        std::cout << "- quennic_app's " << row.mode << " mode noticed a killed device after " << noticedMs
                  << " ms (keep-alive time-out " << keepAliveTimeOutMs << " ms)" << std::endl;
    }

    ASSERT_TRUE(startDevice(0)) << deviceLog();
    const std::string size = std::to_string(1 << 20);
    EXPECT_EQ(0, quennic_.run({"--homedir", dataDir, "-q", faultDeviceId, "--echotest", size}))
        << quennic_.err() << clientLog(dataDir);
    EXPECT_THAT(quennic_.out(), HasSubstr("read: " + size + " testSize_ " + size + "\ntest result: 1\n"));
    test::expectNoSanitizerReport(quennic_);
    EXPECT_EQ(0, quennic_.run({"--homedir", dataDir, "-q", faultDeviceId, "--stream"}))
        << quennic_.err() << clientLog(dataDir);
    EXPECT_EQ(50u, test::occurrences(quennic_.out(), "Sent and received ")) << quennic_.out();
    test::expectNoSanitizerReport(quennic_);
}

// A controller that is down, and the repetitions of the client's requests to it.
struct ControllerRow
{
    const char* what;
    // Drops the packets instead of refusing them.
    bool silent;
    // The first repetition interval and the number of repetitions.
    int intervalMs;
    int repetitions;
};

// No device answers on the LAN, so the connect must go through the
// controller (the device id is its address), whose UDP handshake port and
// websocket handshake port either refuse (nothing listens) or swallow every
// packet. quennic_app's stream mode reports the failed open as "could not
// connect to specified host" and ends with status 1; the same open through
// the C API, timed without quennic_app's start-up and shutdown around it,
// fails so within the connect time-out: when the requests' repetitions end
// before it, and when they would go on past it.
TEST_F(FaultScenarioTest, AConnectThroughADownControllerFailsWithinItsTimeOut)
{
    const uint16_t controllerPort = ExternalPeer::freeLoopbackPort(ExternalPeer::Protocol::udp);
    const uint16_t websocketPort = ExternalPeer::freeLoopbackPort(ExternalPeer::Protocol::tcp);
    // From 200 ms on, 3 repetitions end after about 2.2 s; from 500 ms on,
    // 6 repetitions would end after 11.5 s.
    const ControllerRow rows[] = {
        {"refusing, repetitions shorter than the time-out", false, 200, 3},
        {"silent, repetitions shorter than the time-out", true, 200, 3},
        {"silent, repetitions longer than the time-out", true, 500, 6},
    };
    for (const ControllerRow& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string configuration =
            "uDevicePort=" + std::to_string(discoveryPort_) +
            "\nlocalDiscoveryTimeout=300\ndisableReachabilityProbe=true\ndisableUDPHandshake=false\n"
            "disableWebsocketHandshake=false\ncontrollerUDPPorts=" +
            std::to_string(controllerPort) + "\nwebsocketHandshakePort=" + std::to_string(websocketPort) +
            "\ntimeoutCP=" + std::to_string(row.intervalMs) + "\nmaxRetransSP=" + std::to_string(row.repetitions) +
            "\ndisableTcpFallback=true\ndisableWebsocketFallback=true\nmaxConnectTimeCP=" +
            std::to_string(controllerConnectTimeOutMs) + "\n";
        const std::string dataDir = this->dataDir(configuration);
        std::unique_ptr<NftTable> dropped;
        if (row.silent) {
            dropped = std::make_unique<NftTable>(
                dir_, "zarvo_fault_drop",
                " chain output {\n  type filter hook output priority 0; policy accept;\n  udp dport " +
                    std::to_string(controllerPort) + " drop\n  tcp dport " + std::to_string(websocketPort) +
                    " drop\n }\n");
            ASSERT_TRUE(dropped->installed()) << dropped->error();
        }
        const auto run = Clock::now();
        EXPECT_EQ(1, quennic_.run({"--homedir", dataDir, "-q", "127.0.0.1", "--stream"}, 60s))
            << quennic_.err() << clientLog(dataDir);
        const double ranMs = millisecondsSince(run);
        EXPECT_THAT(quennic_.err(),
                    HasSubstr("zarvoStreamOpen(127.0.0.1) failed: 13 (could not connect to specified host)\n"));
        EXPECT_EQ(0u, test::occurrences(quennic_.out(), "Sent and received ")) << quennic_.out();
        test::expectNoSanitizerReport(quennic_);

        ConfigurationTestDir home;
        writeFile(home.file(Configuration::defaultConfigFileName()), clientConfiguration(configuration));
        ASSERT_EQ(ZARVO_OK, zarvoStartup(home.path().c_str()));
        const std::shared_ptr<void> shutdown(nullptr, [](void*) { EXPECT_EQ(ZARVO_OK, zarvoShutdown()); });
        ASSERT_EQ(ZARVO_OK, zarvoInstallDefaultStaticResources(nullptr));
        zarvo_opaque_handle session = nullptr;
        ASSERT_EQ(ZARVO_OK, zarvoOpenSession(&session, "guest", ""));
        zarvo_opaque_stream stream = nullptr;
        const auto open = Clock::now();
        EXPECT_EQ(ZARVO_HOST_CONNECT_FAILED, zarvoStreamOpen(&stream, session, "127.0.0.1"));
        const double failedMs = millisecondsSince(open);
        EXPECT_EQ(nullptr, stream);
        EXPECT_LT(failedMs, controllerConnectTimeOutMs + faultMarginMs);
        EXPECT_EQ(ZARVO_OK, zarvoCloseSession(session));
        std::cout << "- a controller " << row.what << ": the connect failed after " << failedMs
                  << " ms (connect time-out " << controllerConnectTimeOutMs << " ms); quennic_app's run took " << ranMs
                  << " ms" << std::endl;
    }
}

} // namespace
} // namespace zarvo
