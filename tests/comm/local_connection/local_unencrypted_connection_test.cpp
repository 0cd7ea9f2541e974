// The unencrypted LAN connect exchange against the scripted test device on
// 127.0.0.1: requests and their resends, acceptance, refusals, ignored
// datagrams, aborts and the one posted callback.
#include "comm/local_connection/local_unencrypted_connection.h"

#include "support/callback_recorder.h"
#include "support/lan_test_device.h"
#include "support/log_capture.h"
#include "support/packet_fixtures.h"
#include "support/test_file_selection.h"
#include "support/zarvo_error_code.h"
#include "util/zarvo_error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zarvo {
namespace {

using zarvo::test::zarvoError;

using namespace std::chrono_literals;
using zarvo_test::LanTestDevice;
using Replies = LanTestDevice::Replies;
using UnencryptedRecorder = zarvo_test::CallbackRecorder<LocalUnencryptedOutcome>;

ZARVO_TEST_FILE_ENVIRONMENT(new PacketTestEnvironment);

constexpr uint32_t plainClientPart = 0x01020304;

// Resends every 100 ms, three requests in all: for the cases about resends.
LocalConnectionOptions testOptions()
{
    LocalConnectionOptions options;
    options.deviceId = "lan-device";
    options.nsi = plainClientPart;
    options.resendInterval = 100;
    options.resendCount = 3;
    return options;
}

// How long a test waits for the outcome of an attempt.
constexpr auto outcomeWait = 5s;

// For the cases where the device answers the first request: a resend falls
// due only after twice the wait for the outcome, so a loaded machine that
// delays the answer cannot add a request, and an attempt that held its first
// request back an interval would never reach its outcome in time.
LocalConnectionOptions answeredOptions()
{
    LocalConnectionOptions options = testOptions();
    options.resendInterval = 2 * std::chrono::duration_cast<std::chrono::milliseconds>(outcomeWait).count();
    return options;
}

// Nothing signals that nothing more comes after the outcome or after the
// attempt is dropped: a late duplicate answer is on its way within a few
// milliseconds, and an abort runs on the strand at once.
constexpr auto quietAfterDrop = 50ms;

// Where the resends run, a resend timer left running by the outcome would
// fire within an interval: wait two. Elsewhere wait for late answers only.
std::chrono::milliseconds quietAfterOutcome(const LocalConnectionOptions& options)
{
    const std::chrono::milliseconds twoIntervals(2 * options.resendInterval);
    return twoIntervals > outcomeWait ? quietAfterDrop : twoIntervals;
}

boost::system::error_code errorOf(const LocalUnencryptedOutcome& outcome)
{
    return outcome.index() == 0 ? std::get<0>(outcome) : boost::system::error_code();
}

class LocalUnencryptedConnectionTest : public ::testing::Test
{
protected:
    // Runs one attempt to its single outcome.
    LocalUnencryptedOutcome runAttempt(const LocalConnectionOptions& options, const MicroInfo& info = {})
    {
        UnencryptedRecorder recorder;
        {
            LocalUnencryptedConnection connection(options, device_.discovered(info), recorder.callback());
            auto calls = recorder.waitFor(1, outcomeWait);
            EXPECT_EQ(calls.size(), 1u);
            if (calls.empty())
                return zarvoError(-1);
            // A late duplicate or resend must not call back again.
            std::this_thread::sleep_for(quietAfterOutcome(options));
        }
        std::this_thread::sleep_for(quietAfterDrop);
        EXPECT_EQ(recorder.calls().size(), 1u);
        EXPECT_FALSE(recorder.ranOnCallerThread());
        return std::get<0>(recorder.calls().front());
    }

    size_t requestsSent() const { return device_.receivedOfType(Header::U_CONNECT).size(); }

    LanTestDevice device_;
};

TEST_F(LocalUnencryptedConnectionTest, AcceptingAnswerGivesTheResult)
{
    device_.setDevicePart(7);
    LocalUnencryptedOutcome outcome = runAttempt(answeredOptions());
    ASSERT_EQ(outcome.index(), 1u) << errorOf(outcome).message();
    const LocalUnencryptedResult& result = std::get<1>(outcome);
    EXPECT_TRUE(result.socket && result.socket->is_open());
    EXPECT_EQ(result.nsi, (NSI{plainClientPart, 7, 0}));
    EXPECT_EQ(result.endpoint, device_.endpoint());
    EXPECT_TRUE(result.capabilities.hasCapability(PeerCapability::ASYNC));
    EXPECT_TRUE(result.deviceInfo.empty());

    ASSERT_EQ(requestsSent(), 1u);
    const LanTestDevice::Bytes request = device_.receivedOfType(Header::U_CONNECT)[0].bytes;
    EXPECT_EQ(request.size(), 33u);
    EXPECT_EQ(request, LanTestDevice::packetBytes(Header::U_CONNECT, 0, plainClientPart, 0,
                                                  {0x35, 0, 0, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xA0}));
}

TEST_F(LocalUnencryptedConnectionTest, RequestSizeFollowsClientIdAndFingerprint)
{
    struct Case
    {
        const char* what;
        bool clientId;
        bool fingerprint;
        bool deviceAsksFingerprint;
        size_t size;
    };
    const Case cases[] = {
        {"bare", false, false, false, 33},
        {"client id", true, false, false, 33 + 5 + 9},
        {"fingerprint not asked", false, true, false, 33},
        {"fingerprint asked, none held", false, false, true, 33},
        {"fingerprint asked and held", false, true, true, 33 + 21},
        {"both", true, true, true, 33 + 5 + 9 + 21},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        LocalConnectionOptions options = answeredOptions();
        if (row.clientId)
            options.clientId = std::string("a@example");
        if (row.fingerprint)
            options.fingerprint = std::array<uint8_t, 32>{};
        MicroInfo info;
        if (row.deviceAsksFingerprint)
            info[MicroInfo::microFP] = "1";
        const size_t before = requestsSent();
        EXPECT_EQ(runAttempt(options, info).index(), 1u);
        ASSERT_EQ(requestsSent(), before + 1);
        EXPECT_EQ(device_.receivedOfType(Header::U_CONNECT).back().bytes.size(), row.size);
    }
}

TEST_F(LocalUnencryptedConnectionTest, RefusalsEndTheAttemptAndStopTheResends)
{
    const std::pair<uint32_t, int> cases[] = {{0x8004, 25}, {0x8008, 26}, {0x8009, 24},
                                              {0x800F, 32}, {0x8010, 34}, {0x8011, 33}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.first);
        // By value, as every script here: the client's late resends may
        // reach it after the loop.
        device_.setScript([row](const LanTestDevice::Received&, const Replies&) {
            return Replies{{LanTestDevice::devicePort, LanTestDevice::uconnectResponse(row.first, {})}};
        });
        const size_t before = requestsSent();
        EXPECT_EQ(errorOf(runAttempt(answeredOptions())), zarvoError(row.second));
        EXPECT_EQ(requestsSent(), before + 1);
    }
}

TEST_F(LocalUnencryptedConnectionTest, SilentDeviceGetsIdenticalRequestsAtTheIntervalThenRetransmissionError)
{
    device_.silence();
    const LocalConnectionOptions options = testOptions();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(errorOf(runAttempt(options)), zarvoError(23));
    auto requests = device_.receivedOfType(Header::U_CONNECT);
    ASSERT_EQ(requests.size(), 3u);
    // Request k leaves k intervals after the first at the earliest; it may
    // arrive later, and the one before it may have been read late, so only
    // the time since the start bounds it. That the first leaves at once the
    // answered cases show: they never wait an interval.
    for (size_t k = 1; k < requests.size(); ++k) {
        EXPECT_EQ(requests[k].bytes, requests[0].bytes);
        EXPECT_GE(requests[k].at - start, k * std::chrono::milliseconds(options.resendInterval));
    }
}

// With no interval the resend timer, armed on the owner's thread before the
// first request leaves, falls due while the attempt is still starting: its
// resend waits for the start, and the requests stay whole and counted.
TEST_F(LocalUnencryptedConnectionTest, ResendDueDuringTheStartWaitsForIt)
{
    device_.silence();
    LocalConnectionOptions options = testOptions();
    options.resendInterval = 0;
    EXPECT_EQ(errorOf(runAttempt(options)), zarvoError(23));
    auto requests = device_.receivedOfType(Header::U_CONNECT);
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests)
        EXPECT_EQ(request.bytes, requests[0].bytes);
}

TEST_F(LocalUnencryptedConnectionTest, NoSendBudgetOrNoNsiEndsWithoutADatagram)
{
    LocalConnectionOptions noBudget = testOptions();
    noBudget.resendCount = 0;
    EXPECT_EQ(errorOf(runAttempt(noBudget)), zarvoError(23));
    LocalConnectionOptions noNsi = testOptions();
    noNsi.nsi.reset();
    EXPECT_EQ(errorOf(runAttempt(noNsi)), zarvoError(22));
    EXPECT_TRUE(device_.received().empty());
}

TEST_F(LocalUnencryptedConnectionTest, IgnoredDatagramsLeaveTheResendsRunning)
{
    const LanTestDevice::Bytes nsi7 = {0, 0, 0, 7};
    struct Case
    {
        const char* what;
        std::function<LanTestDevice::Bytes(const LanTestDevice::Received&)> first;
        const char* line; // expected log text, or empty
    };
    const Case cases[] = {
        {"request echoed", [](const LanTestDevice::Received& r) { return r.bytes; }, ""},
        {"no capability", [nsi7](const LanTestDevice::Received&) { return LanTestDevice::uconnectResponse(1, nsi7, false); },
         "Failed to read peer capabilities from packet"},
        {"unmapped notify", [](const LanTestDevice::Received&) { return LanTestDevice::uconnectResponse(0x800E, {}); },
         "Unhandled Notification type in local connect 32782"},
        {"eight NSI bytes", [](const LanTestDevice::Received&) { return LanTestDevice::uconnectResponse(1, LanTestDevice::Bytes(8, 0)); },
         "Bad response"},
        {"junk", [](const LanTestDevice::Received&) { return LanTestDevice::Bytes{1, 2, 3}; }, ""},
        {"1501 bytes", [nsi7](const LanTestDevice::Received&) {
             LanTestDevice::Bytes big = LanTestDevice::uconnectResponse(1, nsi7);
             big.resize(1501, 0);
             big[14] = uint8_t(1501 >> 8);
             big[15] = uint8_t(1501 & 0xFF);
             return big;
         }, ""},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        auto count = std::make_shared<std::atomic<int>>(0);
        device_.setScript([row, count](const LanTestDevice::Received& received, const Replies& defaults) {
            if (received.bytes[8] == Header::U_CONNECT && (*count)++ == 0)
                return Replies{{LanTestDevice::devicePort, row.first(received)}};
            return defaults;
        });
        LogCapture log;
        // The answer to the resend may be late on a loaded machine, and more
        // resends go out meanwhile: enough of them that the budget lasts.
        LocalConnectionOptions options = testOptions();
        options.resendCount = 50;
        const size_t before = requestsSent();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(runAttempt(options).index(), 1u);
        const auto requests = device_.receivedOfType(Header::U_CONNECT);
        ASSERT_GE(requests.size(), before + 2);
        EXPECT_GE(requests[before + 1].at - start, std::chrono::milliseconds(options.resendInterval))
            << "the ignored datagram brought the resend forward";
        if (*row.line) {
            EXPECT_TRUE(log.contains(row.line));
        }
    }
}

TEST_F(LocalUnencryptedConnectionTest, DuplicateAcceptAndAnswerFromAnotherPort)
{
    device_.setScript([](const LanTestDevice::Received&, const Replies& defaults) {
        Replies twice = defaults;
        twice.push_back({LanTestDevice::otherPort, defaults.at(0).bytes});
        twice.front().socket = LanTestDevice::otherPort;
        return twice;
    });
    EXPECT_EQ(runAttempt(answeredOptions()).index(), 1u);
}

TEST_F(LocalUnencryptedConnectionTest, HostileDatagramsBeforeTheAnswerAreSurvived)
{
    for (uint32_t seed = 1; seed <= 5; ++seed) {
        SCOPED_TRACE(seed);
        device_.setScript([seed](const LanTestDevice::Received&, const Replies& defaults) {
            return defaults.empty() ? defaults : LanTestDevice::hostileThen(defaults[0].bytes, seed);
        });
        EXPECT_EQ(runAttempt(answeredOptions()).index(), 1u);
    }
}

TEST_F(LocalUnencryptedConnectionTest, HandedOverSocketGetsTheNextDatagramWhileTheAttemptLives)
{
    EXPECT_TRUE((zarvo_test::attemptHandsOverItsSocketIdle<LocalUnencryptedConnection, LocalUnencryptedOutcome>(
        answeredOptions(), device_)));
}

TEST_F(LocalUnencryptedConnectionTest, AbortBeforeAndAfterTheOutcome)
{
    device_.silence();
    UnencryptedRecorder early;
    {
        LocalUnencryptedConnection connection(answeredOptions(), device_.discovered(), early.callback());
        connection.abort();
        ASSERT_EQ(early.waitFor(1, outcomeWait).size(), 1u);
        EXPECT_FALSE(early.ranOnCallerThread()) << "called back from inside abort";
    }
    EXPECT_EQ(errorOf(std::get<0>(early.calls()[0])), zarvoError(18));

    device_.setScript({});
    UnencryptedRecorder late;
    {
        LocalUnencryptedConnection connection(answeredOptions(), device_.discovered(), late.callback());
        ASSERT_EQ(late.waitFor(1, outcomeWait).size(), 1u);
        connection.abort();
        std::this_thread::sleep_for(quietAfterDrop);
    }
    std::this_thread::sleep_for(quietAfterDrop);
    EXPECT_EQ(late.calls().size(), 1u);
    EXPECT_EQ(std::get<0>(late.calls()[0]).index(), 1u);
}

} // namespace
} // namespace zarvo
