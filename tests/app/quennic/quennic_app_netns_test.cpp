// The real quennic_app in the modes that open sessions or send to the
// network: queries of the web UI in every query mode, RPC interface
// failures, the debug service of a session, signals beside query threads,
// NAT analysis against stund and coturn, name resolution, LAN device
// discovery against a fake device, the tunnel watch, and bounded runs of
// the start-up and shutdown stress loops.
// Runs only in the loopback-only namespace of netns_run.sh, which the
// client inherits: it has no route out and no resolver.
#include "app/quennic/quennic_child.h"

#include "support/lan_test_device.h"
#include "support/netns_guard.h"
#include "support/startup_external_peer.h"
#include "support/stun_responder.h"
#include "support/test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

namespace zarvo {
namespace test {
namespace {

// Start-up and shutdown of a sanitized library, under a loaded machine.
constexpr auto quennicAppNetnsPatience = std::chrono::seconds(60);

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

class QuennicNetnsTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { zarvo_test::loopbackOnlyNamespaceMissing(); }
    void SetUp() override
    {
        if (!zarvo_test::loopbackOnlyNamespaceMissing().empty())
            GTEST_SKIP() << zarvo_test::loopbackOnlyNamespaceMissing();
    }

    // The built-in guest profile in a data directory, so that sessions open
    // without the portal.
    void installGuest(const std::string& dataDir)
    {
        EXPECT_EQ(0, child_.run({"--homedir", dataDir, "--install-static-resources", dataDir}));
    }
    std::string sessionDataDir()
    {
        const std::string dataDir = child_.dataDir();
        installGuest(dataDir);
        return dataDir;
    }
    // The same for the default data directory, which runs without --homedir use.
    void sessionDefaultDataDir()
    {
        child_.configureDefaultDataDir();
        installGuest(child_.home().file(".zarvo"));
    }

    QuennicChild child_;
};

TEST_F(QuennicNetnsTest, RepeatedQueriesAreAList)
{
    EXPECT_EQ(0, child_.run({"--homedir", sessionDataDir(), "-q", "zarvo://self/a", "-q", "zarvo://self/b", "-t",
                             "0"}));
    EXPECT_THAT(child_.out(), HasSubstr("2 tests executed: 2 succeeded, 0 failed.\n"));
    expectNoSanitizerReport(child_);
}

// Queries of the web UI: each query mode against the real dispatcher.
TEST_F(QuennicNetnsTest, WebUiQueriesInEveryQueryMode)
{
    const std::string about = "zarvo://self/about";
    const std::string help = "zarvo://self/help";
    const struct
    {
        std::vector<std::string> args;
        std::string summary;
    } rows[] = {
        {{"-q", about, "-t", "2"}, "1 tests executed: 1 succeeded, 0 failed.\n"},
        {{"--nologin", "-q", about}, "1 tests executed: 1 succeeded, 0 failed.\n"},
        {{"-p", "-q", about, "-q", help, "-t", "2"}, "2 tests executed: 2 succeeded, 0 failed.\n"},
        {{"-m", "3", "-q", about, "-q", help}, "6 tests executed: 6 succeeded, 0 failed.\n"},
        {{"-u", "-q", about, "-q", help}, "2 tests executed: 2 succeeded, 0 failed.\n"},
        // Every new session of a pass says that it is the guest's.
        {{"-U", "-q", about, "-t", "2"},
         "1 queries executed, no errors, continuing; 1 more to go\n"
         "No username specified, defaulting to guest.\n"
         "1 queries executed, no errors, continuing; 0 more to go\n"
         "2 tests executed: 2 succeeded, 0 failed.\n"},
    };
    // One data directory for every row: a query mode leaves nothing there
    // (logs aside) that the next row reads, and each install of one is a run
    // of quennic_app of its own.
    const std::string dataDir = sessionDataDir();
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.args));
        std::vector<std::string> args{"--homedir", dataDir, "-Q"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        EXPECT_EQ(0, child_.run(args)) << child_.err();
        EXPECT_THAT(child_.out(), HasSubstr(row.summary));
        expectNoSanitizerReport(child_);
    }
}

// Pages of the shipped skin, printed whole. A template error still renders
// a page that counts as fetched: the help page once showed only its errors.
TEST_F(QuennicNetnsTest, WebUiPageIsPrintedUnlessQuiet)
{
    const struct
    {
        const char* url;
        const char* shows;
    } pages[] = {
        {"zarvo://self/about", "</html>"},
        {"zarvo://self/help", "<li><a href=\"zarvo://self/about\">/about</a></li>\n"},
    };
    const std::string dataDir = sessionDataDir();
    for (const auto& page : pages) {
        SCOPED_TRACE(page.url);
        EXPECT_EQ(0, child_.run({"--homedir", dataDir, "-q", page.url})) << child_.err();
        EXPECT_THAT(child_.out(), StartsWith("No username specified, defaulting to guest.\n"));
        EXPECT_THAT(child_.out(), HasSubstr(page.shows));
        EXPECT_THAT(child_.out(), Not(HasSubstr("Error(s) when patching template")));
    }
}

// The error page of a failed ".json" request is the JSON error object,
// answered with status 0.
TEST_F(QuennicNetnsTest, JsonErrorAnswerCountsAsFailed)
{
    EXPECT_EQ(1, child_.run({"--homedir", sessionDataDir(), "-q",
                             "zarvo://self/show_error?event=2000002&details=zarvo%3A%2F%2Fself%2Fx.json"}));
    EXPECT_THAT(child_.out(), HasSubstr("\"error\""));
    EXPECT_THAT(child_.out(), HasSubstr("1 tests executed: 0 succeeded, 1 failed.\n"));
    expectNoSanitizerReport(child_);
}

// stund answers with CHANGED-ADDRESS, coturn with OTHER-ADDRESS; both on
// 127.0.0.1 and 127.0.0.2, ports 3478 and 3479.
class StunServerTest : public QuennicNetnsTest
{
protected:
    void startServer(std::vector<std::string> argv)
    {
        argv[0] = ExternalPeer::findProgram(argv[0]);
        if (argv[0].empty())
            GTEST_SKIP() << "the STUN server is not installed (scripts/install-deps.sh --with-tests)";
        ASSERT_TRUE(server_.start(argv, dir_.file("server.log"), ExternalPeer::Protocol::udp, 3478));
    }

    // Two analyses, each of which completes well within its 5 s.
    void expectLoopbackAnalyses()
    {
        EXPECT_EQ(0, child_.run({"--homedir", child_.dataDir(), "--stun", "-t", "2"}));
        const std::string out = child_.out();
        EXPECT_THAT(out, StartsWith("Iteration 0\n"));
        EXPECT_THAT(out, HasSubstr("Iteration 1\n"));
        EXPECT_EQ(2u, occurrences(out, "STUN client was examined with success and is P2P enabled\n")) << out;
        EXPECT_EQ(2u, occurrences(out, "Known STUN servers: \n - 127.0.0.1:3478\n")) << out;
        EXPECT_EQ(2u, occurrences(out, "Stun mapping type   : NO_NAT\n")) << out;
        // Asked at the server's other address, which only its answer names.
        EXPECT_EQ(2u, occurrences(out, "Mapped address changed address : 127.0.0.1:")) << out;
        expectNoSanitizerReport(child_);
    }

    ConfigurationTestDir dir_;
    ExternalPeer server_;
};

TEST_F(StunServerTest, StundWithChangedAddress)
{
    startServer({"stund", "-h", "127.0.0.1", "-a", "127.0.0.2", "-p", "3478", "-o", "3479"});
    expectLoopbackAnalyses();
}

TEST_F(StunServerTest, CoturnWithOtherAddress)
{
    startServer({"turnserver", "-n", "--stun-only", "--listening-ip=127.0.0.1", "--listening-ip=127.0.0.2",
                 "--listening-port=3478", "--alt-listening-port=3479", "--no-tcp", "--no-tls", "--no-dtls", "--no-cli",
                 "-m", "1", "--db=" + dir_.file("turndb"), "--log-file=stdout", "--simple-log",
                 "--pidfile=" + dir_.file("turn.pid")});
    expectLoopbackAnalyses();
}

// Nothing answers: the analysis is cancelled after 5 s and its partial
// result printed; the mode still ends with 0.
TEST_F(QuennicNetnsTest, StunWithoutServerIsCancelled)
{
    EXPECT_EQ(0, child_.run({"--homedir", child_.dataDir(), "--stun"}));
    EXPECT_THAT(child_.out(), StartsWith("STUN client was examined with success but is not P2P enabled"));
    expectNoSanitizerReport(child_);
}

// Signals while eight query threads print: the watcher takes every one,
// nothing hangs, and the run ends with the specified line and code.
TEST_F(QuennicNetnsTest, SignalStormBesideQueryThreads)
{
    std::vector<std::string> args{"--homedir", sessionDataDir(), "-p", "-t", "100000", "-S", "10"};
    for (int thread = 0; thread < 8; ++thread) {
        args.push_back("-q");
        args.push_back("zarvo://self/about");
    }
    ASSERT_TRUE(child_.start(args));
    ASSERT_TRUE(child_.waitForOutput("</html>", quennicAppNetnsPatience, false, 16)) << child_.err();
    for (int signal = 0; signal < 200; ++signal) {
        child_.signal(SIGUSR2);
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(child_.waitForOutput("==== END SIGNAL USR2 HANDLER", quennicAppNetnsPatience, true));
    EXPECT_EQ(std::nullopt, child_.waitExit(100ms)) << "still running";
    child_.signal(SIGINT);
    EXPECT_EQ(std::optional<int>(1), child_.waitExit(quennicAppNetnsPatience));
    EXPECT_THAT(child_.err(), HasSubstr("Exit in signal handler: SIGINT. No --nice_exit argument -> no cleanup\n"));
    expectNoSanitizerReport(child_);
}

// An RPC interface that cannot be loaded ends the run before any device
// is asked.
TEST_F(QuennicNetnsTest, RpcInterfaceFailuresEndTheRun)
{
    const std::string dataDir = sessionDataDir();
    const std::string model = child_.home().file("queries.xml");
    writeFile(model, "<queries/>\n");
    const struct
    {
        std::string file;
        std::string url;
        std::string err;
    } rows[] = {
        {child_.home().file("missing.xml"), "zarvo://dev.quennic.zarvo.invalid/q.json",
         "ERROR: no so such interface definition file " + child_.home().file("missing.xml") + "\n"},
        {model, "zarvo:///q.json", "ERROR: missing host part in url zarvo:///q.json\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(1, child_.run({"--homedir", dataDir, "-Q", "-q", row.url, "--rpc-interface", row.file}));
        EXPECT_EQ(row.err, child_.err());
    }
}

// The port reaches the session's debug service, and wait-for-ever keeps
// the session of the query mode open.
TEST_F(QuennicNetnsTest, WebServicePortServesTheOpenSession)
{
    const std::string curl = ExternalPeer::findProgram("curl");
    if (curl.empty())
        GTEST_SKIP() << "curl is not installed (scripts/install-deps.sh --with-tests)";
    const std::string port = std::to_string(ExternalPeer::freeLoopbackPort(ExternalPeer::Protocol::tcp));
    ASSERT_TRUE(child_.start({"--homedir", sessionDataDir(), "-W", port, "-q", "zarvo://self/about", "-t", "0", "-w"}));
    ASSERT_TRUE(child_.waitForOutput("Waiting forever...\n", quennicAppNetnsPatience)) << child_.err();
    std::string threads;
    EXPECT_EQ(0, runCommand(curl + " -s -m 10 http://127.0.0.1:" + port + "/api/1/threads", &threads));
    EXPECT_THAT(threads, HasSubstr("\"QuennicMAIN\""));
    child_.signal(SIGINT);
    EXPECT_EQ(std::optional<int>(1), child_.waitExit(quennicAppNetnsPatience));
    expectNoSanitizerReport(child_);
}

// Names resolve from the hosts file only: the namespace has no resolver.
TEST_F(QuennicNetnsTest, DnsResolveRows)
{
    const struct
    {
        const char* name;
        std::string out;
    } rows[] = {
        {"localhost", "Resolved dns: localhost\nendpoint: 127.0.0.1:3478\n"},
        {"nothing.zarvo.invalid", "Resolved dns: nothing.zarvo.invalid\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(0, child_.run({"--homedir", child_.dataDir(), "--dns-resolve", row.name}));
        EXPECT_EQ(row.out, child_.out());
        expectNoSanitizerReport(child_);
    }
}

TEST_F(QuennicNetnsTest, DevicesListsTheDiscoveredDevice)
{
    zarvo_test::LanTestDevice device("quennic-lan-device");
    const std::string dataDir =
        child_.dataDir("disableLocalDiscovery=0\nuDevicePort=" +
                       std::to_string(device.endpoint(zarvo_test::LanTestDevice::discoveryPort).port()) +
                       "\nlocalDiscoveryTimeout=500\nlocalDiscoveryInterval=50\n");
    EXPECT_EQ(0, child_.run({"--homedir", dataDir, "--devices"}));
    EXPECT_EQ("quennic-lan-device\n", child_.out());
    expectNoSanitizerReport(child_);
}

// The clean-up thread's shutdown waits for the discovery that holds the
// library (nothing answers it); a second SIGINT meanwhile ends the process
// at once.
TEST_F(QuennicNetnsTest, SecondNiceInterruptMakesAHardExit)
{
    zarvo_test::StunResponder silentDevice({zarvo_test::udpEndpoint("127.0.0.1", 0)});
    silentDevice.setScript([](const zarvo_test::StunResponder::Received&) {
        return std::vector<zarvo_test::StunResponder::Reply>{};
    });
    const std::string dataDir =
        child_.dataDir("disableLocalDiscovery=0\nuDevicePort=" + std::to_string(silentDevice.endpoint(0).port()) +
                       "\nlocalDiscoveryTimeout=20000\n");
    ASSERT_TRUE(child_.start({"--homedir", dataDir, "--devices", "--nice_exit"}));
    ASSERT_TRUE(silentDevice.waitFor(1, quennicAppNetnsPatience)) << "the discovery is under way";
    child_.signal(SIGINT);
    ASSERT_TRUE(child_.waitForOutput("Cleanup nicely (since --nice_exit was specified)\n", quennicAppNetnsPatience, true));
    child_.signal(SIGINT);
    EXPECT_EQ(std::optional<int>(1), child_.waitExit(10s)) << "before the 20 s discovery ends";
    EXPECT_THAT(child_.err(), HasSubstr("exit count > 0 so making a hard exit\n"));
    EXPECT_THAT(child_.err(), testing::Not(HasSubstr("Cleanup done")));
}

// A tunnel watch over a device host that cannot be resolved here, so that
// its tunnel stays CONNECTING until the watch is interrupted.
class TunnelWatchTest : public QuennicNetnsTest
{
protected:
    void watchUntilInterrupted(std::vector<std::string> extra)
    {
        const uint16_t port = ExternalPeer::freeLoopbackPort(ExternalPeer::Protocol::tcp);
        std::vector<std::string> args{"--homedir", sessionDataDir(), "-q", "dev.quennic.zarvo.invalid", "--tunnel",
                                      std::to_string(port) + ":localhost:80"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(child_.start(args));
        ASSERT_TRUE(child_.waitForOutput("Connecting to dev.quennic.zarvo.invalid ..", quennicAppNetnsPatience)) << child_.err();
        child_.signal(SIGINT);
        ASSERT_TRUE(child_.waitForOutput("closing tunnels\n", quennicAppNetnsPatience)) << child_.out();
        EXPECT_THAT(child_.out(), HasSubstr("Caught signal in tunnel signal handler: SIGINT.\n"));
    }
};

// The watch takes the first SIGINT; the next one is handled as anywhere else.
TEST_F(TunnelWatchTest, FirstInterruptEndsTheWatchTheNextTheProcess)
{
    watchUntilInterrupted({"-w"});
    ASSERT_TRUE(child_.waitForOutput("Waiting forever...\n", quennicAppNetnsPatience));
    child_.signal(SIGINT);
    EXPECT_EQ(std::optional<int>(1), child_.waitExit(quennicAppNetnsPatience));
    EXPECT_THAT(child_.err(), HasSubstr("Exit in signal handler: SIGINT. No --nice_exit argument -> no cleanup\n"));
    expectNoSanitizerReport(child_);
}

// The shutdown after the watch waits for the tunnel's connect thread: the
// connection attempt it ends holds timers of the io service that the
// shutdown releases last.
TEST_F(TunnelWatchTest, ShutdownAfterTheWatchIsClean)
{
    watchUntilInterrupted({});
    EXPECT_EQ(std::optional<int>(1), child_.waitExit(quennicAppNetnsPatience));
    expectNoSanitizerReport(child_);
}

// Every iteration closes a tunnel that is still connecting and shuts the
// library down at once.
TEST_F(QuennicNetnsTest, InitStressKeepsIterating)
{
    sessionDefaultDataDir();
    ASSERT_TRUE(child_.start({"--init-stress"}));
    EXPECT_TRUE(child_.waitForOutput("\n3 : session closed", quennicAppNetnsPatience)) << child_.out() << child_.err();
    EXPECT_EQ(std::nullopt, child_.waitExit(0ms)) << "the loop ends only at a failure";
    child_.kill();
    const std::string out = child_.out();
    EXPECT_THAT(out, StartsWith("\nAPI Version 4.3\n\nInitialising Zarvo ...\n1 : session opened\n1 : tunnel opened\n"
                                "1 : tunnel closed\n1 : session closed"));
    EXPECT_THAT(out, testing::Not(HasSubstr("!")));
    expectNoSanitizerReport(child_);
}

TEST_F(QuennicNetnsTest, ShutdownStressKeepsIterating)
{
    for (const std::vector<std::string>& delay : {std::vector<std::string>{}, {"-S", "0"}}) {
        SCOPED_TRACE(testing::PrintToString(delay));
        sessionDefaultDataDir();
        std::vector<std::string> args{"--shutdown-stress"};
        args.insert(args.end(), delay.begin(), delay.end());
        ASSERT_TRUE(child_.start(args));
        EXPECT_TRUE(child_.waitForOutput("Shutdown test 3\n", quennicAppNetnsPatience)) << child_.out() << child_.err();
        child_.kill();
        const std::string out = child_.out();
        EXPECT_THAT(out, StartsWith("Shutdown test 0\nShutting down ... done ("));
        EXPECT_LE(3u, occurrences(out, " s)\nShutdown test ")) << out;
        expectNoSanitizerReport(child_);
    }
}

} // namespace
} // namespace test
} // namespace zarvo
