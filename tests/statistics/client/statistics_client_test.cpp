// The statistics report of a connect: the datagram's bytes for fixed inputs,
// the device address rules, and the automaton that resolves the device id and
// sends the datagram to the statistics service on port 5566.
#include "comm/framing/rendezvous_stats.h"
#include "comm/packet/payload_system_info.h"
#include "comm/packet/payloadstats.h"
#include "comm/packet/payloadversion.h"
#include "statistics/client/statistics_automata_client.h"
#include "statistics/client/statistics_message_client.h"
#include "support/framework_test_util.h"
#include "support/log_capture.h"
#include "support/packet_fixtures.h"
#include "support/test_file_selection.h"
#include "support/threads_test_util.h"
#include "util/program_version.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <thread>

namespace zarvo {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

ZARVO_TEST_FILE_ENVIRONMENT(new PacketTestEnvironment);

// Sizes the buffer from length() but returns only the bytes really written, so a payload that
// writes fewer than it announces shows up as a shorter result.
Bytes encoded(const Payload& payload)
{
    OBufferOwner out(payload.length());
    EXPECT_TRUE(payload.encode(out));
    return Bytes(out.start(), out.start() + out.used());
}

// Gives an empty result when the message has no buffer, which the callers catch by requiring at
// least the 16 header bytes.
Bytes datagramOf(const StatisticsMessageClient& message)
{
    const auto bytes = message.toBuffer();
    return bytes ? Bytes(bytes.get(), bytes.get() + message.messageBufferSize()) : Bytes();
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The payloads after the 16-byte header, by type, as their bodies.
std::map<uint8_t, Bytes> payloadsOf(const Bytes& datagram)
{
    // A repeated type overwrites the earlier body, so a count of 1 means present, not present
    // exactly once.
    std::map<uint8_t, Bytes> found;
    size_t at = 16;
    while (at + 4 <= datagram.size()) {
        // Each payload starts with four bytes: the type, one byte skipped here, and a big-endian
        // length that includes these four. A length of 0, 18 therefore means a body of 14 bytes.
        const size_t length = (datagram[at + 2] << 8) | datagram[at + 3];
        // A length below 4 could stop the walk from advancing, and one past the end would read
        // outside the datagram. Either ends the walk with what was found so far.
        if (length < 4 || at + length > datagram.size())
            break;
        found[datagram[at]] = Bytes(datagram.begin() + at + 4, datagram.begin() + at + length);
        at += length;
    }
    return found;
}

boost::shared_ptr<RendezvousStats> rendezvousAt(const std::string& address)
{
    const auto stats = boost::make_shared<RendezvousStats>();
    stats->socketsOpened = 3;
    stats->portsOpened = 2;
    stats->deviceAddress = make_address(address);
    return stats;
}

TEST(StatisticsMessageClient, DatagramBytesForFixedInputs)
{
    // With a null automata list the message can still be built and its bytes read, without an
    // automaton to send it.
    const auto message = StatisticsMessageClient::create("device.example", nullptr);
    message->setNSI(NSI{0x01020304, 0x0A0B0C0D, 0});
    message->setCPId("user@example.com");
    message->setConnectionType(StatisticsMessageClient::P2P);
    const auto stats = rendezvousAt("192.0.2.7");
    message->setRendezvousStats(stats);
    // The datagram does not exist until sendStatisticsMessage() is called, so the setters have to
    // come before it.
    EXPECT_EQ(0u, message->messageBufferSize());
    message->sendStatisticsMessage(StatisticsMessageClient::CLIENT_CONNECTION_FAIL);
    const Bytes datagram = datagramOf(*message);
    ASSERT_GE(datagram.size(), 16u);

    PayloadSystemInfo systemInfo;
    systemInfo.addStunResult(stun::StunResult());
    // Order matters, as the whole datagram is compared. The version, rendezvous and system info
    // payloads come from their own encoders; the others are spelled out byte by byte.
    const Bytes body = concat({
        payloadBytes(0x42, 0, {5}),
        encoded(PayloadVersion(ProgramVersion(ProgramVersion::CP))),
        payloadBytes(0x31, 0, concat({{2}, text("device.example")})),
        payloadBytes(0x3F, 0, concat({{1}, text("user@example.com")})),
        encoded(PayloadRendezvousStats(stats)),
        encoded(systemInfo),
        // duration (checked below), type 2, deviceIp 192.0.2.7
        payloadBytes(0x50, 0, {2, 6, 0, 0, 0, 0, 1, 3, 2, 8, 6, 192, 0, 2, 7}),
    });
    const size_t total = 16 + body.size();
    // The two NSI numbers appear big-endian, so 0x0A0B0C0D becomes 10, 11, 12, 13. The last two
    // bytes are the total length including the header: 300 would be 1, 44.
    const Bytes header = {1, 2, 3, 4, 10, 11, 12, 13, 31, 2, 0, 0, 0, 0, uint8_t(total >> 8), uint8_t(total)};
    Bytes expected = concat({header, body});
    // Has to stop the test on a mismatch, because the offset below is computed from the expected
    // size and then used on the real datagram.
    ASSERT_EQ(expected.size(), datagram.size());
    // The duration is the time since creation: small, and masked for the comparison.
    const size_t duration = expected.size() - 15 + 2;
    const uint32_t ms = (datagram[duration] << 24) | (datagram[duration + 1] << 16) |
                        (datagram[duration + 2] << 8) | datagram[duration + 3];
    EXPECT_LT(ms, 5000u);
    // Takes over the measured duration, so that the comparison below covers every other byte
    // exactly.
    std::copy(datagram.begin() + duration, datagram.begin() + duration + 4, expected.begin() + duration);
    EXPECT_EQ(expected, datagram);
}

// Rounding down, not to nearest: 1999 microseconds give 1 and 999 give 0.
TEST(StatisticsMessageClient, DurationIsTruncatedToMilliseconds)
{
    const auto start = boost::posix_time::microsec_clock::local_time();
    EXPECT_EQ(1u, StatisticsMessageClient::elapsedMilliseconds(start, start + boost::posix_time::microseconds(1999)));
    EXPECT_EQ(0u, StatisticsMessageClient::elapsedMilliseconds(start, start + boost::posix_time::microseconds(999)));
    EXPECT_EQ(60000u, StatisticsMessageClient::elapsedMilliseconds(start, start + boost::posix_time::minutes(1)));
}

TEST(StatisticsMessageClient, OptionalPayloadsAndDeviceAddressRules)
{
    struct Row
    {
        const char* what;
        const char* address; // null: no rendezvous statistics
        std::string clientId;
        bool rendezvous;
        Bytes deviceIp; // empty: no record
    };
    const Row rows[] = {
        {"no statistics, no client id", nullptr, "", false, {}},
        {"0.0.0.0", "0.0.0.0", "me", true, {}},
        {"IPv4", "10.1.2.3", "me", true, {10, 1, 2, 3}},
        {"IPv4-mapped IPv6", "::ffff:198.51.100.9", "", true, {198, 51, 100, 9}},
        {"plain IPv6", "2001:db8::1", "", true, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto message = StatisticsMessageClient::create("dev", nullptr);
        message->setCPId(row.clientId);
        if (row.address)
            message->setRendezvousStats(rendezvousAt(row.address));
        message->sendStatisticsMessage(StatisticsMessageClient::CLIENT_CONNECTION_OPEN);
        const Bytes datagram = datagramOf(*message);
        ASSERT_GE(datagram.size(), 16u);
        // No NSI was set, so both of its numbers are zero in the header.
        EXPECT_EQ(Bytes({0, 0, 0, 0, 0, 0, 0, 0}), Bytes(datagram.begin(), datagram.begin() + 8));
        const auto payloads = payloadsOf(datagram);
        // at() throws when the payload is missing, which fails the test instead of comparing with
        // an empty body.
        EXPECT_EQ(Bytes{4}, payloads.at(0x42));
        EXPECT_EQ(concat({{2}, text("dev")}), payloads.at(0x31));
        EXPECT_EQ(!row.clientId.empty(), payloads.count(0x3F) == 1);
        EXPECT_EQ(row.rendezvous, payloads.count(0x44) == 1);
        EXPECT_EQ(1u, payloads.count(0x4A));
        const Bytes& connection = payloads.at(0x50);
        ASSERT_GE(connection.size(), 9u);
        // duration, then type 0 (connecting), then the device address when there is one.
        Bytes tail(connection.begin() + 6, connection.end());
        Bytes expected = {1, 3, 0};
        if (!row.deviceIp.empty())
            expected = concat({expected, {8, 6}, row.deviceIp});
        EXPECT_EQ(Bytes({2, 6}), Bytes(connection.begin(), connection.begin() + 2));
        EXPECT_EQ(expected, tail);
    }
}

// A plain UDP receiver on the statistics port of 127.0.0.1.
class StatisticsReceiver
{
public:
    // Uses error codes instead of exceptions, so an occupied port is reported through bound() and
    // the fixture can skip the test.
    StatisticsReceiver() : socket_(io_)
    {
        boost::system::error_code ec;
        socket_.open(udp::v4(), ec);
        if (!ec)
            socket_.bind(udp::endpoint(make_address("127.0.0.1"), 5566), ec);
        // Must be stored before the next call, which overwrites ec.
        bound_ = !ec;
        socket_.non_blocking(true, ec);
    }
    bool bound() const { return bound_; }
    static constexpr std::chrono::milliseconds duplicateWait{50};
    // The datagrams that arrive within the wait. Once `enough` are in, it
    // waits only as long more as a duplicate sent right after them takes:
    // nothing signals that no more come.
    std::vector<Bytes> receive(std::chrono::milliseconds wait, size_t enough = SIZE_MAX)
    {
        std::vector<Bytes> got;
        // With the default for `enough` this deadline is not shortened, so a check that nothing
        // arrives takes the full wait.
        auto end = Clock::now() + wait;
        // Larger than any UDP datagram can be, so none is cut off.
        Bytes buffer(65536);
        while (Clock::now() < end) {
            boost::system::error_code ec;
            const size_t n = socket_.receive(boost::asio::buffer(buffer), 0, ec);
            if (ec) {
                // The socket does not block: look again shortly.
                std::this_thread::sleep_for(5ms);
                continue;
            }
            got.emplace_back(buffer.begin(), buffer.begin() + n);
            // Only ever moves the deadline forward: with a wait of 1000 ms and the expected
            // datagram in after 20 ms, it returns at about 70 ms. A late datagram does not extend
            // the wait.
            if (got.size() == enough)
                end = std::min(end, Clock::now() + duplicateWait);
        }
        return got;
    }

private:
    // Declared before the socket, which is constructed from it and must be destroyed first.
    boost::asio::io_context io_;
    udp::socket socket_;
    bool bound_ = false;
};

// Runs a real application with the statistics automaton beside a local receiver, so a report
// travels through the automata list, the resolver and a UDP socket.
class StatisticsAutomataClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        framework_test::configure({"maxAutomataIdleTime=500"});
        // A skip in SetUp leaves out the test body, but gtest still calls TearDown.
        if (!receiver_.bound())
            GTEST_SKIP() << "127.0.0.1:5566 is taken";
        ASSERT_TRUE(application_.initialise(reason_));
        automaton_ = StatisticsAutomataClient::create(&application_);
        application_.addAutomata(automaton_);
        application_.run();
    }
    void TearDown() override
    {
        application_.stop(true);
        // Puts the idle time back to 30000, so the short limit set in SetUp does not carry over to
        // later tests.
        framework_test::configure({"maxAutomataIdleTime=30000"});
    }

    boost::shared_ptr<StatisticsMessageClient> report(const std::string& host)
    {
        // Created with the application's list, unlike the messages above, so
        // sendStatisticsMessage() reaches the running automaton.
        const auto message = StatisticsMessageClient::create(host, application_.getAutomataList());
        message->setCPId("someone");
        message->sendStatisticsMessage(StatisticsMessageClient::CLIENT_CONNECTION_FAIL);
        return message;
    }

    LogCapture log_;
    StatisticsReceiver receiver_;
    framework_test::TestApplication application_{"statistics-test"};
    int reason_ = 0;
    boost::shared_ptr<StatisticsAutomataClient> automaton_;
};

TEST_F(StatisticsAutomataClientTest, SendsOneDatagramToTheResolvedService)
{
    EXPECT_EQ(AutomataId('d', 1, 0), automaton_->getAutomataId());
    const auto message = report("127.0.0.1");
    const std::vector<Bytes> got = receiver_.receive(1000ms, 1);
    ASSERT_EQ(1u, got.size());
    // Compares every byte, duration included, so the duration must be fixed when the datagram is
    // built and not when it is sent or read.
    EXPECT_EQ(datagramOf(*message), got[0]);
}

TEST_F(StatisticsAutomataClientTest, FailedResolveSendsNothing)
{
    // The .invalid domain is reserved and never resolves.
    report("no-such-host.invalid");
    // Waiting for the log line first ensures the resolve has finished before the silence on the
    // port is measured.
    EXPECT_TRUE(test::waitUntil([this] { return log_.contains("Could not resolve host "); }));
    EXPECT_EQ(1u, log_.linesContaining("Could not resolve host ").size());
    EXPECT_TRUE(receiver_.receive(200ms).empty());
}

TEST_F(StatisticsAutomataClientTest, AFailedSendMovesOnToTheNextEndpoint)
{
    // The null list keeps this message away from the automaton's normal path; only the explicit
    // calls below send it.
    const auto message = StatisticsMessageClient::create("unused", nullptr);
    message->sendStatisticsMessage(StatisticsMessageClient::CLIENT_CONNECTION_OPEN);
    // Port 0 is refused by the kernel at once.
    const udp::endpoint refused(make_address("127.0.0.1"), 0);
    const udp::endpoint service(make_address("127.0.0.1"), 5566);
    // The refused endpoint forces a move to the second. The third is the same service again, so
    // going on after a success would show up as a second datagram.
    automaton_->sendMessage(message, {refused, service, service});
    const std::vector<Bytes> got = receiver_.receive(500ms, 1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(datagramOf(*message), got[0]);

    automaton_->sendMessage(message, {});
    // Checked without a wait: an empty endpoint list must be reported before sendMessage()
    // returns.
    EXPECT_TRUE(log_.contains("Failed to send statistics message"));

    automaton_->sendMessage(message, {refused, refused});
    const std::string last = "No more endpoints to try, the last error is ";
    EXPECT_TRUE(test::waitUntil([this, &last] { return log_.contains(last); }));
    const auto lines = log_.linesContaining(last);
    // Two endpoints fail, but only the end of the list is logged, so there is one line and not one
    // for each failure.
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find(" msg length: " + std::to_string(message->messageBufferSize())));
}

TEST_F(StatisticsAutomataClientTest, IdlenessNeverClosesIt)
{
    // Sweeps long after the idle limit: the automaton stays and later reports still go out.
    AutomataList& list = *application_.getAutomataList();
    for (auto later : {1s, 60s, 3600s}) {
        // The pretended times lie 1 second to 1 hour ahead, all past the 500 set as the idle limit
        // in SetUp.
        list.cleanup(ZarvoTimer(Clock::now() + later));
        EXPECT_TRUE(list.findAutomata(AutomataId('d', 1, 0)));
    }
    // The sweeps above used made-up times; the automaton's own activity
    // stamp ages only in real time: past twice a limit short enough to wait for.
    const auto limit = 1ms;
    automaton_->setMaxIdleTime(static_cast<int>(limit.count()));
    // Waits until the last activity is more than 2 ms old, twice the 1 ms limit, so the report
    // below meets an automaton that is really overdue.
    ASSERT_TRUE(test::waitUntil([this, limit] { return Clock::now() - automaton_->lastActivity() > 2 * limit; }));
    const auto message = report("127.0.0.1");
    ASSERT_EQ(1u, receiver_.receive(1000ms, 1).size());

    // An explicit request does end it: after destroyNow(), cleanupNow() agrees to removal although
    // idleness alone did not bring it about.
    automaton_->destroyNow();
    EXPECT_TRUE(automaton_->cleanupNow(ZarvoTimer()));
}

} // namespace
} // namespace zarvo
