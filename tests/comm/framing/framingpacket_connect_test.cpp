// The connect race of the packet framing over scripted fake transceivers:
// which transceiver is chosen, when UDT_OK goes out, and the one statistics
// report with its connection type. The real 15 s time-out is waited out once.
#include "comm/framing/framingpacket.h"

#include "support/linked_device.h"
#include "support/device_peer.h"
#include "support/fake_transceiver.h"
#include "support/framing_fakes.h"
#include "support/log_capture.h"
#include "support/packet_fixtures.h"
#include "support/packet_log_level.h"
#include "support/test_file_selection.h"
#include "support/threads_test_util.h"
#include "util/zarvo_error.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace {

using zarvo::LinkedDevice;
using zarvo::FakeTransceiver;
using zarvo::Framing;
using zarvo::PacketFraming;
using zarvo::StatisticsMessageClient;
using zarvo::test::waitUntil;
typedef std::vector<uint8_t> Bytes;

ZARVO_TEST_FILE_ENVIRONMENT(new zarvo::PacketTestEnvironment);

// A default error_code converts to false and means success; this one is non-zero, so complete()
// can pass either as the outcome of a connect.
const boost::system::error_code rendezvousFailed(13, zarvo::ZarvoErrorCategoryContainer::category());
// The whole payload of the control message, as controlCommands() returns it, so rows can compare
// full lists and catch an extra or repeated command.
const Bytes udtOk = {0, 0, 0, 1};

// NONE is for a row's expected choice; a Step names FIRST or SECOND, since complete() takes
// whatever is not FIRST as the second.
enum Which { NONE = 0, FIRST = 1, SECOND = 2 };

struct Step
{
    Which transceiver;
    bool connects;
};

// The transceivers of one framing under test, and what they saw.
class Race
{
public:
    // A transceiver that is not wanted stays null and reaches the framing as null. The second is a
    // reliable relay whatever firstType says, which is what the checks on framingType() and
    // isReliable() rely on.
    Race(bool withFirst, bool withSecond, Framing::connect_t firstType)
    {
        if (withFirst) {
            FakeTransceiver::Settings settings;
            settings.type = firstType;
            // The same object is kept in the race, so a test can tell by pointer that these very
            // statistics were passed on.
            settings.rendezvousStats = rendezvous_;
            first_ = FakeTransceiver::create("race", settings);
        }
        if (withSecond) {
            FakeTransceiver::Settings settings;
            settings.type = Framing::FB_MICRO_RELAY;
            settings.reliable = true;
            second_ = FakeTransceiver::create("race", settings);
        }
    }

    // Kept apart from the constructor so that a test can first script a fake's answers or replace
    // statistics_, which is handed over here.
    void start()
    {
        framing_ = PacketFraming::create("race", true, ends_.client, first_, second_, statistics_);
    }

    // Completes one connect and waits until the framing has handled it.
    void complete(const Step& step)
    {
        // The named transceiver must exist and start() must have run. A failed ASSERT leaves this
        // helper alone, and the calling test goes on.
        const boost::shared_ptr<FakeTransceiver>& fake = step.transceiver == FIRST ? first_ : second_;
        ASSERT_TRUE(fake->completeConnect(step.connects ? boost::system::error_code() : rendezvousFailed));
        // The count is compared with exactly 1, so a race may complete each transceiver once at
        // most.
        ASSERT_TRUE(waitUntil([&] { return fake->connectCompletionsRun() == 1; }));
    }

    // A transceiver closed by the choice completes its connect as "stopped".
    void awaitEveryConnectCompletion()
    {
        // A transceiver completed by a step already has its count at 1 and passes at once; an
        // absent one is skipped.
        for (const auto& fake : {first_, second_})
            EXPECT_TRUE(!fake || waitUntil([&] { return fake->connectCompletionsRun() == 1; }));
    }

    // Control commands the device would read from what a transceiver took.
    std::vector<Bytes> controlCommands(const boost::shared_ptr<FakeTransceiver>& fake)
    {
        // An absent transceiver reads as one that took no commands, so the table can ask about
        // both sides in each row.
        if (!fake)
            return {};
        return LinkedDevice(ends_.device, fake).controlMessages(fake->handedOver());
    }

    // The framing is null if start() was not called. A test may have closed it already, so this
    // can be a second close.
    ~Race()
    {
        if (framing_)
            framing_->framingClose();
    }

    // Member initializers run before the constructor's body, so this is set by the time the first
    // transceiver's settings take it.
    boost::shared_ptr<zarvo::RendezvousStats> rendezvous_ = boost::make_shared<zarvo::RendezvousStats>();
    // Two ends of one connection: the framing sends with the client end, and controlCommands()
    // reads those packets with the device end.
    zarvo::DataPhaseEnds ends_ = zarvo::dataPhaseEnds(zarvo::CryptoContext::CRYPT_W_NULL_DATA);
    boost::shared_ptr<FakeTransceiver> first_;
    boost::shared_ptr<FakeTransceiver> second_;
    boost::shared_ptr<zarvo::RecordingStatisticsClient> statistics_ =
        boost::make_shared<zarvo::RecordingStatisticsClient>();
    boost::shared_ptr<PacketFraming> framing_;
};

// Each row builds a fresh race, completes the connects in the order of its steps, and then
// compares the settled framing, the statistics and the packets with the row. With {SECOND, true},
// {FIRST, false}, the relay connects and waits, the first's failure settles the choice on it, and
// OPEN is reported with TCP_RELAY.
TEST(PacketFramingConnectTest, RaceTable)
{
    const uint8_t OPEN = StatisticsMessageClient::CLIENT_CONNECTION_OPEN;
    const uint8_t FAIL = StatisticsMessageClient::CLIENT_CONNECTION_FAIL;
    struct Row
    {
        const char* name;
        bool withFirst;
        bool withSecond;
        Framing::connect_t firstType;
        std::vector<Step> steps;
        Which chosen;
        uint8_t event;
        uint8_t connectionType;
        // True needs a chosen transceiver and another one that exists. False leaves the closing
        // unchecked; it does not demand that the other stayed open.
        bool loserClosed;
    };
    const Row rows[] = {
        {"first wins over an earlier second (P2P)", true, true, Framing::UDP_P2P,
         {{SECOND, true}, {FIRST, true}}, FIRST, OPEN, StatisticsMessageClient::P2P, true},
        {"first wins over an earlier second (LAN)", true, true, Framing::UDP_LOCAL,
         {{SECOND, true}, {FIRST, true}}, FIRST, OPEN, StatisticsMessageClient::LOCAL, true},
        {"a second still connecting when the first is chosen is closed", true, true, Framing::UDP_P2P,
         {{FIRST, true}}, FIRST, OPEN, StatisticsMessageClient::P2P, true},
        {"second chosen when the first fails later", true, true, Framing::UDP_P2P,
         {{SECOND, true}, {FIRST, false}}, SECOND, OPEN, StatisticsMessageClient::TCP_RELAY, true},
        {"second chosen as it connects after the first failed", true, true, Framing::UDP_P2P,
         {{FIRST, false}, {SECOND, true}}, SECOND, OPEN, StatisticsMessageClient::TCP_RELAY, true},
        {"only a second", false, true, Framing::UDP_P2P,
         {{SECOND, true}}, SECOND, OPEN, StatisticsMessageClient::TCP_RELAY, false},
        {"only a first", true, false, Framing::UDP_LOCAL,
         {{FIRST, true}}, FIRST, OPEN, StatisticsMessageClient::LOCAL, false},
        {"both fail, first first", true, true, Framing::UDP_P2P,
         {{FIRST, false}, {SECOND, false}}, NONE, FAIL, StatisticsMessageClient::CONNECTING, false},
        {"both fail, second first", true, true, Framing::UDP_P2P,
         {{SECOND, false}, {FIRST, false}}, NONE, FAIL, StatisticsMessageClient::CONNECTING, false},
        {"only a first, failing", true, false, Framing::UDP_P2P,
         {{FIRST, false}}, NONE, FAIL, StatisticsMessageClient::CONNECTING, false},
        {"only a second, failing", false, true, Framing::UDP_P2P,
         {{SECOND, false}}, NONE, FAIL, StatisticsMessageClient::CONNECTING, false},
        {"neither", false, false, Framing::UDP_P2P,
         {}, NONE, FAIL, StatisticsMessageClient::CONNECTING, false},
    };
    zarvo::PacketLogLevel debug(zarvo::Log::FRAMING, zarvo::LogMask::debug);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A capture per row, so that a UDT_OK line logged by an earlier row cannot satisfy or
        // spoil this one.
        zarvo::LogCapture log;
        Race race(row.withFirst, row.withSecond, row.firstType);
        race.start();
        // Without transceivers there is nothing to wait for, so create() must already have settled
        // the framing as failed; with steps to come it must still be undecided.
        EXPECT_EQ(row.steps.empty(), race.framing_->isUnique());
        for (const Step& step : row.steps)
            race.complete(step);
        // Needed where a transceiver has no step of its own: in the row with the single step
        // {FIRST, true}, the second completes because the choice closed it.
        race.awaitEveryConnectCompletion();

        // Unique means settled, also for a failure; whether a transceiver was chosen shows in
        // isOpen().
        EXPECT_TRUE(race.framing_->isUnique());
        EXPECT_EQ(row.chosen != NONE, race.framing_->isOpen());
        const Framing::connect_t chosenType =
            row.chosen == FIRST ? row.firstType : row.chosen == SECOND ? Framing::FB_MICRO_RELAY : Framing::NO_TRANSCEIVER;
        EXPECT_EQ(chosenType, race.framing_->framingType());
        EXPECT_EQ(row.chosen != NONE, race.framing_->isTagSupported());
        EXPECT_EQ(row.chosen == SECOND, race.framing_->isReliable());
        // Comparing with a list of one element also fails on a second report.
        EXPECT_EQ(std::vector<uint8_t>{row.event}, race.statistics_->eventCodes());
        EXPECT_EQ(std::vector<uint8_t>{row.connectionType}, race.statistics_->connectionTypes());
        const std::vector<std::string> calls = race.statistics_->calls();
        // Guards the index below: with fewer than two calls the unsigned size() - 2 would wrap
        // around. The connection type has to be the last call but one, so it is set before the
        // final call.
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ("type " + std::to_string(row.connectionType), calls[calls.size() - 2]);

        // The rendezvous statistics are expected once the first's connect has completed by a step,
        // whether it succeeded or failed, and even if the relay is chosen in the end.
        bool firstCompleted = false;
        for (const Step& step : row.steps)
            firstCompleted = firstCompleted || step.transceiver == FIRST;
        const auto rendezvous = race.statistics_->rendezvousStats();
        ASSERT_EQ(firstCompleted ? 1u : 0u, rendezvous.size());
        if (firstCompleted) {
            EXPECT_EQ(race.rendezvous_, rendezvous.front());
        }

        const bool viaRelay = row.chosen == SECOND;
        // A relay that connected but lost to the first must have been sent nothing, so its list is
        // empty, not just free of UDT_OK.
        EXPECT_EQ(viaRelay ? std::vector<Bytes>{udtOk} : std::vector<Bytes>{}, race.controlCommands(race.second_));
        EXPECT_TRUE(race.controlCommands(race.first_).empty());
        EXPECT_EQ(viaRelay, log.contains("race Sent UDT_OK via TCP"));
        if (row.loserClosed) {
            // Rows with loserClosed have both transceivers, so this pointer is not null.
            const auto& loser = viaRelay ? race.first_ : race.second_;
            EXPECT_TRUE(loser->isClosedConn());
        }
    }
}

// A refused UDT_OK does not undo the choice: the framing stays open on the relay, and the connect
// is still reported as OPEN.
TEST(PacketFramingConnectTest, RefusedUdtOkKeepsTheChosenRelay)
{
    zarvo::PacketLogLevel debug(zarvo::Log::FRAMING, zarvo::LogMask::debug);
    zarvo::LogCapture log;
    Race race(false, true, Framing::UDP_P2P);
    // Set before the connect completes, because handling that completion is what sends UDT_OK.
    race.second_->setSendAnswer(FakeTransceiver::SEND_REFUSED_CLOSED);
    race.start();
    race.complete({SECOND, true});

    EXPECT_EQ(Framing::FB_MICRO_RELAY, race.framing_->framingType());
    EXPECT_TRUE(race.framing_->isUnique());
    EXPECT_TRUE(race.framing_->isOpen());
    EXPECT_FALSE(race.second_->isClosedConn());
    EXPECT_EQ(std::vector<uint8_t>{StatisticsMessageClient::CLIENT_CONNECTION_OPEN},
              race.statistics_->eventCodes());
    EXPECT_TRUE(log.contains("race UDT_OK not taken by the transceiver: 2"));
}

TEST(PacketFramingConnectTest, TimeOutFailsAfterFifteenSecondsAndALateChoiceStillConnects)
{
    Race race(true, true, Framing::UDP_P2P);
    // Taken before start(), so the measured time includes the framing's whole wait and cannot come
    // out shorter than it.
    const auto start = std::chrono::steady_clock::now();
    race.start();
    race.complete({SECOND, true});
    EXPECT_FALSE(race.framing_->isUnique()) << "the second waits for the first";

    // The framing counts as failed a moment before its report is sent.
    ASSERT_TRUE(waitUntil([&] { return race.framing_->isUnique() && !race.statistics_->eventCodes().empty(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_FALSE(race.framing_->isOpen());
    EXPECT_EQ(std::vector<uint8_t>{StatisticsMessageClient::CLIENT_CONNECTION_FAIL},
              race.statistics_->eventCodes());
    EXPECT_EQ(std::vector<uint8_t>{StatisticsMessageClient::CONNECTING}, race.statistics_->connectionTypes());
    EXPECT_FALSE(race.first_->isClosedConn()) << "the connects go on";

    // The relay has been connected since before the time-out, so the first's failure is all the
    // choice still needed. The framing opens although it has reported FAIL, and sends UDT_OK
    // without a second report.
    race.complete({FIRST, false});
    EXPECT_EQ(Framing::FB_MICRO_RELAY, race.framing_->framingType());
    EXPECT_TRUE(race.framing_->isOpen());
    EXPECT_EQ(1u, race.statistics_->eventCodes().size()) << "reported once";
    EXPECT_EQ(std::vector<Bytes>{udtOk}, race.controlCommands(race.second_));
}

// Holds the statistics' send until let go.
class HeldStatisticsClient : public zarvo::RecordingStatisticsClient
{
public:
    // Blocks the framing's thread in the middle of its report. The event is recorded after the
    // release, so eventCodes() stays empty until then.
    void sendStatisticsMessage(uint8_t eventCode) override
    {
        entered.open();
        letGo.wait();
        RecordingStatisticsClient::sendStatisticsMessage(eventCode);
    }

    zarvo::test::Latch entered;
    zarvo::test::Latch letGo;
};

// A connect's statistics are built and posted once the framing's mutex is
// released: a close, as when the connection is dropped as soon as it is
// made, does not wait for them.
TEST(PacketFramingConnectTest, TheStatisticsGoOutWithTheFramingFreeForAClose)
{
    Race race(true, false, Framing::UDP_LOCAL);
    const auto held = boost::make_shared<HeldStatisticsClient>();
    // Must come before start(), which passes statistics_ to the framing.
    race.statistics_ = held;
    race.start();
    // Not complete(): that waits for the completion to have run, and here it is held inside the
    // statistics' send.
    ASSERT_TRUE(race.first_->completeConnect(boost::system::error_code()));
    ASSERT_TRUE(held->entered.wait());

    // The close runs on a thread of its own, so that one that blocks shows up as a time-out here
    // and does not hang the test.
    auto closing = std::async(std::launch::async, [&race] { return race.framing_->framingClose(); });
    // EXPECT, because leaving the test here would destroy the future, which waits for the close
    // while the statistics are still held.
    EXPECT_EQ(std::future_status::ready, closing.wait_for(std::chrono::seconds(5)))
        << "the close waited for the statistics";
    held->letGo.open();
    EXPECT_EQ(Framing::CLOSED, closing.get());
    // The event is recorded within the completion, so the list is read after that has run. OPEN is
    // still reported although the framing was closed meanwhile.
    ASSERT_TRUE(waitUntil([&] { return race.first_->connectCompletionsRun() == 1; }));
    EXPECT_EQ(std::vector<uint8_t>{StatisticsMessageClient::CLIENT_CONNECTION_OPEN}, held->eventCodes());
}

} // namespace
