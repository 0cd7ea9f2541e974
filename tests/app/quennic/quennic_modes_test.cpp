/*
 * Calls the mode functions directly with a prepared run description and checks their result, their
 * printed text and the API calls they made. Answers are queued in StubZarvoApi before the mode
 * starts and the recorded calls are read afterwards; the fixture clears both before each test.
 * Refusals that end the process run under EXPECT_EXIT. Running out of threads is tested in two
 * halves: QuennicModesOutOfThreads starts a child for one QuennicModeWithoutThreads test at a
 * time, and those tests skip themselves unless the child's environment variable is set.
 */
#include "app/quennic/device_modes.h"
#include "app/quennic/diagnostic_modes.h"
#include "app/quennic/quennic_output.h"
#include "app/quennic/query_modes.h"
#include "app/quennic/stub_zarvo_api.h"
#include "app/quennic/tunnel_stress.h"
#include "support/configuration_test_dir.h"
#include "support/descriptor_fault.h"
#include "support/sockets_test_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace zarvo {
namespace quennic {
namespace {

using test::StubZarvoApi;
using testing::HasSubstr;

class QuennicModes : public testing::Test
{
protected:
    void SetUp() override { stub().reset(); }
    StubZarvoApi& stub() { return StubZarvoApi::instance(); }

    // times is the number of passes over the list, so two queries with times 3 make six tests in
    // the summary.
    QueryRun run(std::vector<std::string> queries, int times = 1)
    {
        return QueryRun{"user@zarvo.invalid", "pw", std::move(queries), times, 0, false};
    }
};

TEST_F(QuennicModes, SequentialQueryWithTimesZeroSucceedsWithoutFetch)
{
    testing::internal::CaptureStdout();
    // With zero passes the summary still counts the two queries as succeeded, although nothing is
    // fetched. The session is opened and closed all the same.
    EXPECT_TRUE(testQuery(run({"zarvo://a/x", "zarvo://b/x"}, 0), false, false, false, ""));
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("2 tests executed: 2 succeeded, 0 failed.\n"));
    EXPECT_TRUE(stub().callsOf("zarvoFetchUrl").empty());
    EXPECT_EQ(stub().callsOf("zarvoCloseSession").size(), 1u);
}

TEST_F(QuennicModes, MultiQueryFetchesEachUrlMTimesOnOneSession)
{
    stub().scriptResult("zarvo://a/x", "A");
    stub().scriptResult("zarvo://b/x", "B");
    testing::internal::CaptureStdout();
    // The 3 is the repeat count for each URL: two URLs give 6 fetches, and the single
    // zarvoOpenSession call shows that they share a session.
    EXPECT_TRUE(testMultiQuery(run({"zarvo://a/x", "zarvo://b/x"}), false, 3, false));
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("6 tests executed: 6 succeeded, 0 failed.\n"));
    EXPECT_EQ(stub().callsOf("zarvoFetchUrl").size(), 6u);
    EXPECT_EQ(stub().callsOf("zarvoOpenSession").size(), 1u);
}

TEST_F(QuennicModes, MultiSessionStopsAtTheFirstFailingPass)
{
    // Pass one fetches both URLs; in pass two the first fetch fails.
    stub().scriptStatus("zarvoFetchUrl", {0, 0, ZARVO_HOST_CONNECT_FAILED});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Statuses are handed out in call order, so the third fetch fails and the fourth, with the
    // queue empty, succeeds again.
    EXPECT_FALSE(testQueryMultiSession(run({"zarvo://a/x", "zarvo://b/x"}, 3)));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("failed: 13 (stub failure)"));
    EXPECT_THAT(out, HasSubstr("2 queries executed, no errors, continuing; 4 more to go\n"));
    // This line would follow a clean second pass, with 6 - 4 = 2 left.
    EXPECT_THAT(out, testing::Not(HasSubstr("2 more to go")));
    // The total stays at the 6 planned tests. Pass two is still completed after its failure, which
    // gives 3 + 1 tests done and 4 fetches; pass three does not begin.
    EXPECT_THAT(out, HasSubstr("6 tests executed: 3 succeeded, 1 failed.\n"));
    EXPECT_THAT(out, HasSubstr("running query zarvo://a/x\n"));
    EXPECT_EQ(stub().callsOf("zarvoFetchUrl").size(), 4u);
}

TEST_F(QuennicModes, ErrorResultsCountAsFailedDespiteStatusZero)
{
    // The first two results are an error page and a JSON error document, and they fail although
    // the fetch status is ZARVO_OK. In the third, error is a plain number and not an object, so it
    // counts as a good answer.
    stub().scriptResult("zarvo://a/page", "<h1>Error!</h1>");
    stub().scriptResult("zarvo://a/x.json", "{\"error\" : {\"event\" : 2000042}}");
    stub().scriptResult("zarvo://a/rpc.json", "{\"error\" : 0}");
    // The explicit length keeps the zero byte and what follows it; built from the literal alone,
    // the string would end after "a".
    stub().scriptResult("zarvo://a/bin", std::string("a\0b", 3));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(testQuery(run({"zarvo://a/page", "zarvo://a/x.json", "zarvo://a/rpc.json", "zarvo://a/bin"}), false,
                           true, false, ""));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("4 tests executed: 2 succeeded, 2 failed.\n"));
    // Three result bytes and the newline. The mode has to print by length, because printing as a C
    // string would lose everything from the zero byte on.
    EXPECT_THAT(out, HasSubstr(std::string("a\0b\n", 4)));
}

TEST_F(QuennicModes, QuietHidesTextsButNotTheSummary)
{
    stub().scriptResult("zarvo://a/x", "secret text");
    // One query in two passes, hence the 2 tests in the summary.
    QueryRun quiet = run({"zarvo://a/x"}, 2);
    quiet.quiet = true;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(testQueryMultiSession(quiet));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, testing::Not(HasSubstr("secret text")));
    EXPECT_THAT(out, testing::Not(HasSubstr("running query")));
    EXPECT_THAT(out, HasSubstr("2 tests executed: 2 succeeded, 0 failed.\n"));
}

TEST_F(QuennicModes, RangeOfEqualEndsWritesAnEmptySummary)
{
    testing::internal::CaptureStdout();
    // The end of a range is excluded, so 5 to 5 yields no query at all. The run still counts as a
    // success and prints its summary.
    EXPECT_TRUE(testQuery(run(generateQueries(5, 5, ".b")), false, false, false, ""));
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("0 tests executed: 0 succeeded, 0 failed.\n"));
}

TEST_F(QuennicModes, RpcInterfaceFailureOnAWorkerThreadExitsOne)
{
    // The second argument turns on the RPC interface and the third runs the queries on worker
    // threads, so the exit here has to work from a thread other than the main one.
    EXPECT_EXIT(testQuery(run({"zarvo://a/x.json"}), true, true, false, "/nonexistent/model.xml"),
                testing::ExitedWithCode(1), "ERROR: no so such interface definition file /nonexistent/model.xml");
}

TEST_F(QuennicModes, RpcInterfaceNeedsAHost)
{
    ConfigurationTestDir dir;
    const std::string file = dir.file("model.xml");
    // The file has to exist, otherwise the run would end with the message about a missing
    // definition file before it looked at the host.
    std::ofstream(file) << "<uzarvo_queries/>";
    // The URL has nothing between its second and third slash, so its host part is empty.
    EXPECT_EXIT(testQuery(run({"zarvo:///x"}), true, false, false, file), testing::ExitedWithCode(1),
                "ERROR: missing host part in url zarvo:///x");
}

TEST_F(QuennicModes, StreamModePrintsExactlyTheBytesRead)
{
    std::vector<std::string> reads;
    // One read is queued for each of the 50 writes, and the zero byte inside shows whether the
    // output goes by length.
    for (int i = 0; i < 50; ++i)
        reads.push_back(std::string("ab\0c", 4));
    stub().scriptReads(reads);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(streamMode(DeviceRun{"", "", "dev.zarvo.invalid", false}));
    const std::string out = testing::internal::GetCapturedStdout();
    // 43 characters of text, 4 bytes read and a newline make 48. Without the length the expected
    // string would end at the zero byte and the check would miss the "c".
    EXPECT_THAT(out, HasSubstr(std::string("Sent and received 4 bytes in 0.00 seconds: ab\0c\n", 48)));
    EXPECT_EQ(stub().callsOf("zarvoStreamWrite").size(), 50u);
    EXPECT_EQ(stub().callsOf("zarvoStreamWrite").back(), "zarvoStreamWrite(17)");
    EXPECT_EQ(stub().callsOf("zarvoStreamClose").size(), 1u);
}

TEST_F(QuennicModes, EchoTestWritesCommandAndDataInPieces)
{
    // The echo arrives in two pieces, 600 + 400, so the mode has to go on reading and adding up
    // until it has the 1000 bytes.
    stub().scriptReads({std::string(600, 'x'), std::string(400, 'y')});
    testing::internal::CaptureStdout();
    EXPECT_TRUE(echoMode(DeviceRun{"", "", "dev.zarvo.invalid", false}, 1000, true));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("read: 1000 testSize_ 1000\n"));
    EXPECT_THAT(out, HasSubstr("test result: 1\n"));
    // 1000 test bytes plus 5 for the command. The single recorded write shows that both go out
    // together.
    EXPECT_EQ(stub().bytesWritten(), 1005u);
    EXPECT_EQ(stub().callsOf("zarvoStreamWrite"), std::vector<std::string>{"zarvoStreamWrite(1005)"});
}

TEST_F(QuennicModes, EchoOfTooManyBytesFails)
{
    // One byte more than the test size is a failure, not a success with something left over.
    stub().scriptReads({std::string(1001, 'x')});
    testing::internal::CaptureStdout();
    EXPECT_FALSE(echoMode(DeviceRun{"", "", "dev.zarvo.invalid", false}, 1000, true));
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("test result: 0\n"));
}

TEST_F(QuennicModes, EchoSizeBelowOneOpensNoStream)
{
    testing::internal::CaptureStderr();
    EXPECT_FALSE(echoMode(DeviceRun{"", "", "dev.zarvo.invalid", false}, 0, false));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "echotest size must be at least 1\n");
    // The size is checked before the device is contacted.
    EXPECT_TRUE(stub().callsOf("zarvoStreamOpen").empty());
}

TEST_F(QuennicModes, TunnelWatchGolden)
{
    // As after start-up: the explanation of the last error reads the configuration.
    zarvo_test::readTestConfiguration("");
    // The watch reports changes only: the zeros at the start print nothing, then 3 and -1 give one
    // report each. The stub repeats the final -1 for later reads.
    stub().scriptTunnelStates({0, 0, 3, 3, -1});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(tunnelMode(DeviceRun{"", "", "dev.zarvo.invalid", false}, {"8080:localhost:80"}, ""));
    std::string out = testing::internal::GetCapturedStdout();
    // 42 is what the stub answers for the last error.
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::HasSubstr("quennic_app: tunnel 8080:localhost:80: Unspecified error (42): "));
    const std::vector<std::string> opens = stub().callsOf("zarvoTunnelOpenTcp");
    // Stops the test before opens[0] is read from an empty list.
    ASSERT_EQ(opens.size(), 1u);
    // The device host is recorded before the remote host, while the tunnel string holds only the
    // local port, remote host and remote port.
    EXPECT_EQ(opens[0], "zarvoTunnelOpenTcp(8080,dev.zarvo.invalid,localhost,80)");
    // The handle's printed form varies; cut it out of the golden text.
    const std::string marker = "state has changed for tunnel ";
    // Removes the text between the marker and the next " status". A handle printed as 0x1010 turns
    // "tunnel 0x1010 status" into "tunnel  status", with both blanks left, as the golden text has
    // it.
    for (size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1))
        out.erase(at + marker.size(), out.find(" status", at) - at - marker.size());
    EXPECT_EQ(out, "No username specified, defaulting to guest.\n"
                   "Connecting to dev.zarvo.invalid ..\n"
                   "state has changed for tunnel  status LOCAL (3)\n"
                   "connected tunnelVer: 1, tunnelStatus: LOCAL (3), tunnelPort: 8080\n"
                   " connection closed.\n"
                   "   last error = 42\n"
                   "state has changed for tunnel  status CLOSED (-1)\n"
                   "connected tunnelVer: 1, tunnelStatus: CLOSED (-1), tunnelPort: 8080\n"
                   "closing tunnels\n");
}

TEST_F(QuennicModes, UnparsableTunnelStringDies)
{
    EXPECT_EXIT(tunnelMode(DeviceRun{"", "", "dev", false}, {"abc:host:80"}, ""), testing::ExitedWithCode(1),
                "Could not parse tunnel string, see --help");
}

TEST_F(QuennicModes, StressModeRefusals)
{
    // The first string has no numeric local port and is refused as an argument. The second parses,
    // so only the mode name is left to refuse.
    EXPECT_EXIT(stressTunnels("dev", "x:h:80", "tunnel"), testing::ExitedWithCode(1),
                "Invalid tunnel args, try --help");
    EXPECT_EXIT(stressTunnels("dev", "1:h:80", "tunnels"), testing::ExitedWithCode(1),
                "Invalid tunnel stress mode, try --help");
}

// The modes that start threads of their own, each run by a child (below)
// in which every thread start fails from the mode's first on. A mode once
// ended in std::terminate there; none may go on with part of its threads.
TEST(QuennicModesOutOfThreads, EachThreadedModeEndsWithTheMessage)
{
    // These names are appended to the fixture name to select the child's test, so they must equal
    // the TEST_F names below.
    for (const char* mode : {"ParallelQuery", "MultiQuery", "MultiSession", "MultiSessionPreCreate", "ShutdownStress",
                             "TunnelCloseDuringConnectStress"}) {
        SCOPED_TRACE(mode);
        std::string output;
        const bool detectLeaks = true;
        EXPECT_EQ(1, zarvo_test::runSelfWithArmableThreadFault(std::string("QuennicModeWithoutThreads.") + mode,
                                                               "ZARVO_QUENNIC_THREADS_CHILD", detectLeaks, output))
            << output;
        EXPECT_THAT(output, HasSubstr(std::string(noMoreThreadsMessage) + "\n")) << output;
    }
}

class QuennicModeWithoutThreads : public QuennicModes
{
protected:
    void SetUp() override
    {
        // In an ordinary run of the binary these tests would end the whole process. The variable
        // name must be the one that the parent test passes.
        if (!std::getenv("ZARVO_QUENNIC_THREADS_CHILD"))
            GTEST_SKIP() << "only run as the child of QuennicModesOutOfThreads";
        QuennicModes::SetUp();
        // Armed last, so that the first thread start to fail is one made by the mode.
        zarvo_test::armThreadFault(0, true);
    }
};

TEST_F(QuennicModeWithoutThreads, ParallelQuery)
{
    // Nothing is expected here, since the mode should end the process with code 1. If it returned,
    // the child would pass and exit with 0, which the parent test reports as a failure.
    testQuery(run({"zarvo://a/x", "zarvo://b/x"}), false, true, false, "");
}

TEST_F(QuennicModeWithoutThreads, MultiQuery) { testMultiQuery(run({"zarvo://a/x"}), false, 2, false); }

TEST_F(QuennicModeWithoutThreads, MultiSession) { testQueryMultiSession(run({"zarvo://a/x", "zarvo://b/x"})); }

TEST_F(QuennicModeWithoutThreads, MultiSessionPreCreate)
{
    testQueryMultiSessionPreCreate(run({"zarvo://a/x", "zarvo://b/x"}));
}

TEST_F(QuennicModeWithoutThreads, ShutdownStress) { shutdownStress(0); }

// The tunnel string is a valid one, so the run gets past the argument check, which would also exit
// with 1 but with another message.
TEST_F(QuennicModeWithoutThreads, TunnelCloseDuringConnectStress) { stressTunnels("dev", "1:h:80", "timing"); }

} // namespace
} // namespace quennic
} // namespace zarvo
