// A framing that never settles: the wrapper gives up after its full wait,
// without an exchange and with the caller's codes as they were. The wait
// passes on a manual clock.
#include "app/client/impl/uzarvo/uzarvo_gsp_connection.h"

#include "framework/manualtimerclock.h"
#include "support/log_capture.h"
#include "support/scripted_device_connection.h"
#include "support/sockets_test_config.h"
#include "support/threads_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace zarvo {
namespace {

// The call runs on a second thread while this one moves the clock, first to just before the limit
// and then onto it.
TEST(UZarvoGspConnectionUnsettledTest, GivesUpWithTheCallersCodes)
{
    zarvo_test::readTestConfiguration("logSetting=*.all\n");
    LogCapture log;
    const auto clock = std::make_shared<ManualTimerClock>();
    const auto framing = boost::make_shared<ScriptedFraming>();
    framing->useManualClock(clock);
    framing->setSettled(false);
    // An answer is ready, so an exchange attempted despite the unsettled framing would succeed and
    // be noticed.
    framing->scriptExchanges({{Framing::OK, {0, 0, 0, 1}}});
    const auto wrapper = scriptedDeviceConnection(framing);

    uint8_t buffer[8] = {0, 0, 0, 2};
    size_t received = 0;
    int event = -7;
    int appException = -9;
    // Atomic because it is read while the caller may still be running. The plain variables are
    // read only after the join.
    std::atomic<bool> waited{false};
    bool answered = true;
    std::thread caller([&] {
        answered = wrapper->sendAndReceive(buffer, sizeof buffer, 4, received, 100, 100, event, appException);
        waited = true;
    });
    const std::chrono::milliseconds readyWait(UZarvoGspConnection::readyWaitMs);
    // The clock may move only once the wrapper's wait is registered on it; time advanced earlier
    // wouldn't count towards that wait.
    ASSERT_TRUE(test::waitUntil([&clock] { return !clock->pendingDelays().empty(); }));
    EXPECT_EQ(std::vector<std::chrono::nanoseconds>{readyWait}, clock->pendingDelays());
    // With the limit of 12500 ms this passes 12499 ms, so the wait must still be on. The last
    // millisecond then ends it.
    clock->advance(readyWait - std::chrono::milliseconds(1));
    EXPECT_FALSE(waited.load()) << "gave up early";
    clock->advance(std::chrono::milliseconds(1));
    caller.join();
    EXPECT_FALSE(answered);
    EXPECT_EQ(-7, event);
    EXPECT_EQ(-9, appException);
    EXPECT_TRUE(framing->requests().empty());
    EXPECT_TRUE(log.contains("Framing not ready within 12500 ms"));
}

} // namespace
} // namespace zarvo
