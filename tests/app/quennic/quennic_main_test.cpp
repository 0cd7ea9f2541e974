/*
 * Drives the whole program in process: the tests build an argv, call runQuennic, and compare the
 * exit code, both output streams and the API calls that StubZarvoApi recorded. Runs that return go
 * through runWith and are judged in the test process. Runs that end by signal, or that would not
 * return, happen in a death test child, which is judged by its exit code and standard error alone.
 * The stub is one shared singleton, so it has to be reset between runs and scripted before
 * runQuennic starts.
 */
#include "app/quennic/quennic_main.h"
#include "app/quennic/signal_watcher.h"
#include "app/quennic/stub_zarvo_api.h"
#include "support/test_util.h"
#include "util/object_tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace zarvo {
namespace quennic {
namespace {

using test::StubZarvoApi;
using testing::HasSubstr;
using testing::StartsWith;

struct Outcome
{
    int code;
    std::string out;
    std::string err;
};

// Inserts the program name first, so args.size() is the argc. The pointers in argv lead into the
// strings of args, which therefore must not change or move until runQuennic returns.
Outcome runWith(std::vector<std::string> args)
{
    args.insert(args.begin(), "quennic_app");
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(&arg[0]);
    // The closing null is not counted in argc: {"-t", "x"} becomes argc 3 with four pointers.
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int code = runQuennic(static_cast<int>(args.size()), argv.data());
    // Both captures have to end here, because googletest allows one active capture per stream and
    // the next runWith starts new ones.
    std::string out = testing::internal::GetCapturedStdout();
    return Outcome{code, out, testing::internal::GetCapturedStderr()};
}

// Ignores the arguments of the call: callsOf matches the name up to its opening parenthesis.
bool called(const std::string& function) { return !StubZarvoApi::instance().callsOf(function).empty(); }

class QuennicMain : public testing::Test
{
protected:
    void SetUp() override
    {
        // Calls and scripts of an earlier test would otherwise still be in the singleton. A
        // "threadsafe" death test child executes the binary anew and runs its test from the start,
        // so this reset and any scripting before EXPECT_EXIT happen in the child too.
        StubZarvoApi::instance().reset();
        // A forked child would miss the parent's signal watcher thread.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(QuennicMain, CommandLineTable)
{
    // outStart and errStart are compared as prefixes, so text printed after them is not checked.
    // started and shutDown tell whether the run got as far as those two API calls.
    struct Row
    {
        std::vector<std::string> args;
        const char* outStart;
        const char* errStart;
        int code;
        bool started;
        bool shutDown;
    };
    // Illegal options, --help and --version end with code 1 before start-up. A run without
    // arguments starts up first, then prints the usage to standard error and still shuts down.
    // "5x" is refused although it begins with a number.
    const Row rows[] = {
        {{"--bogus"}, "", "quennic_app \nIllegal options!\nUsage: quennic_app [options]\n", 1, false, false},
        {{"-t", "x"}, "", "quennic_app \nIllegal options!\n", 1, false, false},
        {{"-t", "5x"}, "", "quennic_app \nIllegal options!\n", 1, false, false},
        {{"-e", "a", "-e", "b"}, "", "quennic_app \nIllegal options!\n", 1, false, false},
        {{"--echocommand"}, "", "quennic_app \nIllegal options!\n", 1, false, false},
        {{"positional"}, "", "quennic_app \nIllegal options!\n", 1, false, false},
        {{"--help"}, "Usage: quennic_app [options]\n", "", 1, false, false},
        {{"--help", "--stun"}, "Usage: quennic_app [options]\n", "", 1, false, false},
        {{"--version"}, "quennic_app ", "", 1, false, false},
        {{}, "", "Usage: quennic_app [options]\n", 1, true, true},
        {{"-q", "a", "-q", "b", "-t", "0"}, "No username", "", 0, true, true},
        {{"--prefixes"}, "zarvoGetProtocolPrefixes-a\n", "", 0, true, true},
    };
    for (const Row& row : rows)
    {
        // SetUp runs once per test, not per row, so without this a zarvoStartup call of an earlier
        // row would satisfy a later one.
        StubZarvoApi::instance().reset();
        const Outcome outcome = runWith(row.args);
        // front() of an empty vector is undefined, and one row has no arguments.
        const std::string name = row.args.empty() ? "(none)" : row.args.front();
        EXPECT_THAT(outcome.out, StartsWith(row.outStart)) << name;
        EXPECT_THAT(outcome.err, StartsWith(row.errStart)) << name;
        EXPECT_EQ(outcome.code, row.code) << name;
        EXPECT_EQ(called("zarvoStartup"), row.started) << name;
        EXPECT_EQ(called("zarvoShutdown"), row.shutDown) << name;
    }
}

TEST_F(QuennicMain, UsageListsBothGroupsInOrder)
{
    std::ostringstream usage;
    usage << buildOptions();
    const std::string text = usage.str();
    // The blank that ends "--tunnel " keeps it from matching one of the longer "--tunnels-" names.
    const char* const order[] = {"--password", "--help", "--email", "--query", "--multi-query", "--times",
                                 "--http", "--nice_exit", "--version", "Tunnel options", "--tunnel ",
                                 "--tunnels-host-base", "--tunnels-port-base", "--tunnels-target-port",
                                 "--tunnels-count"};
    size_t at = 0;
    for (const char* option : order)
    {
        // Searching from the previous hit is what checks the order: a name that stands only before
        // that hit is not found.
        const size_t found = text.find(option, at);
        ASSERT_NE(found, std::string::npos) << option;
        at = found;
    }
    // Counts the options of both groups, so adding or removing an option means changing this
    // number.
    EXPECT_EQ(buildOptions().options().size(), 48u);
}

TEST_F(QuennicMain, StartupFailureSkipsShutdown)
{
    // The one scripted status is used up by the start-up call. The 2 in the expected message is
    // its number, and the text in parentheses is what the stub gives for any status but ZARVO_OK.
    StubZarvoApi::instance().scriptStatus("zarvoStartup", {ZARVO_CONFIG_READ_FAILED});
    const Outcome outcome = runWith({"-H", "/tmp/x", "--prefixes"});
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.err, "zarvoStartUp(/tmp/x) failed: 2 (stub failure)\n");
    EXPECT_FALSE(called("zarvoShutdown"));
}

TEST_F(QuennicMain, StartUpStepsInOrder)
{
    const Outcome outcome = runWith({"-W", "0", "--callback-log", "--dns-hints", "a,b", "--prefixes"});
    EXPECT_EQ(outcome.code, 0);
    // Comparing the complete list catches extra calls as well as a wrong order. The port option
    // has to come before start-up, the DNS hints after it. In "dnsHints,a,b" the first comma
    // separates name and value, the second belongs to the value.
    EXPECT_EQ(StubZarvoApi::instance().calls(),
              (std::vector<std::string>{"zarvoSetOption(clientWebServicePort,0)", "zarvoStartup()",
                                        "zarvoRegisterLogCallback()", "zarvoSetOption(dnsHints,a,b)",
                                        "zarvoGetProtocolPrefixes()", "zarvoShutdown()"}));
    // The stub calls the callback while it is being registered, so the line is already printed
    // within this run.
    EXPECT_THAT(outcome.out, HasSubstr("callback-log: a log line\n"));
}

// A counting object tracker takes a lock for every packet: only the stress
// mode that prints its counts installs one.
TEST_F(QuennicMain, AnOrdinaryRunCountsNoObjects)
{
    const Outcome outcome = runWith({"-W", "0", "--prefixes"});
    EXPECT_EQ(outcome.code, 0);
    EXPECT_FALSE(ObjectTrackerSingleton::installed());
}

TEST_F(QuennicMain, ModePrecedence)
{
    // firstModeCall is the complete recorded text with its arguments, which also shows that the
    // winning mode got the right option value.
    struct Row
    {
        std::vector<std::string> args;
        const char* firstModeCall;
    };
    // Where a row names two modes, the expected call tells which one wins: --prefixes before
    // --certificates, --certificates before --devices, and so on down the rows.
    const Row rows[] = {
        {{"--prefixes", "--certificates"}, "zarvoGetProtocolPrefixes()"},
        {{"--certificates", "--devices"}, "zarvoGetCertificates()"},
        {{"--devices", "--reset"}, "zarvoGetLocalDevices()"},
        {{"--reset", "-e", "a@b.invalid", "-q", "x"}, "zarvoResetAccountPassword(a@b.invalid)"},
        {{"--tunnel", "1:h:2", "--install-static-resources", "/d"}, "zarvoInstallDefaultStaticResources(/d)"},
        {{"-q", "zarvo://a/x", "-u", "-m", "2"}, "zarvoOpenSession(guest,)"},
        {{"-r", "--range-start", "5", "--range-end", "7", "-u", "--range-base", ".b/x"}, "zarvoOpenSession(guest,)"},
        {{"-q", "dev", "--stream"}, "zarvoOpenSession(guest,)"},
    };
    for (const Row& row : rows)
    {
        StubZarvoApi::instance().reset();
        runWith(row.args);
        const auto calls = StubZarvoApi::instance().calls();
        // Guards the index below. Start-up takes calls[0], so calls[1] is the first thing the
        // chosen mode does.
        ASSERT_GE(calls.size(), 2u) << row.args.front();
        EXPECT_EQ(calls[1], row.firstModeCall) << row.args.front();
    }
    // Separate sessions over a range: one session per generated URL.
    StubZarvoApi::instance().reset();
    // The end of the range is excluded: 5 to 7 gives the URLs for 5 and 6, hence two sessions and
    // two tests.
    const Outcome range = runWith({"-r", "--range-start", "5", "--range-end", "7", "-u", "--range-base", ".b/x"});
    EXPECT_EQ(StubZarvoApi::instance().callsOf("zarvoOpenSession").size(), 2u);
    EXPECT_THAT(range.out, HasSubstr("2 tests executed: 2 succeeded, 0 failed."));
}

// The mass-tunnel mode's status line once the refused port has closed one
// of the two tunnels.
const char* const massTunnelStatus = "\rCLOSED: 1  CONNECTING: 1  ";

// Runs the mass-tunnel mode, which never returns, until it has printed the
// status line (or a bounded wait is over); then writes what it printed to
// standard error and ends the process with code 3.
[[noreturn]] void massTunnelsUntilTheirStatus()
{
    // mkstemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char path[] = "/tmp/quennic_mass_tunnels_XXXXXX";
    const int printed = mkstemp(path);
    // Standard output goes to a file that the thread below can read back while the mode is still
    // running. Code 4 sets a failed preparation apart from the expected 3.
    if (printed < 0 || dup2(printed, 1) < 0)
        _exit(4);
    // The thread holds its own copy of the path. It is detached because nothing could join it: the
    // main thread stays inside runQuennic.
    std::thread([file = std::string(path)] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string out;
        while (out.find(massTunnelStatus) == std::string::npos && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Output to a file may wait in the stdio buffer, and the status line has no newline,
            // so it is pushed out before the file is read.
            std::fflush(stdout);
            out = readFile(file);
        }
        std::remove(file.c_str());
        std::fprintf(stderr, "%s", out.c_str());
        std::fflush(stderr);
        _exit(3);
    }).detach();
    // With two tunnels from port base 65535 the second one needs port 65536, which the stub
    // refuses as above 65535. That is the one CLOSED tunnel; the other stays CONNECTING.
    std::vector<char*> argv{const_cast<char*>("quennic_app"), const_cast<char*>("--tunnels-count=2"),
                            const_cast<char*>("--tunnels-port-base=65535"), const_cast<char*>("--tunnels-target-port=80"),
                            const_cast<char*>("--tunnels-host-base=b.invalid"), nullptr};
    runQuennic(5, argv.data());
    // Reached only if the mode returns, and then code 0 fails the test, which expects 3.
    _exit(0);
}

TEST_F(QuennicMain, MassTunnelsRunBeforeStartUpAndShowTheRefusedPort)
{
    // The stub keeps repeating the last scripted state, so a single 0 holds the open tunnel in
    // CONNECTING for as long as the mode asks.
    StubZarvoApi::instance().scriptTunnelStates({0});
    EXPECT_EXIT(massTunnelsUntilTheirStatus(), testing::ExitedWithCode(3), massTunnelStatus);
}

// Sends the signals, 300 ms apart, to a run with these arguments.
[[noreturn]] void runSignalled(const std::vector<const char*>& args, const std::vector<int>& signals)
{
    // Has to come before the first thread is started, since a thread inherits the signal mask of
    // its creator. A thread with SIGINT unblocked could take it with the default action, which
    // ends the process.
    SignalWatcher::blockSignals();
    // The death test matches standard error only.
    dup2(2, 1);
    // "slow-shutdown" is the value of -H in one row and doubles as the switch for this delay. Its
    // signals come at about 300, 600 and 900 ms, so the second SIGINT arrives while the 2000 ms
    // shutdown begun by the first is still going on.
    if (std::find(args.begin(), args.end(), std::string("slow-shutdown")) != args.end())
        StubZarvoApi::instance().scriptDelay("zarvoShutdown", 2000);
    std::thread([signals] {
        for (int signal : signals)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            kill(getpid(), signal);
        }
    }).detach();
    std::vector<char*> argv{const_cast<char*>("quennic_app")};
    for (const char* arg : args)
        argv.push_back(const_cast<char*>(arg));
    argv.push_back(nullptr);
    StubZarvoApi::instance().scriptTunnelStates({0});
    // Adding 10 separates a run that returned from one that the signal handling ended: code 1 is
    // an exit on the signal, 11 is runQuennic returning 1.
    _exit(runQuennic(static_cast<int>(argv.size() - 1), argv.data()) + 10);
}

TEST_F(QuennicMain, SignalsThroughTheWatcher)
{
    struct Row
    {
        std::vector<const char*> args;
        std::vector<int> signals;
        const char* expected;
        int code;
    };
    // The expected texts are regular expressions, which is why the literal parentheses are
    // escaped.
    const Row rows[] = {
        {{"-w", "--prefixes"}, {SIGINT}, "Exit in signal handler: SIGINT. No --nice_exit argument -> no cleanup", 1},
        {{"-w", "-x", "--prefixes"},
         {SIGINT},
         "Exit in signal handler: SIGINT.\nCleanup nicely \\(since --nice_exit was specified\\)\nCleanup done. Exiting",
         1},
        {{"-w", "-x", "--prefixes", "-H", "slow-shutdown"},
         {SIGUSR2, SIGINT, SIGINT},
         "END SIGNAL USR2 HANDLER.*Cleanup nicely.*exit count > 0 so making a hard exit",
         1},
        // The watch takes the first SIGINT; the mode fails after shutdown.
        {{"-q", "dev", "--tunnel", "1:h:2"}, {SIGINT}, "Caught signal in tunnel signal handler: SIGINT.*closing tunnels", 11},
    };
    for (const Row& row : rows)
    {
        EXPECT_EXIT(runSignalled(row.args, row.signals),
            testing::ExitedWithCode(row.code), row.expected);
    }
}

// Signals arriving while eight query threads print never hang the run.
[[noreturn]] void signalStorm()
{
    SignalWatcher::blockSignals();
    dup2(2, 1);
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The 200 ms before this loop let the query threads get going. SIGUSR2 signals that are
        // pending at the same time merge into one, so the number of handler runs is not fixed and
        // the test does not check it.
        for (int i = 0; i < 199; ++i)
        {
            kill(getpid(), SIGUSR2);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Sent last, as this is the signal that ends the run.
        kill(getpid(), SIGINT);
    }).detach();
    std::vector<std::string> args{"quennic_app", "-p", "-t", "20000", "-S", "1"};
    for (int i = 0; i < 8; ++i)
        args.insert(args.end(), {"-q", "zarvo://d" + std::to_string(i) + "/x"});
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    // If the queries finished before SIGINT, the code would be 10 or more and the test would fail
    // instead of passing without a storm.
    _exit(runQuennic(static_cast<int>(args.size()), argv.data()) + 10);
}

TEST_F(QuennicMain, SignalStormWhileQueryThreadsPrint)
{
    EXPECT_EXIT(signalStorm(), testing::ExitedWithCode(1),
                "END SIGNAL USR2 HANDLER.*Exit in signal handler: SIGINT. No --nice_exit argument -> no cleanup");
}

} // namespace
} // namespace quennic
} // namespace zarvo
