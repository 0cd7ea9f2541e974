// The LAN connection against the test device: discovery of its id, then the
// exchange its info and the options choose, and aborts in each phase. Runs
// only in the loopback-only namespace of netns_run.sh: discovery broadcasts
// from every IPv4 interface.
#include "comm/local_connection/local_connection.h"

#include "base/configuration.h"
#include "support/callback_recorder.h"
#include "support/lan_test_device.h"
#include "support/netns_guard.h"
#include "support/sockets_test_config.h"
#include "support/threads_test_util.h"
#include "support/zarvo_error_code.h"
#include "util/zarvo_error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace zarvo {
namespace {

using zarvo::test::zarvoError;

using namespace std::chrono_literals;
using zarvo_test::LanTestDevice;
using Replies = LanTestDevice::Replies;
using Recorder = zarvo_test::CallbackRecorder<LocalConnectionResult>;
using Clock = std::chrono::steady_clock;

// How long a test waits for the outcome of an attempt.
constexpr auto connectionOutcomeWait = 5s;

MicroInfo infoWith(std::initializer_list<unsigned char> keys)
{
    MicroInfo info;
    for (unsigned char key : keys)
        info[key] = "1";
    return info;
}

class LocalConnectionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!zarvo_test::loopbackOnlyNamespaceMissing().empty())
            GTEST_SKIP() << zarvo_test::loopbackOnlyNamespaceMissing();
        configure(device_.endpoint(LanTestDevice::discoveryPort).port());
    }

    static void configure(uint16_t devicePort)
    {
        zarvo_test::readTestConfiguration("uDevicePort=" + std::to_string(devicePort) +
                                          "\nlocalDiscoveryTimeout=300\nlocalDiscoveryInterval=20\n");
    }

    LocalConnectionOptions options(bool withPsk) const
    {
        LocalConnectionOptions options;
        options.deviceId = "lan-device";
        options.nsi = 0x11223344;
        // The device answers at once: a resend falls due only after twice
        // the wait for the outcome, so a loaded machine that delays an
        // answer cannot run the attempt out of resends.
        options.resendInterval = 2 * std::chrono::duration_cast<std::chrono::milliseconds>(connectionOutcomeWait).count();
        if (withPsk) {
            LocalConnectionPsk psk;
            psk.key = LanTestDevice::testKey();
            options.psk = psk;
        }
        return options;
    }

    LocalConnectionResult run(const LocalConnectionOptions& options)
    {
        Recorder recorder;
        {
            LocalConnection connection(options, recorder.callback());
            EXPECT_EQ(recorder.waitFor(1, connectionOutcomeWait).size(), 1u);
        }
        // Nothing signals that no second callback comes: the abort of the
        // dropped attempt runs at once.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(recorder.calls().size(), 1u);
        EXPECT_FALSE(recorder.ranOnCallerThread());
        return recorder.calls().empty() ? LocalConnectionResult(zarvoError(-1)) : std::get<0>(recorder.calls()[0]);
    }

    static boost::system::error_code errorOf(const LocalConnectionResult& result)
    {
        return result.index() == 0 ? std::get<0>(result) : boost::system::error_code();
    }

    LanTestDevice device_;
};

TEST_F(LocalConnectionTest, OptionsAndDeviceInfoChooseTheExchange)
{
    struct Case
    {
        const char* what;
        bool psk;
        MicroInfo info;
        size_t index;
        int error;
        bool datagrams;
    };
    const Case cases[] = {
        {"key, device offers both", true, infoWith({4, 6}), 3, 0, true},
        {"key, device without 6", true, infoWith({4}), 0, 36, false},
        {"no key, device offers both", false, infoWith({4, 6}), 2, 0, true},
        {"no key, device with 6 only", false, infoWith({6}), 1, 0, false},
        {"no key, device with neither", false, infoWith({}), 1, 0, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        device_.setDiscoveryAnswer("lan-device", row.info);
        const size_t before = device_.connectDatagrams().size();
        LocalConnectionResult result = run(options(row.psk));
        ASSERT_EQ(result.index(), row.index) << errorOf(result).message();
        if (row.index == 0) {
            EXPECT_EQ(errorOf(result), zarvoError(row.error));
        }
        if (row.index == 1) {
            EXPECT_EQ(std::get<1>(result).endpoint, device_.endpoint());
            EXPECT_TRUE(std::get<1>(result).deviceInfo.empty());
        }
        if (row.index == 2) {
            EXPECT_EQ(std::get<2>(result).nsi, (NSI{0x11223344, 7, 0}));
            EXPECT_EQ(std::get<2>(result).endpoint, device_.endpoint());
        }
        EXPECT_EQ(device_.connectDatagrams().size() > before, row.datagrams);
    }
}

TEST_F(LocalConnectionTest, PortOptionChoosesTheDiscoveryPort)
{
    device_.setDiscoveryAnswer("lan-device", infoWith({4}));
    configure(1); // nothing answers there
    EXPECT_EQ(errorOf(run(options(false))), zarvoError(16));
    LocalConnectionOptions withPort = options(false);
    withPort.port = device_.endpoint(LanTestDevice::discoveryPort).port();
    EXPECT_EQ(run(withPort).index(), 2u);
}

TEST_F(LocalConnectionTest, NoDeviceOfTheIdIsNotFound)
{
    device_.setDiscoveryAnswer("another-device", infoWith({4}));
    const auto started = Clock::now();
    EXPECT_EQ(errorOf(run(options(false))), zarvoError(16));
    EXPECT_GE(Clock::now() - started, 290ms);
    EXPECT_TRUE(device_.connectDatagrams().empty());

    Configuration::instance->updateItems({"disableLocalDiscovery=1"});
    const auto disabled = Clock::now();
    EXPECT_EQ(errorOf(run(options(false))), zarvoError(16));
    EXPECT_LT(Clock::now() - disabled, 250ms);
    Configuration::instance->updateItems({"disableLocalDiscovery=0"});
}

TEST_F(LocalConnectionTest, AbortInEachPhase)
{
    struct Case
    {
        const char* what;
        bool psk;
        bool answerDiscovery;
        int error;
    };
    const Case cases[] = {
        {"discovering", false, false, 16},
        {"unencrypted exchange", false, true, 18},
        {"pre-shared-key exchange", true, true, 18},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        device_.setDiscoveryAnswer("lan-device", infoWith({4, 6}));
        const bool answer = row.answerDiscovery;
        device_.setScript([answer](const LanTestDevice::Received& received, const Replies& defaults) {
            return answer && received.socket == LanTestDevice::discoveryPort ? defaults : Replies();
        });
        const size_t before = device_.connectDatagrams().size();
        Recorder recorder;
        {
            LocalConnection connection(options(row.psk), recorder.callback());
            if (row.answerDiscovery) {
                EXPECT_TRUE(test::waitUntil([this, before] { return device_.connectDatagrams().size() > before; }));
            }
            connection.abort();
            ASSERT_EQ(recorder.waitFor(1, connectionOutcomeWait).size(), 1u);
        }
        EXPECT_EQ(std::get<0>(recorder.calls()[0]).index(), 0u);
        EXPECT_EQ(std::get<0>(std::get<0>(recorder.calls()[0])), zarvoError(row.error));
        // Nothing signals that no second callback comes; one would be
        // posted by the abort, which has run.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(recorder.calls().size(), 1u);
    }
}

// The device's discovery answer leaves right after the owner's abort: the
// completion it causes is queued behind the abort and starts no exchange.
TEST_F(LocalConnectionTest, AbortBeforeAQueuedDiscoveryCompletionStartsNoExchange)
{
    device_.setDiscoveryAnswer("lan-device", infoWith({4}));
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        // Shared: a late discovery resend may reach the script after the round.
        const auto current = std::make_shared<std::atomic<LocalConnection*>>(nullptr);
        device_.setScript([current](const LanTestDevice::Received& received, const Replies& defaults) {
            if (received.socket != LanTestDevice::discoveryPort)
                return defaults;
            // Discovery resends: answer only once the owner can abort.
            LocalConnection* connection = current->exchange(nullptr);
            if (!connection)
                return Replies();
            connection->abort();
            return defaults;
        });
        Recorder recorder;
        {
            LocalConnection connection(options(false), recorder.callback());
            *current = &connection;
            ASSERT_EQ(recorder.waitFor(1, connectionOutcomeWait).size(), 1u);
            *current = nullptr;
        }
        const boost::system::error_code error = errorOf(std::get<0>(recorder.calls()[0]));
        EXPECT_TRUE(error == zarvoError(16) || error == zarvoError(18)) << error.message();
    }
    // Nothing signals that no exchange starts: the completion was queued
    // before the abort's callback and has run by now but for its send.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(device_.connectDatagrams().empty());
}

} // namespace
} // namespace zarvo
