// A framing that never settles: the wrapper gives up after its full wait,
// without an exchange and with the caller's codes as they were. Slow by nature.
#include "app/client/impl/uzarvo/uzarvo_gsp_connection.h"

#include "support/log_capture.h"
#include "support/scripted_device_connection.h"
#include "support/sockets_test_config.h"

#include <gtest/gtest.h>

namespace zarvo {
namespace {

TEST(UZarvoGspConnectionUnsettledTest, GivesUpWithTheCallersCodes)
{
    zarvo_test::readTestConfiguration("logSetting=*.all\n");
    LogCapture log;
    const auto framing = boost::make_shared<ScriptedFraming>();
    framing->setSettled(false);
    framing->scriptExchanges({{Framing::OK, {0, 0, 0, 1}}});
    const auto wrapper = scriptedDeviceConnection(framing);

    uint8_t buffer[8] = {0, 0, 0, 2};
    size_t received = 0;
    int event = -7;
    int appException = -9;
    EXPECT_FALSE(wrapper->sendAndReceive(buffer, sizeof buffer, 4, received, 100, 100, event, appException));
    EXPECT_EQ(-7, event);
    EXPECT_EQ(-9, appException);
    EXPECT_TRUE(framing->requests().empty());
    EXPECT_TRUE(log.contains("Framing not ready within 12500 ms"));
}

} // namespace
} // namespace zarvo
