/*
 * Repeats one connect in fresh child processes, each with a later descriptor creation made to
 * fail, until a run ends without reaching its fault. runFaultLoop starts this same program with a
 * test filter and passes the setup in an environment variable. The child starts the library, arms
 * the fault, opens a stream, tries an echo, shuts down and prints one report line. The parent
 * parses that line, checks it and decides from its count of creations whether to go on.
 * Report::line and Report::parse share the format, so they must change together.
 */
#include "e2e/faulted_connect.h"

#include "app/client/api/zarvo_client_api.h"

#include "app/quennic/quennic_child.h"
#include "e2e/echo_measure.h"
#include "support/descriptor_fault.h"
#include "support/test_util.h"
#include "support/thread_stacks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

namespace zarvo {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Carries the child's setup: "<data directory> <device id> <connect limit in ms>".
const char* const setupEnvironment = "ZARVO_FAULTED_CONNECT";
// What the sanitizers and a loaded machine add to a connect's time-out.
const auto connectMargin = 5s;
// A stream that opened waits this long for an echo that does not come.
const int32_t receiveTimeoutMs = 10000;
// Descriptors that the library's threads close on their way out.
const auto closingLimit = 5s;
// Less than one 64 KiB chunk of zarvo_test::echo, so it goes out in a single write.
const size_t echoBytes = 4096;
// A loop that keeps failing gives up after this many failed runs.
const int failedRunsShown = 3;

// What a child reports, on one line of its standard output.
struct Report
{
    zarvo_status opened = ZARVO_FAILED;
    // Stays false when no stream opened.
    bool echoed = false;
    zarvo_status sessionClosed = ZARVO_FAILED;
    zarvo_status shutDown = ZARVO_FAILED;
    // What disarming the fault returned; runFaultLoop takes a value no greater than n as a sign
    // that creation n was never reached.
    long creations = -1;
    size_t descriptorsBefore = 0;
    size_t descriptorsAfter = 0;

    std::string line() const
    {
        std::ostringstream out;
        out << "faulted connect: open " << opened << " echo " << echoed << " session close " << sessionClosed
            << " shutdown " << shutDown << " creations " << creations << " descriptors " << descriptorsBefore
            << " " << descriptorsAfter;
        return out.str();
    }

    // False when the text holds no report.
    bool parse(const std::string& text)
    {
        // Searched for anywhere in the text, because the test framework prints its own lines
        // around the report.
        const std::string head = "faulted connect: open ";
        const size_t at = text.find(head);
        if (at == std::string::npos)
            return false;
        // Each read into word skips one label word, so "session close" takes two: from "0 echo 1
        // session close 0" come opened 0, echoed 1 and sessionClosed 0. A missing or unreadable
        // number makes the stream fail.
        std::istringstream in(text.substr(at + head.size()));
        std::string word;
        in >> opened >> word >> echoed >> word >> word >> sessionClosed >> word >> shutDown >> word >> creations >>
            word >> descriptorsBefore >> descriptorsAfter;
        return !in.fail();
    }
};

bool echoes(zarvo_opaque_stream stream)
{
    EXPECT_EQ(ZARVO_OK, zarvoStreamSetOption(stream, ZARVO_STREAM_OPTION_RECEIVE_TIMEOUT, &receiveTimeoutMs,
                                             sizeof receiveTimeoutMs));
    // The bytes run 3, 10, 17 and so on; as 7 is odd, 256 different values pass before they
    // repeat, so a shift by fewer than 256 bytes shows in the comparison.
    zarvo_test::Bytes out(echoBytes);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = uint8_t(i * 7 + 3);
    return zarvo_test::echo(stream, out) == out;
}

// The descriptors once those that are closing have gone, as far as they go within the limit.
size_t settledDescriptors(size_t expected)
{
    // Returns at once when the count is no higher than expected, otherwise looks again every 20
    // ms. At the limit the last count is returned as it is, and the caller judges it.
    const auto end = Clock::now() + closingLimit;
    size_t count = zarvo_test::openDescriptors();
    while (count > expected && Clock::now() < end) {
        std::this_thread::sleep_for(20ms);
        count = zarvo_test::openDescriptors();
    }
    return count;
}

// The call the shim failed first, as its line on the child's standard error names it.
std::string failedCall(const std::string& err)
{
    const std::string head = "descriptor fault: failing ";
    const size_t at = err.find(head);
    if (at == std::string::npos)
        return "none failed";
    // With "socket" and a line break after the 26 characters of the head, the length is 32 - 0 -
    // 26 = 6. Without a line break the length is huge and substr stops at the end of the text.
    return err.substr(at + head.size(), err.find('\n', at) - at - head.size());
}

void connectWithDescriptorFault(const std::string& setup)
{
    std::string dataDir;
    std::string deviceId;
    long connectLimitMs = 0;
    // The values are split at white space, so neither the data directory nor the device id may
    // contain any.
    std::istringstream(setup) >> dataDir >> deviceId >> connectLimitMs;
    Report report;
    // Counted before the library starts, so that whatever the library opens must be gone again
    // after its shutdown.
    report.descriptorsBefore = zarvo_test::openDescriptors();
    const std::string before = zarvo_test::describeOpenDescriptors();
    ASSERT_EQ(ZARVO_OK, zarvoStartup(dataDir.c_str()));
    zarvo_opaque_handle session = nullptr;
    EXPECT_EQ(ZARVO_OK, zarvoOpenSession(&session, "guest", ""));

    // Armed only after the start-up and the session's opening, so that creation 0 is the first one
    // after this point and not one of theirs.
    zarvo_test::armDescriptorFault();
    zarvo_opaque_stream stream = nullptr;
    const auto opening = Clock::now();
    // Success and failure are both accepted here; the checks below ask only for an end in time, a
    // valid status and a stream exactly when the open succeeded.
    report.opened = zarvoStreamOpen(&stream, session, deviceId.c_str());
    EXPECT_LT(Clock::now() - opening, std::chrono::milliseconds(connectLimitMs) + connectMargin)
        << "the stream open outlasted the connect's time-out";
    EXPECT_LE(report.opened, ZARVO_FAILED_WITH_JSON_ERROR) << "not a status";
    EXPECT_EQ(report.opened == ZARVO_OK, stream != nullptr);
    if (stream) {
        report.echoed = echoes(stream);
        zarvoStreamClose(stream);
    }
    report.sessionClosed = zarvoCloseSession(session);
    // Disarmed before the shutdown and the counting of descriptors, so the fault covers the
    // connect, the echo and the closing of the session, but not these.
    report.creations = zarvo_test::disarmDescriptorFault();
    report.shutDown = zarvoShutdown();
    report.descriptorsAfter = settledDescriptors(report.descriptorsBefore);
    // Printed ahead of the remaining checks, so the parent gets the report even when one of them
    // fails; the exit code then tells it of the failure.
    std::cout << report.line() << std::endl;
    EXPECT_EQ(ZARVO_OK, report.sessionClosed);
    EXPECT_EQ(ZARVO_OK, report.shutDown);
    EXPECT_LE(report.descriptorsAfter, report.descriptorsBefore)
        << "descriptors leaked; before:\n" << before << "after:\n" << zarvo_test::describeOpenDescriptors();
    // Whoever still holds them, on standard error.
    if (report.descriptorsAfter > report.descriptorsBefore)
        test::printThreadStacks();
}

// runFaultLoop selects this test by its full name, so a new name has to go into the filter there
// too.
TEST(FaultedConnectClientSide, Connect)
{
    const char* setup = std::getenv(setupEnvironment);
    if (!setup)
        GTEST_SKIP() << "only run by a fault loop as its client";
    connectWithDescriptorFault(setup);
}

} // namespace

// Creations are numbered from 0. If a connect makes 12 of them, the run with n = 11 still hits its
// fault, while n = 12 finds 12 <= 12 and the loop returns 13, the number of runs.
long runFaultLoop(const FaultLoop& loop)
{
    test::QuennicChild child;
    int failedRuns = 0;
    // The first child's descriptors at its start, which every later child's must match.
    size_t startingDescriptors = 0;
    long n = 0;
    for (; n < loop.maxN && failedRuns < failedRunsShown; ++n) {
        SCOPED_TRACE("failing creation " + std::to_string(n) + (loop.andLater ? " and later" : ""));
        // A false from the callback ends the loop before this run's child starts, and adds no
        // failure here.
        if (loop.beforeEach && !loop.beforeEach(n))
            return n;
        std::vector<std::string> environment = zarvo_test::descriptorFaultEnvironment(n, loop.andLater);
        environment.push_back(std::string(setupEnvironment) + "=" + loop.dataDir + " " + loop.deviceId + " " +
                              std::to_string(loop.connectLimit.count()));
        child.runProgram(selfPath(), environment);
        const auto started = Clock::now();
        const int code = child.run({"--gtest_filter=FaultedConnectClientSide.Connect"}, loop.runLimit);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        const std::string out = child.out();
        Report report;
        const bool reported = report.parse(out);
        std::cout << "- fail at " << n << (loop.andLater ? "+" : "") << " (" << failedCall(child.err())
                  << "): " << (reported ? report.line() : "no report") << ", exit " << code << ", " << ms << " ms"
                  << std::endl;
        EXPECT_EQ(0, code) << out << child.err();
        test::expectNoSanitizerReport(child);
        // Nothing in such a run's report is used, but the loop still moves on to the next
        // creation.
        if (!reported || code != 0) {
            ++failedRuns;
            continue;
        }
        // Zero means not yet known, so the first run that reported and exited with 0 sets the
        // figure.
        if (startingDescriptors == 0)
            startingDescriptors = report.descriptorsBefore;
        EXPECT_EQ(startingDescriptors, report.descriptorsBefore)
            << "the child started with other descriptors than the first: this program hands its own down";
        // The fault was never reached, so this was an ordinary connect and has to succeed
        // completely.
        if (report.creations <= n) {
            EXPECT_EQ(ZARVO_OK, report.opened) << "a connect without a failing descriptor failed";
            EXPECT_TRUE(report.echoed) << "a connect without a failing descriptor did not echo";
            return n + 1;
        }
    }
    // The usual end is the return above; n at maxN means the runs were used up before one got by
    // without reaching its fault.
    if (n == loop.maxN)
        ADD_FAILURE() << "the connect still created descriptors after " << loop.maxN << " of them";
    return n;
}

} // namespace zarvo
