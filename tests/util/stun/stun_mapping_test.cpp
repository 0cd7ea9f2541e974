// The mapping test against scripted STUN servers on 127.0.0.1 and 127.0.0.2:
// the choice of the working server, the follow-up tests, completion and cancel.
// Its resends wait on a manual clock: they come only when a test moves it.
#include "util/stun/stun_mapping.h"

#include "framework/manualtimerclock.h"
#include "support/callback_recorder.h"
#include "support/log_capture.h"
#include "support/sockets_test_config.h"
#include "support/startup_external_peer.h"
#include "support/stun_responder.h"
#include "support/threads_test_util.h"
#include "util/zarvo_error.h"

#include <gtest/gtest.h>


namespace {

using namespace std::chrono_literals;
using namespace zarvo::stun;
using zarvo_test::StunResponder;
using Replies = std::vector<StunResponder::Reply>;

constexpr auto stunMappingPatience = 5s;

using zarvo_test::udpEndpoint;
using zarvo::test::waitUntil;
using FoundServer = zarvo_test::CallbackRecorder<const boost::system::error_code&, const UdpEndpoint&>;
using Done = zarvo_test::CallbackRecorder<>;

// True once the clock's pending waits are exactly `delays` from now.
bool mappingAwaitsWaits(const ManualTimerClock& clock, const std::vector<std::chrono::nanoseconds>& delays)
{
    return waitUntil([&] { return clock.pendingDelays() == delays; });
}

// A server with a primary endpoint (127.0.0.1:A, socket 0), its other port
// (127.0.0.1:B, socket 1) and its other address (127.0.0.2:B, socket 2).
class StunMappingTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { zarvo_test::readTestConfiguration("stunServer=127.0.0.1\n"); }

    static StunResponder makeServer()
    {
        const uint16_t other = zarvo::ExternalPeer::freeLoopbackPort(zarvo::ExternalPeer::Protocol::udp);
        return StunResponder({udpEndpoint("127.0.0.1", 0), udpEndpoint("127.0.0.1", other), udpEndpoint("127.0.0.2", other)});
    }

    // Answers every request with the sender as mapped address; the primary
    // socket adds `extra` (by default CHANGED-ADDRESS) to its answers.
    void answerAll(StunResponder& server, std::function<std::vector<StunAttribute>(const StunResponder::Received&)> extra)
    {
        server.setScript([&server, extra](const StunResponder::Received& request) {
            std::vector<StunAttribute> attributes{StunResponder::address(attributeMappedAddress, request.from)};
            if (request.socket == 0) {
                const auto more = extra(request);
                attributes.insert(attributes.end(), more.begin(), more.end());
            }
            return Replies{{request.socket, StunResponder::answer(request.message, attributes), 0ms}};
        });
    }
    std::vector<StunAttribute> changedAddress(StunResponder& server)
    {
        return {StunResponder::address(attributeChangedAddress, server.endpoint(2))};
    }

    // Starts the test on a literal name and the given servers. The name
    // "127.0.0.1" adds a server at the STUN port, where nothing answers.
    void start(std::initializer_list<UdpEndpoint> servers, const char* name = "127.0.0.1")
    {
        mapping_->doTest(name, found_.callback(), done_.callback());
        for (const UdpEndpoint& server : servers)
            mapping_->addServer(server);
    }

    // The callbacks are posted and refer to this fixture: let them run first.
    void TearDown() override
    {
        mapping_->cancel();
        found_.waitFor(1);
        done_.waitFor(1);
    }

    UdpEndpoint ownEndpoint() const { return udpEndpoint("127.0.0.1", mapping_->socket()->localPort()); }

    StunResponder server_ = makeServer();
    std::shared_ptr<ManualTimerClock> clock_ = std::make_shared<ManualTimerClock>();
    std::shared_ptr<StunMapping> mapping_ = StunMapping::create(clock_);
    FoundServer found_;
    Done done_;
};

TEST_F(StunMappingTest, UsableAnswerRunsTheFollowUpsAndCompletesOnce)
{
    answerAll(server_, [this](const StunResponder::Received&) { return changedAddress(server_); });
    start({server_.endpoint(0)});
    ASSERT_EQ(done_.waitFor().size(), 1u);
    const auto found = found_.waitFor();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(std::get<0>(found[0]).value(), 0);
    EXPECT_EQ(std::get<1>(found[0]), server_.endpoint(0));
    EXPECT_EQ(mapping_->serverEndpoint(), server_.endpoint(0));
    EXPECT_EQ(mapping_->mappedEndpoint(), ownEndpoint());
    EXPECT_EQ(mapping_->changedPortEndpoint(), ownEndpoint());
    EXPECT_EQ(mapping_->changedAddressEndpoint(), ownEndpoint());
    EXPECT_FALSE(mapping_->genericNatAlg());

    // The changed-port request went to the server's address at the other port.
    const auto received = server_.received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[1].socket + received[2].socket, 3u);

    // Hairpin: the request to our own mapped endpoint comes back to us.
    EXPECT_TRUE(waitUntil([this] { return mapping_->hairpin(); }));
    mapping_->cancel();
    // Nothing signals that no second completion comes after the cancel.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(done_.calls().size(), 1u);
}

TEST_F(StunMappingTest, DifferingMappedAddressesMeanAGenericNatAlg)
{
    zarvo::LogCapture log;
    server_.setScript([this](const StunResponder::Received& request) {
        if (request.socket != 0)
            return Replies{};
        return Replies{{0, StunResponder::answer(request.message,
                                                 {StunResponder::address(attributeMappedAddress, udpEndpoint("127.0.0.9", 5000)),
                                                  StunResponder::xorAddress(udpEndpoint("127.0.0.9", 5001), request.message),
                                                  changedAddress(server_)[0]}), 0ms}};
    });
    start({server_.endpoint(0)});
    ASSERT_EQ(found_.waitFor().size(), 1u);
    EXPECT_TRUE(waitUntil([this] { return mapping_->genericNatAlg(); }));
    EXPECT_EQ(mapping_->mappedEndpoint(), udpEndpoint("127.0.0.9", 5001));
    EXPECT_TRUE(log.contains("Mapped ep != xor mapped ep, probably due to generic nat alg."));
    mapping_->cancel();
}

TEST_F(StunMappingTest, AnswerWithoutChangedAddressRecordsTheMappingOnly)
{
    answerAll(server_, [](const StunResponder::Received&) { return std::vector<StunAttribute>{}; });
    start({server_.endpoint(0)});
    ASSERT_TRUE(server_.waitFor(1, stunMappingPatience));
    waitUntil([this] { return !StunUtils::isUnset(mapping_->mappedEndpoint()); });
    EXPECT_EQ(mapping_->mappedEndpoint(), ownEndpoint());
    // Nothing signals that no follow-up starts; one would leave at once,
    // while no resend can come with the clock standing.
    EXPECT_FALSE(server_.waitFor(2, 50ms));
    EXPECT_TRUE(StunUtils::isUnset(mapping_->serverEndpoint()));

    mapping_->cancel();
    const auto found = found_.waitFor();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(std::get<0>(found[0]), make_error_code(zarvo::ZarvoErrc::canceled));
    EXPECT_EQ(std::get<1>(found[0]), udpEndpoint("0.0.0.0", 0));
    EXPECT_EQ(done_.waitFor().size(), 1u);
}

TEST_F(StunMappingTest, FirstOfTwoServersWinsAndBothAreListed)
{
    StunResponder slow = makeServer();
    answerAll(server_, [this](const StunResponder::Received&) { return changedAddress(server_); });
    start({slow.endpoint(0), server_.endpoint(0), server_.endpoint(0)});
    ASSERT_EQ(done_.waitFor().size(), 1u);
    // The slow server answers once the test is over; its answer must change nothing.
    ASSERT_TRUE(slow.waitFor(1, stunMappingPatience));
    const StunResponder::Received late = slow.received().front();
    slow.sendFrom(0,
                  StunResponder::answer(late.message,
                                        {StunResponder::address(attributeMappedAddress, udpEndpoint("127.0.0.9", 1)),
                                         StunResponder::address(attributeChangedAddress, slow.endpoint(2))}),
                  late.from);
    // Nothing signals that the late answer has been handled; it is on
    // loopback within milliseconds.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(mapping_->serverEndpoint(), server_.endpoint(0));
    EXPECT_EQ(mapping_->mappedEndpoint(), ownEndpoint());
    const auto servers = mapping_->getServerList();
    EXPECT_EQ(servers.count(slow.endpoint(0)), 1u);
    EXPECT_EQ(servers.count(server_.endpoint(0)), 1u);
    EXPECT_TRUE(std::is_sorted(servers.begin(), servers.end()));
    EXPECT_EQ(slow.received().size(), 1u);
    size_t toPrimary = 0;
    for (const auto& each : server_.received())
        toPrimary += each.socket == 0;
    EXPECT_EQ(toPrimary, 1u);

    mapping_->addServer(udpEndpoint("127.0.0.3", 9));
    EXPECT_EQ(mapping_->getServerList(), servers);
}

TEST_F(StunMappingTest, FollowUpThatTimesOutLeavesTheEndToCancel)
{
    server_.setScript([this](const StunResponder::Received& request) {
        if (request.socket == 2)
            return Replies{};
        std::vector<StunAttribute> attributes{StunResponder::address(attributeMappedAddress, request.from)};
        if (request.socket == 0)
            attributes.push_back(changedAddress(server_)[0]);
        return Replies{{request.socket, StunResponder::answer(request.message, attributes), 0ms}};
    });
    // A name with no IPv4 address: no request to the STUN port shares the clock.
    start({server_.endpoint(0)}, "::1");
    // The hairpin and changed-port answers are handled only once all three
    // follow-ups have started: the changed-address request alone is then
    // left on the clock, with its resends and its end at 3.5 s.
    ASSERT_TRUE(waitUntil([this] { return mapping_->hairpin() && mapping_->changedPortEndpoint() == ownEndpoint(); }));
    for (const auto wait : {200ms, 300ms, 400ms, 500ms, 600ms, 700ms, 800ms}) {
        ASSERT_TRUE(mappingAwaitsWaits(*clock_, {wait}));
        clock_->advance(wait);
    }
    ASSERT_TRUE(server_.waitFor(3 + 6, stunMappingPatience));
    // Nothing signals that the end of the request completes nothing; it is
    // handled within milliseconds.
    EXPECT_TRUE(done_.waitFor(1, 50ms).empty());
    size_t toOtherAddress = 0;
    for (const auto& each : server_.received())
        toOtherAddress += each.socket == 2;
    EXPECT_EQ(toOtherAddress, 7u);
    EXPECT_TRUE(StunUtils::isUnset(mapping_->changedAddressEndpoint()));
    mapping_->cancel();
    EXPECT_EQ(done_.waitFor().size(), 1u);
}

TEST_F(StunMappingTest, CancelBeforeAnyAnswer)
{
    start({server_.endpoint(0)});
    ASSERT_TRUE(server_.waitFor(1, stunMappingPatience));
    mapping_->cancel();
    mapping_->cancel();
    const auto found = found_.waitFor();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(std::get<0>(found[0]), make_error_code(zarvo::ZarvoErrc::canceled));
    EXPECT_TRUE(StunUtils::isUnset(std::get<1>(found[0])));
    EXPECT_EQ(done_.waitFor().size(), 1u);
    mapping_->addServer(udpEndpoint("127.0.0.3", 9));
    EXPECT_EQ(mapping_->getServerList().count(udpEndpoint("127.0.0.3", 9)), 0u);
    // Nothing signals that the server added after the end starts nothing.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(done_.calls().size(), 1u);
    EXPECT_EQ(found_.waitFor().size(), 1u);
}

TEST_F(StunMappingTest, ResolutionLatencyCountsFromDoTest)
{
    // Time passes between the mapping's making and its test.
    clock_->advance(50ms);
    start({});
    EXPECT_EQ(mapping_->resolveLatency(), 0ms);
    mapping_->cancel();
}

} // namespace
