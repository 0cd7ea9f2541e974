// Sessions against the one LAN test device, each with a data phase of its
// own: two sessions at once echo through their streams side by side, and
// sessions opened and closed back to back each echo, although the late
// packets of the closed one, which its clean-up thread may still send,
// reach the device beside the next one's.
#include "e2e/echo_measure.h"
#include "e2e/lan_scenario_fixture.h"
#include "support/stream_responder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace zarvo {
namespace lan_scenario {
namespace {

using zarvo_test::echo;

const size_t sideBySideBytes = 256 * 1024;
const size_t backToBackBytes = 16 * 1024;
const int backToBackSessions = 200;
// Well within the test's limit, also under the sanitizers.
const auto backToBackLimit = std::chrono::seconds(200);

using LanSessionsTest = LanScenarioFixture;

TEST_F(LanSessionsTest, TwoSessionsAtOnceEachEchoByteExact)
{
    zarvo_opaque_handle second = nullptr;
    ASSERT_EQ(ZARVO_OK, zarvoOpenSession(&second, "guest", ""));
    const std::shared_ptr<void> closeSecond(nullptr, [second](void*) { EXPECT_EQ(ZARVO_OK, zarvoCloseSession(second)); });
    const zarvo_opaque_stream streams[] = {openStream(session_), openStream(second)};
    ASSERT_NE(nullptr, streams[0]);
    ASSERT_NE(nullptr, streams[1]);
    EXPECT_EQ(2, device_->dataPhases());

    const Bytes out[] = {streamPattern(sideBySideBytes, 1), streamPattern(sideBySideBytes, 2)};
    Bytes in[2];
    std::thread secondEcho([&] { in[1] = echo(streams[1], out[1]); });
    in[0] = echo(streams[0], out[0]);
    secondEcho.join();
    for (int session = 0; session < 2; ++session) {
        EXPECT_EQ(out[session].size(), in[session].size()) << "session " << session;
        EXPECT_TRUE(out[session] == in[session]) << "session " << session;
        EXPECT_EQ(ZARVO_OK, zarvoStreamClose(streams[session]));
    }
    EXPECT_EQ(2u, device_->openDataPhases());
}

TEST_F(LanSessionsTest, SessionsBackToBackEachEchoByteExact)
{
    const auto end = Clock::now() + backToBackLimit;
    std::vector<int> failed;
    int cycles = 0;
    for (; cycles < backToBackSessions && Clock::now() < end; ++cycles) {
        openFreshSession();
        const Bytes out = streamPattern(backToBackBytes, uint32_t(cycles + 1));
        const zarvo_opaque_stream stream = openStream();
        const Bytes in = stream ? echo(stream, out) : Bytes();
        if (stream) {
            EXPECT_EQ(ZARVO_OK, zarvoStreamClose(stream));
        }
        if (in != out)
            failed.push_back(cycles);
    }
    EXPECT_EQ(backToBackSessions, cycles) << "sessions within " << backToBackLimit.count() << " s";
    ASSERT_TRUE(failed.empty()) << failed.size() << " of " << cycles
                                << " sessions did not echo byte-exact, the first of them session " << failed[0];
}

} // namespace
} // namespace lan_scenario
} // namespace zarvo
