// NAT analysis without sockets to the outside: the classification rules, the
// report, the NAT64 rule table, and the local address finder on loopback.
#include "util/stun/stun_client.h"

#include "support/callback_recorder.h"
#include "support/sockets_test_config.h"
#include "support/stun_responder.h"
#include "util/zarvo_error.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>

#include <array>
#include <atomic>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace zarvo::stun;
using boost::asio::ip::make_address;

constexpr auto stunClientPatience = 5s;

using zarvo_test::udpEndpoint;

const UdpEndpoint unset;

// Pins the order in which classifyMapping decides. An unset mapped endpoint wins over everything,
// then local equal to mapped, then either follow-up being unset; only with both follow-ups present
// are the mapped endpoints compared. Reordering these checks changes the answer for rows that
// satisfy more than one of them.
TEST(StunClassificationTest, MappingRules)
{
    const UdpEndpoint local = udpEndpoint("10.0.0.2", 4000);
    const UdpEndpoint mapped = udpEndpoint("5.6.7.8", 4000);
    struct Row { const char* name; UdpEndpoint local, mapped, changedAddress, changedPort; StunMappingType expected; };
    const Row rows[] = {
        {"mapped unset", local, unset, mapped, mapped, StunMappingType::BLOCKED},
        {"local is mapped", mapped, mapped, unset, unset, StunMappingType::NO_NAT},
        {"changed address unset", local, mapped, unset, mapped, StunMappingType::NAT},
        {"changed port unset before equal address", local, mapped, mapped, unset, StunMappingType::NAT},
        {"same everywhere", local, mapped, mapped, mapped, StunMappingType::INDEPENDENT},
        {"other port for other address", local, mapped, udpEndpoint("5.6.7.8", 4001), mapped,
         StunMappingType::ADDRESS_DEPENDENT},
        {"other port each time", local, mapped, udpEndpoint("5.6.7.8", 4001), udpEndpoint("5.6.7.8", 4002),
         StunMappingType::PORT_DEPENDENT},
        {"other address on changed port", local, mapped, udpEndpoint("5.6.7.8", 4001), udpEndpoint("9.9.9.9", 4000),
         StunMappingType::PORT_DEPENDENT},
        {"ipv6 mapped is never unset", local, udpEndpoint("2001:db8::1", 1), unset, unset, StunMappingType::NAT},
    };
    for (const Row& row : rows)
        EXPECT_EQ(classifyMapping(row.local, row.mapped, row.changedAddress, row.changedPort), row.expected)
            << row.name;
}

TEST(StunClassificationTest, IpxFlagsGlobalIpChangesAndPortPreserving)
{
    // Among the values 1 to 6 only the two dependent mappings give 7; the others must give 0. The
    // value is streamed on failure, which shows which one broke.
    for (int type = 1; type <= 6; ++type) {
        const auto mapping = StunMappingType(type);
        const bool symmetric = mapping == StunMappingType::ADDRESS_DEPENDENT || mapping == StunMappingType::PORT_DEPENDENT;
        EXPECT_EQ(ipxFlags(mapping), symmetric ? 7 : 0) << mapping;
    }
    const UdpEndpoint mapped = udpEndpoint("5.6.7.8", 4000);
    EXPECT_FALSE(globalIpChanges(mapped, udpEndpoint("5.6.7.8", 4001)));
    EXPECT_TRUE(globalIpChanges(mapped, unset));
    EXPECT_FALSE(globalIpChanges(unset, unset));
    EXPECT_TRUE(globalIpChanges(mapped, udpEndpoint("5.6.7.9", 4000)));

    EXPECT_TRUE(portPreserving(4000, mapped));
    EXPECT_FALSE(portPreserving(4001, mapped));
    // A socket whose port reads 0 with nothing mapped is no preserved port.
    EXPECT_FALSE(portPreserving(0, unset));
}

// Compares the whole report character by character, so padding, line order and the final newline
// are all part of the contract. The generic NAT alg flag is not set here, which means its 0 in the
// report comes from the default value.
TEST(StunReportTest, GoldenReport)
{
    StunResult result;
    result.mappingType = StunMappingType::ADDRESS_DEPENDENT;
    result.filteringType = StunFilteringType::PORT_DEPENDENT;
    result.hairpin = true;
    result.portPreserving = true;
    result.globalIpChanges = false;
    result.localEndpoint = udpEndpoint("192.168.1.2", 4000);
    result.mappedEndpoint = udpEndpoint("2001:db8::5", 4000);
    result.changedAddressEndpoint = udpEndpoint("5.6.7.8", 4001);
    result.changedPortEndpoint = udpEndpoint("5.6.7.8", 4000);
    result.dnsLatency = 12;
    result.udpLatency = 34;
    result.servers = {udpEndpoint("9.9.9.9", 3478), udpEndpoint("1.2.3.4", 3478)};
    result.fastestServer = udpEndpoint("1.2.3.4", 3478);
    result.nat64 = Nat64TestResult({make_address("64:ff9b::c000:aa").to_v6(), make_address("64:ff9b::c000:ab").to_v6()});
    std::ostringstream report;
    report << result;
    EXPECT_EQ(report.str(),
              "STUN client was examined with success and is P2P enabled\n"
              "Known STUN servers: \n"
              " - 1.2.3.4:3478\n"
              " - 9.9.9.9:3478\n"
              "Fastest responding STUN server : 1.2.3.4:3478\n"
              "DNS latency         : 12ms\n"
              "UDP latency         : 34ms\n"
              "Stun mapping type   : ADDRESS_DEPENDENT\n"
              "Stun filtering type : PORT_DEPENDENT\n"
              "Hairpin             : 1\n"
              "Generic nat alg     : 0\n"
              "Port preserving nat : 1\n"
              "Global IP Changes   : 0\n"
              "Local address                  : 192.168.1.2:4000\n"
              "Mapped address                 : [2001:db8::5]:4000\n"
              "Mapped address changed address : 5.6.7.8:4001\n"
              "Mapped address changed port    : 5.6.7.8:4000\n"
              "Nat64 Present the Nat64 prefix is predictable the prefix is 64:ff9b::\n");

    // A default result stands for an examination in which nothing was learnt. Only the first line
    // and two later ones are compared, so a new report line does not break this part.
    std::ostringstream blocked;
    blocked << StunResult();
    EXPECT_EQ(blocked.str().substr(0, blocked.str().find('\n')),
              "STUN client was examined with success but is not P2P enabled (is UDP blocked?)");
    EXPECT_NE(blocked.str().find("Stun filtering type : PENDING\n"), std::string::npos);
    EXPECT_NE(blocked.str().find("Local address                  : 0.0.0.0:0\n"), std::string::npos);

    // Values outside the enumerations must print as their plain number instead of a name or
    // nothing.
    std::ostringstream outOfRange;
    outOfRange << StunMappingType(9) << ' ' << StunFilteringType(0) << ' ' << Nat64Type(4);
    EXPECT_EQ(outOfRange.str(), "9 0 4");
}

TEST(Nat64ResultTest, PredictionRules)
{
    struct Row { const char* name; std::vector<const char*> answers; bool present, predictable; const char* prefix; const char* line; };
    // The prefix is the first answer with its last four bytes zeroed. It is filled in from two
    // answers on, even when it is not predictable: 64:ff9b::1:c000:aa gives 64:ff9b::1:0:0. A
    // single answer leaves it at "::". In the last row the third answer, ::1, shares nothing with
    // the others and must not matter, and two equal answers are good enough.
    const Row rows[] = {
        {"none", {}, false, false, "::", "No Nat64 available."},
        {"two in 192.0.0/24", {"64:ff9b::c000:aa", "64:ff9b::c000:ab"}, true, true, "64:ff9b::",
         "Nat64 Present the Nat64 prefix is predictable the prefix is 64:ff9b::"},
        {"one", {"64:ff9b::c000:aa"}, true, false, "::", "Nat64 Present the Nat64 prefix is not predictable"},
        {"byte 11 differs", {"64:ff9b::1:c000:aa", "64:ff9b::2:c000:aa"}, true, false, "64:ff9b::1:0:0",
         "Nat64 Present the Nat64 prefix is not predictable"},
        {"not 192.0.0", {"64:ff9b::c001:aa", "64:ff9b::c001:ab"}, true, false, "64:ff9b::",
         "Nat64 Present the Nat64 prefix is not predictable"},
        {"any last byte", {"2001:db8:1:2:3:4:c000:1", "2001:db8:1:2:3:4:c000:1", "::1"}, true, true,
         "2001:db8:1:2:3:4::", "Nat64 Present the Nat64 prefix is predictable the prefix is 2001:db8:1:2:3:4::"},
    };
    for (const Row& row : rows) {
        std::vector<boost::asio::ip::address_v6> answers;
        for (const char* answer : row.answers)
            answers.push_back(make_address(answer).to_v6());
        const Nat64TestResult result(answers);
        EXPECT_EQ(result.present, row.present) << row.name;
        EXPECT_EQ(result.predictable, row.predictable) << row.name;
        // Compares parsed addresses, so the spelling of a prefix in the table does not matter
        // here; the printed line below does depend on it.
        EXPECT_EQ(result.prefix, make_address(row.prefix).to_v6()) << row.name;
        std::ostringstream line;
        line << result;
        EXPECT_EQ(line.str(), row.line) << row.name;
    }
}

using FinderCallbacks = zarvo_test::CallbackRecorder<const boost::system::error_code&, const boost::asio::ip::address&>;

class FindLocalIpTest : public ::testing::Test
{
protected:
    // Runs once before the first test of the suite, so the tests share this configuration.
    static void SetUpTestSuite() { zarvo_test::readTestConfiguration("stunServer=127.0.0.1\n"); }
};

TEST_F(FindLocalIpTest, LoopbackTargetIsFoundAtTheConnectWithoutSending)
{
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port; local_endpoint() then gives the real one. The
    // io_context is never run, as this socket is only used with synchronous calls.
    boost::asio::ip::udp::socket target(io, udpEndpoint("127.0.0.1", 0));
    // Without this the receive further down would block forever in the good case, where no
    // datagram arrives.
    target.non_blocking(true);
    auto finder = zarvo::FindLocalIp::create();
    FinderCallbacks callbacks;
    finder->asyncGetLocalIp(target.local_endpoint(), callbacks.callback());
    const auto calls = callbacks.waitFor();
    // An ASSERT, because the next lines index the first call.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(std::get<0>(calls[0]), boost::system::error_code());
    EXPECT_EQ(std::get<1>(calls[0]), make_address("127.0.0.1"));

    // Cancelling a finished search must not report a second time.
    finder->cancel();
    // Nothing signals that no second callback and no datagram come: either
    // would be on loopback within milliseconds.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(callbacks.calls().size(), 1u);
    std::array<uint8_t, 16> buffer{};
    boost::system::error_code nothing;
    target.receive(boost::asio::buffer(buffer), 0, nothing);
    // would_block proves that the queue is empty: a datagram, even an empty one, would have let
    // the receive succeed.
    EXPECT_EQ(nothing, boost::asio::error::would_block);

    // The blocking variant must find the same address for the same target.
    EXPECT_EQ(zarvo::FindLocalIp::getLocalIpBlocking(target.local_endpoint()), make_address("127.0.0.1"));
}

// cancel races the search: the callback comes exactly once, with success or "Canceled".
TEST_F(FindLocalIpTest, CancelRacingTheSearchCallsBackOnce)
{
    // One round seldom hits the interesting interleaving, so the race is repeated, each time with
    // a new finder and recorder.
    for (int round = 0; round < 200; ++round) {
        auto finder = zarvo::FindLocalIp::create();
        FinderCallbacks callbacks;
        finder->asyncGetLocalIp(udpEndpoint("127.0.0.1", 3478), callbacks.callback());
        // The thread holds the finder by reference, which is valid only because it is joined
        // before the round ends. Odd rounds yield first, which shifts the cancel a little later
        // against the search.
        std::thread canceller([&finder, round] {
            if (round % 2)
                std::this_thread::yield();
            finder->cancel();
        });
        canceller.join();
        ASSERT_EQ(callbacks.waitFor().size(), 1u) << round;
        // Nothing signals that no second callback comes; the cancel has
        // returned, so one would already be on its way.
        std::this_thread::sleep_for(1ms);
        const auto calls = callbacks.calls();
        ASSERT_EQ(calls.size(), 1u) << round;
        if (std::get<0>(calls[0])) {
            EXPECT_EQ(std::get<0>(calls[0]), make_error_code(zarvo::ZarvoErrc::canceled)) << round;
            EXPECT_EQ(std::get<1>(calls[0]), make_address("0.0.0.0")) << round;
        }
    }
}

} // namespace
