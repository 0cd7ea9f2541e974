// The keep-alive against a recording owner, with intervals of tens of
// milliseconds: start-up lines, the message bytes, silence under steady
// traffic, an owner gone at a beat, the exact inactivity time-out, and an
// expiry that busy io workers delayed beside the packets that would have
// moved it.
#include "comm/framing/framingkeepalive.h"

#include "comm/framing/framingpacket.h"
#include "support/held_io_workers.h"
#include "support/log_capture.h"
#include "support/packet_fixtures.h"
#include "support/packet_log_level.h"
#include "support/test_file_selection.h"
#include "support/threads_test_util.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zarvo::Framing;
using zarvo::FramingKeepAlive;
using zarvo::LogCapture;
using zarvo::LogMask;
using zarvo::test::waitUntil;
typedef std::chrono::steady_clock Clock;
typedef std::vector<uint8_t> Bytes;

ZARVO_TEST_FILE_ENVIRONMENT(new zarvo::PacketTestEnvironment);

const char* const warningText = "keepAliveTimeOut and keepAliveInterval values may create connection problems";
const char* const disabledText = "Start Packet Framing with KeepAlive sending/checking disabled";

// Stands in for the packet framing: records what the keep-alive asks of it.
class RecordingOwner : public zarvo::PacketFraming
{
public:
    RecordingOwner() : PacketFraming("keepalive-owner", true, {}, {}, {}, {}) {}

    result_t sendKeepAliveCommand(const zarvo::OBuffer& message) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back({Clock::now(), message.toVector()});
        return OK;
    }
    void onKeepAliveHeartBeat() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        beats_.push_back(Clock::now());
    }
    void onKeepAliveTimeOut() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        timeOuts_.push_back(Clock::now());
    }

    struct Message
    {
        Clock::time_point at;
        Bytes bytes;
    };
    std::vector<Message> messages() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    std::vector<Clock::time_point> beats() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return beats_;
    }
    std::vector<Clock::time_point> timeOuts() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return timeOuts_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Message> messages_;
    std::vector<Clock::time_point> beats_;
    std::vector<Clock::time_point> timeOuts_;
};

class FramingKeepAliveTest : public ::testing::Test
{
protected:
    boost::shared_ptr<FramingKeepAlive> makeKeepAlive()
    {
        return FramingKeepAlive::create("ka-test", boost::weak_ptr<zarvo::PacketFraming>(owner_),
                                        zarvo::ZarvoIoServiceSingleton::instanceUnowned());
    }
    // Nothing but the test holds the keep-alive: no timer is pending.
    static bool idle(const boost::shared_ptr<FramingKeepAlive>& keepAlive)
    {
        return waitUntil([&] { return keepAlive.use_count() == 1; });
    }

    // Basic levels switch on together up to the one named: trace brings info and warn.
    zarvo::PacketLogLevel trace_{zarvo::Log::FRAMING, LogMask::trace};
    boost::shared_ptr<RecordingOwner> owner_ = boost::make_shared<RecordingOwner>();
};

long long millisecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

TEST_F(FramingKeepAliveTest, StartUpLinesWarnOutsideTwoToTenIntervalsAndDisableOnZero)
{
    struct Row
    {
        uint32_t interval;
        uint32_t timeout;
        bool warns;
        bool disabled;
    };
    const Row rows[] = {
        {5000, 13000, false, false},
        {5000, 8000, true, false},   // twice the interval reaches the time-out
        {1000, 20000, true, false},  // ten times the interval stays below it
        {0, 13000, false, true},
        {5000, 0, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.interval) + "/" + std::to_string(row.timeout));
        LogCapture log;
        auto keepAlive = makeKeepAlive();
        keepAlive->startKeepAlive(row.interval, row.timeout);
        const std::string warning = std::string(warningText) + std::to_string(row.timeout) + " " +
                                    std::to_string(row.interval);
        EXPECT_EQ(row.warns, log.contains(warning));
        EXPECT_EQ(row.disabled, log.contains(disabledText));
        EXPECT_EQ(!row.disabled, log.contains("ka-test Start Packet Framing with KeepAlive-interval/timeout " +
                                              std::to_string(row.interval) + "/" + std::to_string(row.timeout) +
                                              " msecs"));
        if (row.disabled) {
            EXPECT_EQ(1, keepAlive.use_count()) << "a disabled keep-alive arms no timer";
            EXPECT_FALSE(keepAlive->activeKeepAlive());
        }
        keepAlive->stop();
        EXPECT_TRUE(idle(keepAlive));
    }
}

TEST_F(FramingKeepAliveTest, SilentBeatsSendCountedMessagesAfterAQuietFirstBeat)
{
    auto keepAlive = makeKeepAlive();
    const auto start = Clock::now();
    keepAlive->startKeepAlive(40, 400);
    ASSERT_TRUE(waitUntil([&] { return owner_->messages().size() >= 3; }));
    keepAlive->stop();
    EXPECT_TRUE(idle(keepAlive));

    const auto beats = owner_->beats();
    const auto messages = owner_->messages();
    ASSERT_FALSE(beats.empty());
    EXPECT_GE(millisecondsBetween(start, beats.front()), 100);
    EXPECT_GE(millisecondsBetween(start, messages.front().at), 140) << "the first beat sends nothing";
    EXPECT_EQ(Bytes({0, 0, 0, 0, 0, 0, 0, 1}), messages[0].bytes);
    EXPECT_EQ(Bytes({0, 0, 0, 0, 0, 0, 0, 3}), messages[2].bytes);
    EXPECT_GE(beats.size(), messages.size());
    EXPECT_TRUE(owner_->timeOuts().empty());
}

TEST_F(FramingKeepAliveTest, OnlyTrafficBothWaysInEveryIntervalSavesTheMessage)
{
    struct Row
    {
        const char* name;
        bool sends;
        bool receives;
    };
    const Row rows[] = {{"both ways", true, true}, {"sending only", true, false}, {"receiving only", false, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        owner_ = boost::make_shared<RecordingOwner>();
        auto keepAlive = makeKeepAlive();
        keepAlive->startKeepAlive(100, 1000);
        const auto end = Clock::now() + 650ms;
        while (Clock::now() < end) {
            if (row.sends)
                keepAlive->registerSending();
            if (row.receives)
                keepAlive->registerReceiving();
            // The traffic the row scripts, every 2 ms.
            std::this_thread::sleep_for(2ms);
        }
        keepAlive->stop();
        EXPECT_TRUE(idle(keepAlive));
        EXPECT_GE(owner_->beats().size(), 4u);
        EXPECT_EQ(row.sends && row.receives, owner_->messages().empty());
        EXPECT_TRUE(owner_->timeOuts().empty());
    }
}

TEST_F(FramingKeepAliveTest, OwnerGoneAtABeatStopsTheHeartbeat)
{
    auto keepAlive = makeKeepAlive();
    keepAlive->startKeepAlive(30, 300);
    owner_.reset();
    ASSERT_TRUE(idle(keepAlive)) << "the heartbeat was armed again";
    // Nothing signals that the heartbeat stays disarmed: a re-armed one would
    // hold the keep-alive again within one 30 ms beat; watch two.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(1, keepAlive.use_count());
}

TEST_F(FramingKeepAliveTest, InactivityExpiresExactlyTheTimeOutAfterTheLastReceivedPacket)
{
    auto keepAlive = makeKeepAlive();
    keepAlive->startKeepAlive(1000, 200);  // first limit: the 10 s floor
    const auto received = Clock::now();
    keepAlive->registerReceiving();
    ASSERT_TRUE(waitUntil([&] { return !owner_->timeOuts().empty(); }));
    const long long elapsed = millisecondsBetween(received, owner_->timeOuts().front());
    EXPECT_GE(elapsed, 200);
    EXPECT_LT(elapsed, 2000);
    EXPECT_FALSE(keepAlive->activeKeepAlive());
    EXPECT_TRUE(keepAlive->enabledKeepAlive());
    // Nothing signals that no second expiry comes: one would follow a
    // 200 ms time-out after the first.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(1u, owner_->timeOuts().size()) << "one expiry per arming";

    // A packet after stop() arms the timer again; the framing's close then
    // finds itself closed already.
    keepAlive->stop();
    keepAlive->registerReceiving();
    EXPECT_TRUE(waitUntil([&] { return owner_->timeOuts().size() == 2; }));
    EXPECT_TRUE(idle(keepAlive));
}

// The deadline is read rather than waited for: the floor is ten seconds.
TEST_F(FramingKeepAliveTest, FirstLimitIsAtLeastTenSecondsAndEveryPacketSetsExactlyTheTimeOut)
{
    struct Row
    {
        uint32_t interval;
        uint32_t timeout;
        long long firstLimitMs;
    };
    const Row rows[] = {
        {5000, 13000, 13000},  // above the floor: the time-out itself
        {5000, 8000, 10000},
        {1000, 200, 10000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.interval) + "/" + std::to_string(row.timeout));
        auto keepAlive = makeKeepAlive();
        const auto beforeStart = Clock::now();
        keepAlive->startKeepAlive(row.interval, row.timeout);
        const auto afterStart = Clock::now();
        EXPECT_GE(millisecondsBetween(beforeStart, keepAlive->inactivityDeadline()), row.firstLimitMs);
        EXPECT_LE(millisecondsBetween(afterStart, keepAlive->inactivityDeadline()), row.firstLimitMs);

        const auto beforePacket = Clock::now();
        keepAlive->registerReceiving();
        const auto afterPacket = Clock::now();
        EXPECT_GE(millisecondsBetween(beforePacket, keepAlive->inactivityDeadline()), row.timeout);
        EXPECT_LE(millisecondsBetween(afterPacket, keepAlive->inactivityDeadline()), row.timeout);
        keepAlive->stop();
        EXPECT_TRUE(idle(keepAlive));
    }
}

TEST_F(FramingKeepAliveTest, SteadyTrafficKeepsTheFramingAliveUntilTheTimeOutAfterTheLastPacket)
{
    auto keepAlive = makeKeepAlive();
    keepAlive->startKeepAlive(1000, 600);
    keepAlive->registerReceiving();
    // Packets every 30 ms for twice the time-out move its deadline on.
    Clock::time_point last = Clock::now();
    for (int k = 0; k < 40; ++k) {
        // The packets' arrival every 30 ms is what the test scripts.
        std::this_thread::sleep_for(30ms);
        keepAlive->registerReceiving();
        last = Clock::now();
    }
    EXPECT_TRUE(owner_->timeOuts().empty()) << "expired while packets kept coming";
    ASSERT_TRUE(waitUntil([&] { return !owner_->timeOuts().empty(); }));
    EXPECT_GE(millisecondsBetween(last, owner_->timeOuts().front()), 600);
    keepAlive->stop();
    EXPECT_TRUE(idle(keepAlive));
}

TEST_F(FramingKeepAliveTest, ReceivingLogsTheRestartedLimit)
{
    zarvo::PacketLogLevel user3(zarvo::Log::FRAMING, LogMask::user3);
    LogCapture log;
    auto keepAlive = makeKeepAlive();
    keepAlive->startKeepAlive(5000, 13000);
    keepAlive->registerReceiving();
    EXPECT_TRUE(log.contains("ka-test RECV TIME ??, msecs passed 13000"));
    keepAlive->stop();
    EXPECT_TRUE(idle(keepAlive));
}

// Every io worker busy past the deadline, by as long again as the time-out,
// while the peer keeps sending: its packet waits for a worker as the expiry
// does. Freed at once, the receive path takes the packet beside the
// expiry's handler, and taking it lasts a while, as a decryption on a
// loaded machine does. The late expiry is no silence of the peer; silence
// after that packet still ends the framing one time-out later.
TEST_F(FramingKeepAliveTest, AnExpiryThatBusyWorkersDelayedWaitsForThePacketsDelayedWithIt)
{
    const uint32_t timeoutMs = 600;
    // Shorter than the time-out, which bounds how long a late expiry waits
    // for the receive path: long enough for an expiry beside it to act first.
    const auto takingThePacket = std::chrono::milliseconds(timeoutMs / 2);
    auto keepAlive = makeKeepAlive();
    keepAlive->startKeepAlive(200, timeoutMs);
    keepAlive->registerReceiving();
    const auto deadline = keepAlive->inactivityDeadline();
    std::atomic<bool> taken{false};
    Clock::time_point received;
    {
        zarvo::test::HeldIoWorkers busy;
        ASSERT_TRUE(busy.held());
        ASSERT_GE(busy.workers(), 2u) << "the receive and the expiry run side by side on two workers";
        boost::asio::post(zarvo::ZarvoIoServiceSingleton::instance(), [&] {
            for (const auto end = Clock::now() + takingThePacket; owner_->timeOuts().empty() && Clock::now() < end;)
                std::this_thread::sleep_for(1ms);
            received = Clock::now();
            keepAlive->registerReceiving();
            taken = true;
        });
        // The load that holds the workers lasts this long.
        std::this_thread::sleep_until(deadline + std::chrono::milliseconds(timeoutMs));
    }
    ASSERT_TRUE(waitUntil([&] { return taken.load(); }));
    EXPECT_TRUE(owner_->timeOuts().empty()) << "ended while the peer's packet waited for a worker";
    ASSERT_TRUE(waitUntil([&] { return !owner_->timeOuts().empty(); }));
    EXPECT_GE(millisecondsBetween(received, owner_->timeOuts().front()), timeoutMs);
    keepAlive->stop();
    EXPECT_TRUE(idle(keepAlive));
}

// The judgement of an expiry past the deadline, in virtual time: on time it
// is the peer's silence; late, it is judged again after as long as it was
// late, within the tolerance and the time-out.
TEST(FramingKeepAliveExpiryTest, OnlyAnExpiryOnTimeIsTheSilenceOfThePeer)
{
    struct Row
    {
        const char* name;
        long long lateMs;
        uint32_t timeoutMs;
        bool silent;
        long long judgedAgainAfterMs;
    };
    const Row rows[] = {
        {"on time", 0, 3000, true, 0},
        {"within the tolerance", 50, 3000, true, 0},
        {"just late", 51, 3000, false, 51},
        {"late by seconds", 2900, 3000, false, 2900},
        {"later than the time-out", 20000, 3000, false, 3000},
        {"late, a time-out below the tolerance", 80, 20, false, 50},
    };
    const Clock::time_point due = Clock::time_point() + std::chrono::hours(1);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Clock::time_point now = due + std::chrono::milliseconds(row.lateMs);
        const FramingKeepAlive::InactivityCheck check = FramingKeepAlive::judgeExpiry(now, due, row.timeoutMs);
        EXPECT_EQ(row.silent, check.silent);
        if (!row.silent) {
            EXPECT_EQ(row.judgedAgainAfterMs, millisecondsBetween(now, check.judgeAgainAt));
        }
    }
}

} // namespace
