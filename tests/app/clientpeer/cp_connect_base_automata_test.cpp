// The connect race and the caller's wait: the scoring and mapping tables,
// scripted outcomes posted to a running race, and abort and close from other
// threads. A race starts a LAN attempt, which broadcasts: those cases run in
// a private network namespace only.
#include "app/clientpeer/cp_connect_base_automata.h"

#include "app/clientpeer/clientpeer.h"
#include "app/clientpeer/cp_connect_automata.h"
#include "app/clientpeer/cp_connectiondata.h"
#include "app/clientpeer/cp_facademessage.h"
#include "app/clientpeer/cp_root_automata.h"
#include "base/log.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/handshake/facadecontextconnect.h"
#include "comm/packet/packet.h"
#include "crypto/cryptocontext.h"
#include "framework/automatalist.h"
#include "framework/manualtimerclock.h"
#include "support/connecting_client_peer.h"
#include "support/framework_test_util.h"
#include "support/fallback_fakes.h"
#include "support/log_capture.h"
#include "support/netns_guard.h"
#include "support/threads_test_util.h"
#include "support/zarvo_error_code.h"
#include "util/event.h"
#include "util/zarvo_error.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace zarvo {
namespace {

using zarvo::test::zarvoError;

using namespace std::chrono_literals;
using Race = ClientPeerConnectBaseAutomata;

// Each row hands two reasons to the scoring and names the winner. 1000011 beats 1000015 in either
// order, so for that pair the score decides and not the position.
TEST(ConnectRaceTables, FindBestErrorReasonScores)
{
    struct Row
    {
        int32_t first, second, best;
    };
    // The last two rows cover 1000018, which has no score of its own and counts as 0: placed first
    // it still comes out ahead of 1, but it loses to 1000009.
    const Row rows[] = {
        {1000011, 1000015, 1000011}, {1000015, 1000011, 1000011}, {1000009, 1000009, 1000009},
        {1000015, 1000009, 1000015}, {1, 1000021, 1000021},       {1, 1, 1},
        {1000026, 1000033, 1000026}, {1000012, 1000020, 1000012}, {1000032, 1000034, 1000032},
        {0, 1000011, 0},             {1000018, 1, 1000018},       {1000018, 1000009, 1000009},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.first) + "," + std::to_string(row.second));
        EXPECT_EQ(row.best, findBestErrorReason({row.first, row.second}));
    }
    // With no reasons to compare the answer is 1, the same value that lost to 1000021 and
    // 1000009-class codes never have to fear in the rows above.
    EXPECT_EQ(1, findBestErrorReason({}));
    // A time-out yields to a real LAN failure but beats 1, where it comes out as 1000026. The two
    // time-out rows of the scripted test below rest on this.
    EXPECT_EQ(1000015, findBestErrorReason({Event::CONNECT_TIMEOUT, 1000015, 1}));
    EXPECT_EQ(1000026, findBestErrorReason({Event::CONNECT_TIMEOUT, 1, 1}));

    Log::enableEnum(Log::DEFAULT, LogMask::trace, __FILE__, __LINE__);
    LogCapture log;
    findBestErrorReason({1000018});
    EXPECT_TRUE(log.contains("Unknown reason 1000018 scoring it as 0"));
}

// A failed attempt must leave the race running, because the other attempt may still succeed; of
// the values tried here only 0 ends it.
TEST(ConnectRaceTables, OnlySuccessEndsTheRaceAtOnce)
{
    Log::enableEnum(Log::DEFAULT, LogMask::trace, __FILE__, __LINE__);
    EXPECT_TRUE(Race::isImediatelyEndReason(0));
    for (const int32_t reason : {1, 1000009, 1000011, 1000015, 1000020, 1000021, 1000027, 1000028, 1000029, 1000030,
                                 1000031, 1000032, 1000033, 1000034}) {
        // A fresh capture for each reason keeps a line logged for one from counting against the
        // next.
        LogCapture log;
        EXPECT_FALSE(Race::isImediatelyEndReason(reason)) << reason;
        EXPECT_FALSE(log.contains("Unknown status")) << reason;
    }
    // 1000012 has a row in the scoring test but is unknown to this check. It is logged and then
    // treated like a failure that does not end the race.
    LogCapture log;
    EXPECT_FALSE(Race::isImediatelyEndReason(1000012));
    EXPECT_TRUE(log.contains("Unknown status 1000012"));
}

// The LAN attempt reports its own error values, which must become reasons before they can be
// scored against the remote ones. The scripted test uses 16 (1000015) and 23 (1000026) from this
// table.
TEST(ConnectRaceTables, LanErrorMapping)
{
    const std::pair<int, int32_t> rows[] = {{16, 1000015}, {23, 1000026}, {24, 1000021}, {25, 1000011},
                                            {26, 1000020}, {31, 1000033}, {32, 1000029}, {33, 1000034},
                                            {34, 1000030}, {35, 1000031}, {36, 1000032}};
    for (const auto& row : rows)
        EXPECT_EQ(row.second, Race::localErrorReason(zarvoError(row.first)))
            << row.first;
    LogCapture log;
    // A value outside the table falls back to the general connection error and is logged exactly
    // once.
    EXPECT_EQ(Event::CONNECTION_ERROR, Race::localErrorReason(zarvoError(3)));
    EXPECT_EQ(1u, log.linesContaining("non handled error code ").size());
}

// One connect on its own thread, with its record.
struct RunningConnect
{
    // Shared with the record, so the id that connectTo stores becomes visible here while the call
    // still blocks. It must be declared before record, whose initializer copies it. Zero means no
    // id yet.
    boost::shared_ptr<uint32_t> handle = boost::make_shared<uint32_t>(0);
    ClientPeerConnectData record{handle};
    // No test expects UDT, so a result that was never written cannot pass for a real one.
    ConnectionData::connect_t result = ConnectionData::UDT;
    std::thread thread;

    // The connect's thread stores the id while the test thread polls it, hence the atomic load.
    uint32_t nsi() const { return __atomic_load_n(handle.get(), __ATOMIC_ACQUIRE); }
    void join()
    {
        if (thread.joinable())
            thread.join();
    }
    // The thread writes into this object, and destroying a joinable std::thread ends the process.
    // A test that leaves early therefore blocks here until connectTo returns, since TearDown stops
    // the client peer only after the test's locals are gone.
    ~RunningConnect() { join(); }
};

// Runs a real client peer whose two attempts stay silent, so that the messages a test posts decide
// how the race ends.
class ConnectRaceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string& missing = zarvo_test::loopbackOnlyNamespaceMissing();
        // The skip returns before a client peer exists. TearDown still runs, which is why it
        // checks the pointer.
        if (!missing.empty())
            GTEST_SKIP() << missing;
        // The clock has to exist before the client peer starts, as it is handed over there.
        // Without a manual clock a null pointer is passed.
        if (onManualClock())
            clock_ = std::make_shared<ManualTimerClock>();
        // Nothing ends by itself: the remote attempt sends nothing, the LAN
        // attempt looks for a device long, and the race's limit is far.
        clientPeer_ = startConnectingClientPeer({"disableUDPHandshake=true", "disableWebsocketHandshake=true",
                                                 "localDiscoveryTimeout=20000", "maxConnectTimeCP=25000",
                                                 "clientWebServicePort=0", "clientPeerWorkers=3",
                                                 "stunServerDNS=127.0.0.1"},
                                                clock_);
        ASSERT_TRUE(clientPeer_);
    }

    // The client peer's timers and the caller's wait then pass only when the
    // test moves clock_.
    virtual bool onManualClock() const { return false; }

    void TearDown() override
    {
        // Tests that close the client peer themselves reach this as a second stop.
        if (clientPeer_)
            clientPeer_->stop(false);
    }

    // Returns once the race of the new connect is registered.
    std::unique_ptr<RunningConnect> start(const std::string& deviceId = "127.0.0.1")
    {
        auto connect = std::make_unique<RunningConnect>();
        // The heap object keeps its address when the unique_ptr moves to the caller, so the thread
        // can go on using this pointer.
        RunningConnect* raw = connect.get();
        // The thread holds its own reference, so the client peer outlives the call whatever the
        // fixture does with clientPeer_.
        const std::shared_ptr<ClientPeer> clientPeer = clientPeer_;
        connect->thread = std::thread([raw, clientPeer, deviceId] {
            raw->result = raw->record.connectTo(clientPeer, deviceId, PeerCapability::P2P_ENCRYPTED);
        });
        // Measured in real time even when the client peer runs on a manual clock. If no id appears
        // within 5 s, the check below looks for a race with id 0.
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (connect->nsi() == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(awaitAutomata(*clientPeer_, raceId(*connect)));
        return connect;
    }

    // Meaningful only once the id is stored; before that it names id 0.
    static AutomataId raceId(const RunningConnect& connect) { return AutomataId('n', connect.nsi(), 0); }

    void post(const boost::shared_ptr<Message>& message) { clientPeer_->getAutomataList()->sendMessage(message); }

    // Posts to the race and waits until it has handled the message, so that
    // the next one comes after it.
    void postInOrder(const RunningConnect& connect, const boost::shared_ptr<Message>& message)
    {
        // Keeping the pointer lets the count be read even if the race leaves the list meanwhile.
        // The race must still be registered, also when an earlier message has already ended it.
        const auto race = clientPeer_->getAutomataList()->findAutomata(raceId(connect));
        ASSERT_TRUE(race);
        // Read before the post: a worker may handle the message at once, and a count taken
        // afterwards would then never change, costing the full 5 s.
        const uint64_t handled = race->handledMessages();
        post(message);
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (race->handledMessages() == handled && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
    }

    // Null unless onManualClock() returns true.
    std::shared_ptr<ManualTimerClock> clock_;
    std::shared_ptr<ClientPeer> clientPeer_;
};

class ConnectRaceManualClockTest : public ConnectRaceTest
{
protected:
    // SetUp asks this after construction, so the override takes effect; a call from the base
    // constructor would not reach it.
    bool onManualClock() const override { return true; }

    // True once the caller of a connect waits on the clock: its MAX_WAIT is pending.
    bool callerWaits() const
    {
        // The wait is recognised by its length alone, so a test using this must keep its other
        // time limits different from MAX_WAIT.
        const std::vector<std::chrono::nanoseconds> delays = clock_->pendingDelays();
        return std::find(delays.begin(), delays.end(), std::chrono::nanoseconds(WaitForResult::MAX_WAIT)) !=
               delays.end();
    }
};

// What a scripted outcome posts to the race.
struct Outcome
{
    enum Kind { LAN_ERROR, LAN_UNENCRYPTED, REMOTE_FAILURE, REMOTE_SUCCESS, TIMEOUT, ABORT } kind;
    int code = 0;             // LAN error value or remote failure code
    bool microDevice = false; // remote success: capability bit 3
    bool directUdp = false;   // remote success: capability bit 4, without a STUN client
    int relays = 0;           // remote success: relay connections it carries
    // The default is a code the race accepts. The 0x120A cases replace it to turn a remote success
    // into one that cannot be used.
    CryptoContext::code_t dataCode = CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256;
};

// These builders fill Outcome by position, so moving or inserting a field there changes what they
// set.
Outcome lanError(int value) { return {Outcome::LAN_ERROR, value}; }
Outcome lanSuccess() { return {Outcome::LAN_UNENCRYPTED}; }
Outcome remoteFailure(int code) { return {Outcome::REMOTE_FAILURE, code}; }
Outcome remoteSuccess(bool micro, bool direct, int relays,
                      CryptoContext::code_t dataCode = CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256)
{
    return {Outcome::REMOTE_SUCCESS, 0, micro, direct, relays, dataCode};
}
Outcome timeout() { return {Outcome::TIMEOUT}; }
Outcome userAbort() { return {Outcome::ABORT}; }

// A failure carries only its code. A success also carries context, crypto helper and relays, and
// the relays are added to the caller's vector so that their fate can be checked later.
boost::shared_ptr<Message> remoteReport(const AutomataId& race, uint32_t nsi, const Outcome& outcome,
                                        std::vector<boost::shared_ptr<FakeFallbackConnection>>& relays)
{
    const auto report = CpRemoteConnectEnded::create(race);
    report->setErrorCode(outcome.kind == Outcome::REMOTE_SUCCESS ? 0 : outcome.code);
    if (outcome.kind != Outcome::REMOTE_SUCCESS)
        return report;
    const auto context = boost::make_shared<FacadeContextCP_SP>(nsi, 2, true);
    context->nsi_ = NSI{nsi, 77, 99};
    context->peerCapabilities_.setCapability(3, outcome.microDevice);
    context->peerCapabilities_.setCapability(4, outcome.directUdp);
    context->cryptoContext_->dataCode_ = outcome.dataCode;
    report->setContext(context);
    // Created last from the context, after the data code and the ids it is given have been filled
    // in.
    report->setCryptoHelper(CryptoHelper::createHelper(context->cryptoContext_, context->nsi_, 2));
    ConnectionData::FallbackSet set;
    for (int i = 0; i < outcome.relays; ++i) {
        // The vector's reference keeps the relay alive after the race drops it, so isClosed() can
        // still be asked. Zero relays leave the set empty, which is the case of no usable path.
        relays.push_back(FakeFallbackConnection::create(ZarvoIoServiceSingleton::instance(), "relay"));
        set.insert(relays.back());
    }
    report->setFallbackConnections(set);
    return report;
}

// A discarded report may still be in the race's hands when the caller returns.
bool awaitClosed(const FakeFallbackConnection& relay)
{
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!relay.isClosed() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    return relay.isClosed();
}

// An error value travels unmapped, so the race itself has to turn 16 into 1000015.
boost::shared_ptr<Message> lanReport(const AutomataId& race, const Outcome& outcome)
{
    if (outcome.kind == Outcome::LAN_ERROR)
        return CpLocalConnectEnded::create(
            race, LocalConnectionResult(zarvoError(outcome.code)));
    LocalUnencryptedResult success;
    success.nsi = NSI{1, 2, 0};
    success.endpoint = boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 9);
    return CpLocalConnectEnded::create(race, LocalConnectionResult(success));
}

// Every row runs a new race on the same client peer. An attempt without an outcome in the row
// simply stays pending.
TEST_F(ConnectRaceTest, ScriptedOutcomesGiveTheTabledResult)
{
    struct Row
    {
        const char* what;
        std::vector<Outcome> outcomes;
        ConnectionData::connect_t result;
        int32_t reason;
        ClientPeerConnectData::state_t state;
    };
    // For "access denied beats device not found", the remote 1000011 does not end the race, the
    // LAN value 16 then becomes 1000015, and scoring picks 1000011. Messages after the deciding
    // one, as in the LAN success and abort rows, must change nothing. Without a usable path the
    // micro bit still shows as U_REMOTE, while an unsupported data code leaves U_NONE.
    const Row rows[] = {
        {"LAN success first", {lanSuccess(), remoteSuccess(true, false, 1)}, ConnectionData::UDP, 0,
         ClientPeerConnectData::U_DIRECT},
        {"relays with the micro bit", {remoteSuccess(true, false, 1)}, ConnectionData::TCP, 0,
         ClientPeerConnectData::U_REMOTE},
        {"relays without the micro bit", {remoteSuccess(false, false, 2)}, ConnectionData::TCP, 0,
         ClientPeerConnectData::U_NONE},
        {"direct UDP without a STUN client", {remoteSuccess(true, true, 1)}, ConnectionData::TCP, 0,
         ClientPeerConnectData::U_REMOTE},
        {"no usable path waits for the LAN", {remoteSuccess(true, false, 0), lanError(16)}, ConnectionData::FAILURE,
         1000015, ClientPeerConnectData::U_REMOTE},
        {"access denied beats device not found", {remoteFailure(1000011), lanError(16)}, ConnectionData::FAILURE,
         1000011, ClientPeerConnectData::U_NONE},
        {"two connection errors", {lanError(3), remoteFailure(1000009)}, ConnectionData::FAILURE, 1000009,
         ClientPeerConnectData::U_NONE},
        {"remote failure, then LAN success", {remoteFailure(1000023), lanSuccess()}, ConnectionData::UDP, 0,
         ClientPeerConnectData::U_DIRECT},
        {"time-out with both pending", {timeout()}, ConnectionData::FAILURE, 1000026, ClientPeerConnectData::U_NONE},
        {"time-out after a LAN failure", {lanError(16), timeout()}, ConnectionData::FAILURE, 1000015,
         ClientPeerConnectData::U_NONE},
        {"abort", {userAbort(), lanSuccess()}, ConnectionData::FAILURE, Event::USER_ABORT,
         ClientPeerConnectData::U_NONE},
        {"a data code without a cipher here", {remoteSuccess(true, false, 1, 0x120A), lanError(23)},
         ConnectionData::FAILURE, 1000026, ClientPeerConnectData::U_NONE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        LogCapture log;
        auto connect = start();
        const AutomataId race = raceId(*connect);
        std::vector<boost::shared_ptr<FakeFallbackConnection>> relays;
        for (const Outcome& outcome : row.outcomes) {
            switch (outcome.kind) {
            case Outcome::LAN_ERROR:
            case Outcome::LAN_UNENCRYPTED: postInOrder(*connect, lanReport(race, outcome)); break;
            case Outcome::REMOTE_FAILURE:
            case Outcome::REMOTE_SUCCESS: postInOrder(*connect, remoteReport(race, connect->nsi(), outcome, relays)); break;
            // The time-out is posted, not waited for, since the configured limit is 25 s away.
            case Outcome::TIMEOUT: postInOrder(*connect, CpConnectTimeout::create(race)); break;
            case Outcome::ABORT: postInOrder(*connect, CpAbortConnect::create(race)); break;
            }
        }
        // Result and record belong to the connect's thread until this returns.
        connect->join();
        EXPECT_EQ(row.result, connect->result);
        EXPECT_EQ(row.reason, connect->record.reason());
        EXPECT_EQ(row.state, connect->record.state());
        // On TCP the record must own every relay that was reported, two in the row without the
        // micro bit.
        if (row.result == ConnectionData::TCP)
            EXPECT_EQ(relays.size(), connect->record.fbs().size());
        else
            // Relays that no framing will use are stopped.
            for (const auto& relay : relays)
                EXPECT_TRUE(awaitClosed(*relay));
    }
}

TEST_F(ConnectRaceTest, UnsupportedDataCodeIsNamed)
{
    LogCapture log;
    auto connect = start();
    std::vector<boost::shared_ptr<FakeFallbackConnection>> relays;
    // Handled before the abort: the race's messages may run on any worker.
    postInOrder(*connect,
                remoteReport(raceId(*connect), connect->nsi(), remoteSuccess(true, false, 1, 0x120A), relays));
    // Refusing the remote report leaves the LAN attempt pending, so the abort is what lets the
    // caller return soon.
    clientPeer_->abortConnection(connect->nsi());
    connect->join();
    // The log thread hands the line over in its own time.
    EXPECT_TRUE(zarvo::test::waitUntil(
        [&] { return log.contains("Device offers no supported data encryption (0x120A)"); }));
}

TEST_F(ConnectRaceTest, AbortFromAnotherThreadReleasesTheCallerAtOnce)
{
    auto connect = start();
    const auto before = std::chrono::steady_clock::now();
    clientPeer_->abortConnection(connect->nsi());
    connect->join();
    // Well under the 20 s and 25 s limits set for the client peer, so a pass means the abort
    // released the caller and not a time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_EQ(ConnectionData::FAILURE, connect->result);
    EXPECT_EQ(Event::USER_ABORT, connect->record.reason());
    // The root automata must have dropped its entry for the wait by the time the caller is back.
    EXPECT_EQ(0u, clientPeer_->rootAutomata()->waitingConnects());
}

TEST_F(ConnectRaceTest, EndForAnUnknownConnectChangesNothing)
{
    auto connect = start();
    const auto root = clientPeer_->rootAutomata();
    const uint64_t handled = root->handledMessages();
    // The id is off by 1000 and the message claims success, so a root that matched it to the
    // waiting connect would show up as a lower count or a result other than FAILURE.
    post(CpConnectEnded::create(AutomataId('C', 0, 0), connect->nsi() + 1000, ConnectionData::UDP));
    ASSERT_TRUE(zarvo::test::waitUntil([&] { return root->handledMessages() > handled; }));
    EXPECT_EQ(1u, root->waitingConnects());
    clientPeer_->abortConnection(connect->nsi());
    connect->join();
    EXPECT_EQ(ConnectionData::FAILURE, connect->result);
}

// No abort is sent here: stopping the client peer has to release both callers by itself, or the
// joins hang until a time limit.
TEST_F(ConnectRaceTest, ClosingTheClientPeerReleasesEveryWaiter)
{
    auto first = start();
    auto second = start("127.0.0.2");
    clientPeer_->stop(false);
    first->join();
    second->join();
    EXPECT_EQ(ConnectionData::FAILURE, first->result);
    EXPECT_EQ(ConnectionData::FAILURE, second->result);
}

TEST_F(ConnectRaceTest, ConnectAfterTheCloseFailsAtOnce)
{
    clientPeer_->stop(false);
    // Waits for the close to finish, so that the connect meets a stopped client peer and not one
    // still stopping.
    clientPeer_->waitUntilStopped();
    // Called on the test's own thread, since connectTo is expected to return without waiting for a
    // race. It reports the same reason as a user abort.
    ClientPeerConnectData record{boost::make_shared<uint32_t>(0)};
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(ConnectionData::FAILURE, record.connectTo(clientPeer_, "127.0.0.1", PeerCapability::P2P_ENCRYPTED));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_EQ(Event::USER_ABORT, record.reason());
    EXPECT_EQ(0u, clientPeer_->rootAutomata()->waitingConnects());
}

TEST_F(ConnectRaceTest, FailedConnectReportsItsStatistics)
{
    boost::asio::io_context io;
    // Bound before the connect fails, because a UDP datagram sent to a port nobody has open is
    // lost.
    boost::asio::ip::udp::socket statistics(io, boost::asio::ip::udp::endpoint(
                                                    boost::asio::ip::address_v4::loopback(), 5566));
    auto connect = start();
    clientPeer_->abortConnection(connect->nsi());
    connect->join();
    ASSERT_EQ(ConnectionData::FAILURE, connect->result);

    std::vector<uint8_t> datagram(2048);
    boost::asio::ip::udp::endpoint sender;
    size_t length = 0;
    // An asynchronous receive together with run_for limits the wait to 5 s; a blocking receive
    // would hang if nothing came. The length stays 0 on a time-out or an error.
    statistics.async_receive_from(boost::asio::buffer(datagram), sender,
                                  [&length](const boost::system::error_code& error, size_t n) {
                                      if (!error)
                                          length = n;
                                  });
    io.run_for(5s);
    ASSERT_GT(length, 0u);
    const Packet packet(gsl::span<const uint8_t>(datagram.data(), length), Endpoint());
    EXPECT_EQ(31, packet.header().type());
    // The packet carries 0 here although the connect had a nonzero id of its own.
    EXPECT_EQ(0u, packet.nsi().cp);
}

// The caller gives up after its 30 s while the race, whose own limit is
// later, still runs: the race then ends without touching the record.
TEST_F(ConnectRaceManualClockTest, RaceOutlivingTheWaitLeavesTheRecordAlone)
{
    // Set before start() so that the new race gets these limits: 40 s lies beyond the caller's 30
    // s wait, while the 2 s for the LAN lies within it.
    framework_test::configure({"maxConnectTimeCP=40000", "localDiscoveryTimeout=2000"});
    auto connect = start();
    const uint32_t nsi = connect->nsi();
    // Moving the clock before the wait is pending would leave the caller waiting for another 30 s
    // that never pass.
    ASSERT_TRUE(zarvo::test::waitUntil([this] { return callerWaits(); }));
    // Passes the 2 s of the LAN attempt but not the 40 s of the race, which goes on with its
    // remote attempt pending.
    clock_->advance(WaitForResult::MAX_WAIT);
    connect->join();
    EXPECT_EQ(ConnectionData::FAILURE, connect->result);
    // Still -1, so no reason was written to the record.
    EXPECT_EQ(-1, connect->record.reason());
    // Frees the record while the race may still be running, which is why the id was copied
    // beforehand.
    connect.reset();
    // The abort sent after the wait ends the race now, with the record gone.
    const auto end = std::chrono::steady_clock::now() + 5s;
    boost::shared_ptr<Automata> race;
    while (std::chrono::steady_clock::now() < end) {
        race = clientPeer_->getAutomataList()->findAutomata(AutomataId('n', nsi, 0));
        // A race that has vanished also ends the loop, and the assertion below then fails. One
        // still running after 5 s fails the final state check.
        if (!race || boost::static_pointer_cast<Race>(race)->state() != Race::RUNNING)
            break;
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(race);
    EXPECT_EQ(Race::FAILED, boost::static_pointer_cast<Race>(race)->state());
}

} // namespace
} // namespace zarvo
