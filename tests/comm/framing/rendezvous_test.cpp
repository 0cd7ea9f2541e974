// Hole punching on loopback: two rendezvous against each other, and one
// against a scripted peer that checks the exact datagrams, the guessing
// policy, the end of an attempt and hostile input.
#include "comm/framing/rendezvous.h"

#include "base/configuration.h"
#include "support/completions.h"
#include "support/descriptor_fault.h"
#include "support/log_capture.h"
#include "support/packet_fixtures.h"
#include "support/packet_log_level.h"
#include "support/test_file_selection.h"
#include "support/threads_test_util.h"
#include "support/udp_test_peer.h"
#include "util/address_util.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using zarvo::loopbackEndpoint;
using zarvo::openLoopbackSocket;
using zarvo::IPXdata;
using zarvo::packetSequence;
using zarvo::Rendezvous;
using zarvo::UdpTestPeer;
using zarvo::test::waitUntil;
typedef std::vector<uint8_t> Bytes;
typedef boost::asio::ip::udp::endpoint UdpEndpoint;

ZARVO_TEST_FILE_ENVIRONMENT(new zarvo::PacketTestEnvironment);

constexpr uint32_t sessionPart = 0x01020304;
const UdpEndpoint none(boost::asio::ip::address_v4::any(), 0);

void put16(Bytes& out, uint16_t v) { out.insert(out.end(), {uint8_t(v >> 8), uint8_t(v)}); }
void put32(Bytes& out, uint32_t v) { put16(out, uint16_t(v >> 16)), put16(out, uint16_t(v)); }

Bytes epPayload(const UdpEndpoint& endpoint)
{
    Bytes out = {0x39, 0x80, 0x00, 0x0a};
    put32(out, endpoint.address().to_v4().to_uint());
    put16(out, endpoint.port());
    return out;
}

// A rendezvous datagram written by hand: header, then the payloads given.
Bytes datagram(uint32_t sp, uint16_t sequence, const std::vector<Bytes>& payloads)
{
    Bytes body;
    for (const Bytes& payload : payloads)
        body.insert(body.end(), payload.begin(), payload.end());
    Bytes out;
    put32(out, 0);
    put32(out, sp);
    out.insert(out.end(), {131, 2, 0, 0});
    put16(out, sequence);
    put16(out, uint16_t(16 + body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}


class RendezvousTest : public ::testing::Test
{
protected:
    void SetUp() override { configure(300, 200); }
    void TearDown() override { configure(5000, 200); }

    static void configure(int timeoutMs, int sockets)
    {
        zarvo::Configuration::instance->updateItems(
            {"rendezvousTimeout=" + std::to_string(timeoutMs), "socketsForSymNatTraversal=" + std::to_string(sockets),
             "microKeepAliveInterval=5000"});
    }

    // A rendezvous on its own socket toward the peer, as the device's IPX data says.
    void start(const IPXdata& device, uint8_t clientNat = 0)
    {
        socket_ = openLoopbackSocket();
        rendezvous_ = boost::make_shared<Rendezvous>("rv", sessionPart);
        rendezvous_->asyncConnect(socket_, IPXdata(loopbackEndpoint(socket_), loopbackEndpoint(socket_), clientNat), device,
                                  outcome_.handler());
    }
    IPXdata peerIpx(uint8_t nat = 0) const { return IPXdata(peer_.endpoint(), peer_.endpoint(), nat); }

    // The next datagram of the sequence at the peer, skipping others.
    bool await(uint16_t sequence, UdpTestPeer::Datagram& out)
    {
        for (int i = 0; i < 50; ++i) {
            if (!peer_.receive(out, 2s))
                return false;
            if (packetSequence(out.bytes) == sequence)
                return true;
        }
        return false;
    }

    UdpTestPeer peer_;
    std::shared_ptr<zarvo::udp::socket> socket_;
    boost::shared_ptr<Rendezvous> rendezvous_;
    zarvo::Completions outcome_;
};

TEST_F(RendezvousTest, TwoSidesOnLoopbackFindEachOther)
{
    configure(3000, 200);
    auto socketA = openLoopbackSocket();
    auto socketB = openLoopbackSocket();
    const IPXdata ipxA(loopbackEndpoint(socketA), loopbackEndpoint(socketA), 0);
    const IPXdata ipxB(loopbackEndpoint(socketB), loopbackEndpoint(socketB), 0);
    auto a = boost::make_shared<Rendezvous>("a", sessionPart);
    auto b = boost::make_shared<Rendezvous>("b", sessionPart);
    zarvo::Completions outcomeA, outcomeB;
    a->asyncConnect(socketA, ipxA, ipxB, outcomeA.handler());
    b->asyncConnect(socketB, ipxB, ipxA, outcomeB.handler());

    ASSERT_TRUE(outcomeA.waitFor(1));
    ASSERT_TRUE(outcomeB.waitFor(1));
    // Nothing signals that no second outcome comes; one would be posted
    // right after the first.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(outcomeA.codes(), std::vector<int>{0});
    EXPECT_EQ(outcomeB.codes(), std::vector<int>{0});
    EXPECT_EQ(a->chosenEndpoint(), loopbackEndpoint(socketB));
    EXPECT_EQ(b->chosenEndpoint(), loopbackEndpoint(socketA));
    EXPECT_EQ(a->chosenSocket(), socketA);
    EXPECT_TRUE(a->chosenSocket()->is_open());
    EXPECT_TRUE(b->chosenSocket()->is_open());
    EXPECT_EQ(a->state(), Rendezvous::CONNECTED);
    EXPECT_EQ(a->stats()->deviceAddress, boost::asio::ip::make_address("127.0.0.1"));
    std::ostringstream line;
    line << *a->stats();
    EXPECT_EQ(line.str(), "Rendezvous stats. Ports opened 0, Sockets opened 0, rendezvous type 0");
    // The chosen socket is the owner's now: dropping the rendezvous leaves it open.
    a.reset();
    EXPECT_TRUE(socketA->is_open());
}

TEST_F(RendezvousTest, ProbeReplyAndConfirmAreExact)
{
    start(peerIpx());
    UdpTestPeer::Datagram probe;
    ASSERT_TRUE(await(0, probe));
    EXPECT_EQ(probe.bytes, datagram(sessionPart, 0, {epPayload(peer_.endpoint())}));
    EXPECT_EQ(probe.bytes.size(), 26u);

    // A probe of the device with one EP: the reply reports 0.0.0.0 port 0.
    const UdpEndpoint client = loopbackEndpoint(socket_);
    peer_.send(datagram(sessionPart, 0, {epPayload(client)}), client);
    UdpTestPeer::Datagram reply;
    ASSERT_TRUE(await(1, reply));
    EXPECT_EQ(reply.bytes, datagram(sessionPart, 1, {epPayload(peer_.endpoint()), epPayload(none)}));
    EXPECT_EQ(reply.bytes.size(), 36u);
    EXPECT_TRUE(outcome_.codes().empty()) << "a probe does not conclude";

    // The device's reply: confirmed with the keep-alive interval, and concluded.
    const UdpEndpoint reported(boost::asio::ip::make_address("192.0.2.9"), 4000);
    peer_.send(datagram(sessionPart, 1, {epPayload(client), epPayload(reported)}), client);
    UdpTestPeer::Datagram confirm;
    ASSERT_TRUE(await(2, confirm));
    const Bytes nonce = {0x32, 0x00, 0x00, 0x08, 0x00, 0x00, 0x13, 0x88};
    EXPECT_EQ(confirm.bytes, datagram(sessionPart, 2, {epPayload(peer_.endpoint()), epPayload(reported), nonce}));
    EXPECT_EQ(confirm.bytes.size(), 44u);
    ASSERT_TRUE(outcome_.waitFor(1));
    EXPECT_EQ(outcome_.codes(), std::vector<int>{0});
    EXPECT_EQ(rendezvous_->chosenEndpoint(), peer_.endpoint());
    EXPECT_EQ(rendezvous_->stats()->deviceAddress, boost::asio::ip::make_address("127.0.0.1"));
}

TEST_F(RendezvousTest, AConfirmOfOurReplyConcludes)
{
    start(IPXdata(none, none, 0));
    peer_.send(datagram(sessionPart, 2, {epPayload(loopbackEndpoint(socket_))}), loopbackEndpoint(socket_));
    ASSERT_TRUE(outcome_.waitFor(1));
    EXPECT_EQ(outcome_.codes(), std::vector<int>{0});
    EXPECT_EQ(rendezvous_->chosenEndpoint(), peer_.endpoint());
}

// The peer's probe came just before our time-out and our reply concluded
// the attempt there: its confirm, late, must still win here, or the two
// sides would settle on different paths. Unconfirmed, the attempt still ends.
class RendezvousConfirmWaitTest : public RendezvousTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(RendezvousConfirmWaitTest, AReplyJustBeforeTheTimeOutWaitsForItsConfirm)
{
    const bool confirmed = GetParam();
    start(IPXdata(none, none, 0));
    const UdpEndpoint client = loopbackEndpoint(socket_);
    peer_.send(datagram(sessionPart, 0, {epPayload(client)}), client);
    UdpTestPeer::Datagram reply;
    ASSERT_TRUE(await(1, reply));
    // Past the 300 ms time-out, within a probe interval of the reply.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(outcome_.codes().empty());
    // Meanwhile no new exchange starts, that could end the same way.
    peer_.send(datagram(sessionPart, 0, {epPayload(client)}), client);
    EXPECT_TRUE(peer_.receiveAll(100ms).empty()) << "a probe answered while only a confirm is awaited";
    if (confirmed)
        peer_.send(datagram(sessionPart, 2, {epPayload(client)}), client);
    ASSERT_TRUE(outcome_.waitFor(1));
    EXPECT_EQ(outcome_.codes(), std::vector<int>{confirmed ? 0 : 13});
}

INSTANTIATE_TEST_SUITE_P(Confirm, RendezvousConfirmWaitTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Confirmed" : "NeverConfirmed";
                         });

// One attempt against the scripted peer, by the row's IPX data and limits.
struct PolicyRow
{
    const char* name;
    bool globalIsPeer;
    bool privateIsPeer;
    uint8_t deviceNat;
    uint8_t clientNat;
    int socketsLimit;
    // Expectations.
    bool rendezvousType;
    bool portGuessing;
    int extraSockets;
    size_t probesFromMainSocket;
};

class RendezvousPolicyTest : public RendezvousTest, public ::testing::WithParamInterface<PolicyRow>
{
};

TEST_P(RendezvousPolicyTest, ProbesAndGuessesAsTheNatTypesSay)
{
    const PolicyRow& row = GetParam();
    configure(300, row.socketsLimit);
    start(IPXdata(row.privateIsPeer ? peer_.endpoint() : none, row.globalIsPeer ? peer_.endpoint() : none,
                  row.deviceNat),
          row.clientNat);
    const uint16_t mainPort = loopbackEndpoint(socket_).port();
    const auto arrived = peer_.receiveAll(600ms);
    ASSERT_TRUE(outcome_.waitFor(1));
    EXPECT_EQ(outcome_.codes(), std::vector<int>{13});

    std::set<uint16_t> sources;
    size_t fromMain = 0;
    for (const auto& d : arrived) {
        sources.insert(d.sender.port());
        fromMain += d.sender.port() == mainPort;
    }
    EXPECT_EQ(fromMain, row.probesFromMainSocket);
    EXPECT_EQ(rendezvous_->stats()->rendezvousType, row.rendezvousType);
    EXPECT_EQ(rendezvous_->stats()->portsOpened > 0, row.portGuessing);
    EXPECT_EQ(rendezvous_->stats()->socketsOpened, row.extraSockets);
    EXPECT_EQ(sources.size(), arrived.empty() ? 0u : size_t(1 + row.extraSockets));
    EXPECT_EQ(rendezvous_->stats()->deviceNatType, row.deviceNat);
    EXPECT_EQ(rendezvous_->stats()->clientNatType, row.clientNat);
    EXPECT_EQ(rendezvous_->stats()->deviceAddress, boost::asio::ip::make_address("0.0.0.0"));
    EXPECT_FALSE(socket_->is_open()) << "a failed attempt closes the main socket";
    EXPECT_TRUE(peer_.receiveAll(300ms).empty()) << "nothing leaves after the end";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RendezvousPolicyTest,
    ::testing::Values(PolicyRow{"NoDeviceAddresses", false, false, 0, 0, 200, false, false, 0, 0},
                      PolicyRow{"GlobalEqualsPrivate", true, true, 0, 0, 200, false, false, 0, 1},
                      PolicyRow{"OnlyPrivate", false, true, 0, 0, 200, false, false, 0, 1},
                      PolicyRow{"SymmetricDevice", true, true, 7, 0, 200, true, true, 0, 1},
                      PolicyRow{"FlaggedSymmetricIsNot", true, true, 0x27, 0, 200, false, false, 0, 1},
                      PolicyRow{"SymmetricDeviceWithoutGlobal", false, true, 7, 0, 200, false, false, 0, 1},
                      PolicyRow{"SymmetricClientNoRoom", true, true, 0, 7, 0, true, false, 0, 1},
                      PolicyRow{"SymmetricClientOnlyMain", true, true, 0, 7, 1, true, false, 0, 1},
                      PolicyRow{"SymmetricClientTwoMore", true, true, 0, 7, 3, true, false, 2, 1}),
    [](const ::testing::TestParamInfo<PolicyRow>& info) { return std::string(info.param.name); });

// An IPv4 address of this host other than loopback, one a socket can be
// bound to; none where the host has loopback only (a private namespace).
boost::optional<boost::asio::ip::address> ownHostAddress()
{
    std::set<std::string> addresses;
    zarvo::getActiveInterfaces(addresses);
    for (const std::string& text : addresses) {
        boost::system::error_code error;
        const auto address = boost::asio::ip::make_address(text, error);
        if (error || address.is_loopback())
            continue;
        boost::asio::io_context io;
        boost::asio::ip::udp::socket socket(io);
        socket.open(boost::asio::ip::udp::v4(), error);
        if (!error)
            socket.bind(UdpEndpoint(address, 0), error);
        if (!error)
            return address;
    }
    return boost::none;
}

// The device's endpoints may name this very host at the port of one of our
// sockets: its loopback address, or our own private address where both
// LANs use the same addresses. Our probes then come back to us with our own
// session part; answered, they once concluded the attempt with ourselves
// while the device, which heard nothing, took the relay.
struct OwnHostRow
{
    const char* name;
    // The device's private endpoint is our main socket's, else its global one.
    bool privateIsOurs;
    // 7: guessing sockets probe the device's global endpoint too.
    uint8_t clientNat;
    // Our own private address rather than loopback.
    bool atHostAddress;
};

class RendezvousOwnHostTest : public RendezvousTest, public ::testing::WithParamInterface<OwnHostRow>
{
};

TEST_P(RendezvousOwnHostTest, OurOwnProbesComingBackConcludeNothing)
{
    const OwnHostRow& row = GetParam();
    const boost::optional<boost::asio::ip::address> address =
        row.atHostAddress ? ownHostAddress() : boost::asio::ip::make_address("127.0.0.1");
    if (!address)
        GTEST_SKIP() << "the host has no address but loopback";
    configure(300, 5);
    socket_ = openLoopbackSocket();
    const UdpEndpoint ours(*address, loopbackEndpoint(socket_).port());
    const IPXdata device(row.privateIsOurs ? ours : none, row.privateIsOurs ? none : ours, 0);
    rendezvous_ = boost::make_shared<Rendezvous>("rv", sessionPart);
    rendezvous_->asyncConnect(socket_, IPXdata(ours, ours, row.clientNat), device, outcome_.handler());
    ASSERT_TRUE(outcome_.waitFor(1));
    EXPECT_EQ(outcome_.codes(), std::vector<int>{13});
    EXPECT_EQ(rendezvous_->state(), Rendezvous::CONNECTING);
    EXPECT_FALSE(rendezvous_->chosenSocket());
}

INSTANTIATE_TEST_SUITE_P(Rows, RendezvousOwnHostTest,
                         ::testing::Values(OwnHostRow{"PrivateOnLoopback", true, 0, false},
                                           OwnHostRow{"GlobalOnLoopbackWithGuessingSockets", false, 7, false},
                                           OwnHostRow{"PrivateAtOurOwnAddress", true, 0, true}),
                         [](const ::testing::TestParamInfo<OwnHostRow>& info) { return std::string(info.param.name); });

// Keeps every worker of the process-wide io service in a handler of its own
// while it lives: no other handler is then halfway through.
class HeldWorkers
{
public:
    HeldWorkers() : state_(std::make_shared<State>())
    {
        state_->workers = zarvo::ZarvoIoServiceSingleton::instancePtr()->countRunningThreads();
        for (unsigned i = 0; i < state_->workers; ++i)
            boost::asio::post(zarvo::ZarvoIoServiceSingleton::instance(), [state = state_] {
                std::unique_lock<std::mutex> lock(state->mutex);
                ++state->held;
                state->changed.notify_all();
                state->changed.wait(lock, [&] { return state->released; });
            });
    }
    ~HeldWorkers()
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }
    bool allHeld()
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        return state_->changed.wait_for(lock, 2s, [&] { return state_->held == state_->workers; });
    }

private:
    struct State
    {
        std::mutex mutex;
        std::condition_variable changed;
        unsigned workers = 0;
        unsigned held = 0;
        bool released = false;
    };
    std::shared_ptr<State> state_;
};

// The count is read while no round can be halfway through; the end of an
// attempt may cut its last round short, so it ends while the workers are held.
TEST_F(RendezvousTest, PortGuessingSendsTenGuessesARound)
{
    constexpr int guessesPerRound = 10;
    configure(3000, 200);
    start(peerIpx(7));
    int guesses = 0;
    for (int tries = 0; tries < 200 && guesses == 0; ++tries) {
        std::this_thread::sleep_for(10ms);
        HeldWorkers held;
        ASSERT_TRUE(held.allHeld());
        guesses = rendezvous_->stats()->portsOpened;
        if (guesses > 0)
            rendezvous_->cancel();
    }
    ASSERT_TRUE(outcome_.waitFor(1));
    EXPECT_GT(guesses, 0);
    EXPECT_EQ(guesses % guessesPerRound, 0) << guesses << " guesses";
}

// Socket guessing with few descriptors left stops short of the limit: it
// leaves the rest of the process at least 16 of them, where it would once
// take them all (until "Too many open files").
TEST_F(RendezvousTest, SocketGuessingLeavesDescriptorsToTheRestOfTheProcess)
{
    const rlim_t reserve = 16;
    const rlim_t room = 8;
    rlimit original{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &original));
    rlimit lowered = original;
    lowered.rlim_cur = zarvo_test::openDescriptors() + room + reserve;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &lowered));
    const std::shared_ptr<void> restore(nullptr, [&](void*) { ::setrlimit(RLIMIT_NOFILE, &original); });
    configure(600, 200);
    start(peerIpx(), 7);
    ASSERT_TRUE(outcome_.waitFor(1));
    EXPECT_EQ(outcome_.codes(), std::vector<int>{13});
    EXPECT_GT(rendezvous_->stats()->socketsOpened, 0);
    // The main socket took one of the room's descriptors, and a socket of an
    // earlier test still closing may have given one back.
    EXPECT_LE(rendezvous_->stats()->socketsOpened, int(room));
}

TEST_F(RendezvousTest, AReplyOnAnExtraSocketWinsAndTheMainSocketCloses)
{
    configure(3000, 2);
    start(peerIpx(), 7);
    UdpTestPeer::Datagram probe;
    const uint16_t mainPort = loopbackEndpoint(socket_).port();
    bool fromExtra = false;
    for (int i = 0; i < 10 && !fromExtra; ++i)
        fromExtra = await(0, probe) && probe.sender.port() != mainPort;
    ASSERT_TRUE(fromExtra);
    peer_.send(datagram(sessionPart, 1, {epPayload(probe.sender)}), probe.sender);
    ASSERT_TRUE(outcome_.waitFor(1));
    EXPECT_EQ(outcome_.codes(), std::vector<int>{0});
    ASSERT_NE(rendezvous_->chosenSocket(), socket_);
    EXPECT_TRUE(rendezvous_->chosenSocket()->is_open());
    EXPECT_FALSE(socket_->is_open());
}

// Replies to probes of three of our sockets arrive together. Only the one
// that wins is confirmed: a second confirm could conclude the peer on a
// socket this side closes, and then neither side hears the other.
TEST_F(RendezvousTest, RepliesOnSeveralSocketsAtOnceGetOneConfirmFromTheWinner)
{
    constexpr size_t sockets = 3;
    configure(3000, int(sockets));
    start(peerIpx(), 7);
    std::set<UdpEndpoint> probed;
    UdpTestPeer::Datagram probe;
    for (int i = 0; i < 20 && probed.size() < sockets && await(0, probe); ++i)
        probed.insert(probe.sender);
    ASSERT_EQ(probed.size(), sockets);
    {
        // Held, the replies are all waiting when the workers come back.
        HeldWorkers held;
        ASSERT_TRUE(held.allHeld());
        for (const UdpEndpoint& sender : probed)
            peer_.send(datagram(sessionPart, 1, {epPayload(sender)}), sender);
    }
    ASSERT_TRUE(outcome_.waitFor(1));
    EXPECT_EQ(outcome_.codes(), std::vector<int>{0});
    std::vector<UdpEndpoint> confirmedFrom;
    for (const UdpTestPeer::Datagram& received : peer_.receiveAll(200ms))
        if (packetSequence(received.bytes) == Rendezvous::CONFIRM)
            confirmedFrom.push_back(received.sender);
    EXPECT_EQ(confirmedFrom, std::vector<UdpEndpoint>{loopbackEndpoint(rendezvous_->chosenSocket())});
}

TEST_F(RendezvousTest, CancelEndsOnceAndSilences)
{
    configure(3000, 200);
    start(peerIpx(7), 7);
    rendezvous_->cancel();
    rendezvous_->cancel();
    ASSERT_TRUE(outcome_.waitFor(1));
    const auto after = peer_.receiveAll(300ms);
    EXPECT_EQ(outcome_.codes(), std::vector<int>{13});
    // A probe already on its way when cancel ran may still land; none is sent after.
    EXPECT_LE(after.size(), 1u);
    EXPECT_TRUE(peer_.receiveAll(200ms).empty());
    EXPECT_FALSE(socket_->is_open());
}

TEST_F(RendezvousTest, CancelAfterSuccessOnlyStops)
{
    configure(3000, 200);
    start(IPXdata(none, none, 0));
    peer_.send(datagram(sessionPart, 2, {epPayload(loopbackEndpoint(socket_))}), loopbackEndpoint(socket_));
    ASSERT_TRUE(outcome_.waitFor(1));
    rendezvous_->cancel();
    EXPECT_FALSE(outcome_.waitFor(2, 200ms));
    EXPECT_EQ(outcome_.codes(), std::vector<int>{0});
    EXPECT_TRUE(rendezvous_->chosenSocket()->is_open());
}

TEST_F(RendezvousTest, HostileDatagramsAreDroppedAndListeningGoesOn)
{
    configure(3000, 200);
    zarvo::PacketLogLevel debug(zarvo::Log::DEFAULT, zarvo::LogMask::debug);
    zarvo::LogCapture capture;
    start(IPXdata(none, none, 0));
    const UdpEndpoint client = loopbackEndpoint(socket_);
    Bytes tooLong = datagram(sessionPart, 1, {epPayload(client)});
    tooLong.resize(600, 0);
    tooLong[14] = uint8_t(600 >> 8), tooLong[15] = uint8_t(600 & 0xFF);
    peer_.send(tooLong, client);
    peer_.send(datagram(sessionPart + 1, 1, {epPayload(client)}), client);
    peer_.send(datagram(sessionPart, 1, {}), client);
    peer_.send(datagram(sessionPart, 3, {epPayload(client)}), client);
    peer_.send({1, 2, 3}, client);
    ASSERT_TRUE(waitUntil([&] { return capture.contains("Received packet with invalid sequence number.3"); }));
    EXPECT_TRUE(outcome_.codes().empty());

    peer_.send(datagram(sessionPart, 1, {epPayload(client)}), client);
    ASSERT_TRUE(outcome_.waitFor(1));
    EXPECT_EQ(outcome_.codes(), std::vector<int>{0});
    EXPECT_GE(capture.linesContaining("rv !valid").size(), 2u);
    EXPECT_TRUE(capture.contains("rv pck->nsiSP() != con.spnsi"));
    EXPECT_TRUE(capture.contains("rv No EP(1)"));
}

} // namespace
