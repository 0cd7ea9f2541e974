// The relay transceiver over scripted relay connections: the connect race,
// the close, the bounded send queue with one packet in flight, and the
// properties that follow the chosen relay.
#include "comm/framing/transceiverFB.h"

#include "base/configuration.h"
#include "comm/packet/packet.h"
#include "support/completions.h"
#include "support/fallback_fakes.h"
#include "support/log_capture.h"
#include "support/packet_fixtures.h"
#include "support/packet_log_level.h"
#include "support/test_file_selection.h"
#include "support/threads_test_util.h"
#include "support/zarvo_error_code.h"
#include "util/zarvo_error.h"
#include "util/zarvo_io_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

namespace {

using zarvo::test::zarvoError;

using namespace std::chrono_literals;
using zarvo::FakeFallbackConnection;
using zarvo::Framing;
using zarvo::packetSequence;
using zarvo::TransceiverFB;
using zarvo::test::waitUntil;
typedef std::vector<uint8_t> Bytes;

ZARVO_TEST_FILE_ENVIRONMENT(new zarvo::PacketTestEnvironment);


// Packets stay in the order in which the relay recorded them and repeats are kept, so comparing
// the result with an expected list also catches a packet sent twice or overtaken.
std::vector<uint16_t> sequencesSent(const FakeFallbackConnection& relay)
{
    std::vector<uint16_t> out;
    for (const Bytes& bytes : relay.sent())
        out.push_back(packetSequence(bytes));
    return out;
}

// Drives a transceiver whose relays do nothing by themselves: each test decides when a connect or
// a held send completes and with which error. Connect results gather in connects_ over the whole
// test.
class TransceiverFBTest : public ::testing::Test
{
protected:
    // Appends to relays_ but gives the new transceiver only the relays made in this call. A test
    // that calls this again has to clear relays_ first, or relays_[0] is still a relay of the
    // earlier transceiver.
    void make(int count)
    {
        TransceiverFB::FallbackSet set;
        for (int i = 0; i < count; ++i) {
            relays_.push_back(FakeFallbackConnection::create(io_->getIoService(), "fb" + std::to_string(i)));
            set.insert(relays_.back());
        }
        transceiver_ = TransceiverFB::create("fbt", set, true);
    }
    void connect() { transceiver_->asyncConnect(connects_.handler()); }
    // Makes one relay and connects through it.
    void connectOne()
    {
        make(1);
        connect();
        relays_[0]->completeConnect({});
        ASSERT_TRUE(waitFor(1));
    }
    // The count is the total since the test began, not the number of new results. Tests also use
    // it the other way round: a false after a short wait shows that the connect handler did not
    // run once more.
    bool waitFor(size_t count, std::chrono::milliseconds wait = 5s) { return connects_.waitFor(count, wait); }
    std::vector<int> codes() const { return connects_.codes(); }
    void TearDown() override
    {
        // Released while the io service still runs, so that work started by the release can
        // finish. A test may have reset the pointer already; a second reset does nothing.
        transceiver_.reset();
        io_->stop();
    }

    // Declared first and therefore destroyed last, after the relays that were created on its
    // service.
    std::shared_ptr<zarvo::ZarvoIoService> io_ = zarvo::ZarvoIoService::createStarted("fb fakes", 1);
    std::vector<boost::shared_ptr<FakeFallbackConnection>> relays_;
    boost::shared_ptr<TransceiverFB> transceiver_;
    zarvo::Completions connects_;
};

TEST_F(TransceiverFBTest, FirstSuccessWinsAndTheOthersStop)
{
    zarvo::PacketLogLevel trace(zarvo::Log::TRANSCEIVE, zarvo::LogMask::trace);
    zarvo::LogCapture capture;
    make(3);
    // With no relay chosen yet the properties have defaults: no keep-alive and the plain relay
    // type.
    EXPECT_EQ(transceiver_->keepAliveInterval(), 0);
    EXPECT_EQ(transceiver_->connType(), Framing::FB_RELAY);
    connect();
    relays_[1]->completeConnect({});
    ASSERT_TRUE(waitFor(1));
    EXPECT_EQ(codes(), std::vector<int>{0});
    // The others are stopped just after the success is posted.
    EXPECT_TRUE(waitUntil([&] { return relays_[0]->isClosed() && relays_[2]->isClosed(); }));
    EXPECT_FALSE(relays_[1]->isClosed());
    // Three relays less one winner leave two such lines. Waiting for both means the losers have
    // been dealt with before the next check looks for a second connect result.
    ASSERT_TRUE(waitUntil([&] { return capture.linesContaining("Fallback already assigned.").size() == 2; }));
    EXPECT_FALSE(waitFor(2, 100ms));
    EXPECT_TRUE(transceiver_->isOpenConn());
}

TEST_F(TransceiverFBTest, AllFailReportsTheLastError)
{
    make(3);
    connect();
    // The errors are 10, 11 and 12, all different, so the single 12 expected below can only come
    // from the last relay to fail.
    for (int i = 0; i < 3; ++i)
        relays_[i]->completeConnect(zarvoError(10 + i));
    ASSERT_TRUE(waitFor(1));
    EXPECT_FALSE(waitFor(2, 100ms));
    EXPECT_EQ(codes(), std::vector<int>{12});
    EXPECT_TRUE(transceiver_->isClosedConn());
    // The send results differ by state: 0 is accepted, 1 is refused for now (not connected, or
    // queue full), 2 is closed.
    EXPECT_EQ(transceiver_->trSendPacket(zarvo::encodedDataPacket(1)), 2);
}

TEST_F(TransceiverFBTest, CloseWhileConnectingStops)
{
    make(2);
    connect();
    EXPECT_EQ(transceiver_->trSendPacket(zarvo::encodedDataPacket(1)), 1) << "not connected yet";
    // A collector of its own, since a receive result in connects_ would be counted as a connect.
    zarvo::Completions early;
    unsigned char buffer[8];
    transceiver_->asyncRecvPacket(buffer, sizeof buffer, early.bytesHandler());
    ASSERT_TRUE(early.waitFor(1));
    EXPECT_EQ(early.all()[0], zarvo::Completions::Completion(2, 0)) << "no relay chosen to receive from";
    transceiver_->trClose();
    ASSERT_TRUE(waitFor(1));
    // A success that comes after the close must neither run the connect handler again nor replace
    // the 2 it was given.
    relays_[0]->completeConnect({});
    EXPECT_FALSE(waitFor(2, 100ms));
    EXPECT_EQ(codes(), std::vector<int>{2});
    EXPECT_TRUE(relays_[0]->isClosed());
    EXPECT_TRUE(relays_[1]->isClosed());
    EXPECT_TRUE(relays_[0]->sent().empty());
}

TEST_F(TransceiverFBTest, QueueHoldsElevenBehindOneInFlight)
{
    zarvo::LogCapture capture;
    connectOne();
    relays_[0]->holdSends();
    // Packet 0 goes straight to the relay and 1 to 10 queue behind it. Packet 11 is the eleventh
    // in the queue and still gets in, but makes it busy; packet 12 is refused.
    for (uint16_t i = 0; i < 11; ++i)
        ASSERT_EQ(transceiver_->trSendPacket(zarvo::encodedDataPacket(i)), 0);
    EXPECT_EQ(transceiver_->canSendPacket(), Framing::OK) << "one in flight, ten queued";
    EXPECT_EQ(transceiver_->trSendPacket(zarvo::encodedDataPacket(11)), 0);
    EXPECT_EQ(transceiver_->canSendPacket(), Framing::SEND_BUSY);
    EXPECT_EQ(transceiver_->trSendPacket(zarvo::encodedDataPacket(12)), 1);
    EXPECT_TRUE(capture.contains("tcp fb send queue is too large, discarding the message."));
    EXPECT_EQ(relays_[0]->heldSends(), 1u);

    for (int i = 0; i < 12; ++i) {
        // The next packet goes out only after the previous send has completed, so each round waits
        // for it to show up at the relay before completing it.
        ASSERT_TRUE(waitUntil([&] { return relays_[0]->heldSends() == 1; }));
        relays_[0]->completeSend({});
    }
    std::vector<uint16_t> expected;
    for (uint16_t i = 0; i < 12; ++i)
        expected.push_back(i);
    EXPECT_EQ(sequencesSent(*relays_[0]), expected);
}

TEST_F(TransceiverFBTest, AlreadySendingStallsTheQueueOtherErrorsDropOnePacket)
{
    zarvo::LogCapture capture;
    connectOne();
    relays_[0]->holdSends();
    transceiver_->trSendPacket(zarvo::encodedDataPacket(1));
    transceiver_->trSendPacket(zarvo::encodedDataPacket(2));
    // Packet 1 is in flight and 2 is queued. This error ends the send of 1 without starting 2.
    relays_[0]->completeSend(zarvoError(6));
    ASSERT_TRUE(waitUntil([&] { return capture.contains("Alredy sending try again later. Already sending"); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(relays_[0]->heldSends(), 0u) << "the queue waits for the next send";

    // Queues 3 and restarts the queue, which hands over 2 first. The failure of 2 then drops only
    // that packet, and 3 follows without another call.
    transceiver_->trSendPacket(zarvo::encodedDataPacket(3));
    ASSERT_TRUE(waitUntil([&] { return relays_[0]->heldSends() == 1; }));
    relays_[0]->completeSend(zarvoError(1));
    ASSERT_TRUE(waitUntil([&] { return relays_[0]->heldSends() == 1; }));
    EXPECT_TRUE(capture.contains("sending of packet failed failed"));
    relays_[0]->completeSend({});
    // The relay records a packet when it is handed over, whatever its result, so the failed 1 and
    // 2 are listed too. Each appears once: neither is sent again.
    EXPECT_EQ(sequencesSent(*relays_[0]), (std::vector<uint16_t>{1, 2, 3}));
}

TEST_F(TransceiverFBTest, AClosedRelayRefusesBeforeQueuing)
{
    connectOne();
    // The relay is stopped directly, not through the transceiver, so the send has to look at the
    // relay's own state.
    relays_[0]->stop();
    EXPECT_EQ(transceiver_->trSendPacket(zarvo::encodedDataPacket(1)), 2);
    EXPECT_TRUE(relays_[0]->sent().empty());
}

TEST_F(TransceiverFBTest, PropertiesFollowTheChosenRelay)
{
    struct Row
    {
        bool micro, keepAlive;
        Framing::connect_t type;
        int32_t interval, timeOut;
    };
    size_t connects = 0;
    for (const Row& row : {Row{true, true, Framing::FB_MICRO_RELAY, 5000, 13000},
                           Row{false, false, Framing::FB_RELAY, 0, 0}}) {
        SCOPED_TRACE(row.type);
        relays_.clear();
        make(1);
        relays_[0]->setKind(row.micro, row.keepAlive);
        EXPECT_FALSE(transceiver_->isReliable());
        connect();
        relays_[0]->completeConnect({});
        // connects_ is not emptied between rows, so the first row waits for one result and the
        // second for two.
        ASSERT_TRUE(waitFor(++connects));
        EXPECT_EQ(transceiver_->connType(), row.type);
        EXPECT_EQ(transceiver_->keepAliveInterval(), row.interval);
        EXPECT_EQ(transceiver_->keepAliveTimeOut(), row.timeOut);
        EXPECT_EQ(transceiver_->isReliable(), relays_[0]->isReliable());
        EXPECT_TRUE(transceiver_->isReliable());
    }
}

TEST_F(TransceiverFBTest, TheDeleterAfterCloseDoesNothingMore)
{
    zarvo::PacketLogLevel trace(zarvo::Log::TRANSCEIVE, zarvo::LogMask::trace);
    zarvo::LogCapture capture;
    connectOne();
    transceiver_->trClose();
    transceiver_->trClose();
    transceiver_.reset();
    // Two closes and the release of the last pointer held here stop the relay once between them.
    EXPECT_EQ(capture.linesContaining("trClose: fallback stopped. shared use_count=").size(), 1u);
    EXPECT_TRUE(relays_[0]->isClosed());
}

TEST_F(TransceiverFBTest, ConcurrentSendersGoOutOneAtATimeAndInOrder)
{
    connectOne();
    relays_[0]->holdSends();
    constexpr int threads = 8;
    constexpr int perThread = 50;
    std::atomic<bool> done{false};
    std::atomic<bool> twoInFlight{false};
    std::thread completer([&] {
        // The time limit lets the thread end, and the test fail rather than hang, if the sends
        // never drain.
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (!done && std::chrono::steady_clock::now() < end) {
            if (relays_[0]->heldSends() > 1)
                twoInFlight = true;
            if (!relays_[0]->completeSend({}))
                std::this_thread::yield();
        }
    });
    // Sized before the threads start; each sender then writes only its own element, so no lock is
    // needed. Refused packets are not retried and not listed.
    std::vector<std::vector<uint16_t>> accepted(threads);
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                // The thread can be read back from the number: thread 7 sends 7000 to 7049, which
                // fits 16 bits, and 7049 / 1000 is 7.
                const auto sequence = uint16_t(t * 1000 + i);
                if (transceiver_->trSendPacket(zarvo::encodedDataPacket(sequence)) == 0)
                    accepted[t].push_back(sequence);
                else
                    std::this_thread::yield();
            }
        });
    for (auto& sender : senders)
        sender.join();
    size_t total = 0;
    for (const auto& one : accepted)
        total += one.size();
    EXPECT_TRUE(waitUntil([&] { return relays_[0]->sent().size() == total; }));
    // The last send may still be held: its handler holds the transceiver,
    // which holds the relay, and would never be released.
    EXPECT_TRUE(waitUntil([&] { return relays_[0]->heldSends() == 0; }));
    // Set only after the queue has drained, as the completer is what drains it.
    done = true;
    completer.join();
    EXPECT_FALSE(twoInFlight);

    std::map<int, std::vector<uint16_t>> byThread;
    for (uint16_t sequence : sequencesSent(*relays_[0]))
        byThread[sequence / 1000].push_back(sequence);
    // The order between threads is open, so only the order within each thread is compared. A
    // thread with nothing accepted gets an empty list on both sides.
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(byThread[t], accepted[t]) << "thread " << t;
}

} // namespace
