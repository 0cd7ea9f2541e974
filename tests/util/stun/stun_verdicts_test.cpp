// Filtering and defect-firewall verdicts, driven by which answers of a
// scripted STUN server arrive. The defect-firewall test waits on a manual
// clock: its round trip and pause are what the test moves the clock by.
#include "util/stun/stun_defect_firewall.h"
#include "util/stun/stun_filtering_test.h"

#include "framework/manualtimerclock.h"
#include "support/callback_recorder.h"
#include "support/sockets_test_config.h"
#include "support/startup_external_peer.h"
#include "support/stun_responder.h"
#include "support/threads_test_util.h"

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include <algorithm>


namespace {

using namespace std::chrono_literals;
using namespace zarvo::stun;
using zarvo_test::StunResponder;
using Replies = std::vector<StunResponder::Reply>;

constexpr auto stunVerdictsPatience = 5s;

using zarvo_test::udpEndpoint;
using zarvo::test::waitUntil;
using Completions = zarvo_test::CallbackRecorder<const boost::system::error_code&>;

uint8_t changeFlags(const StunMessage& request)
{
    const auto attribute = request.findAttribute(attributeChangeRequest);
    return attribute && attribute->value_.size() == 4 ? attribute->value_[3] : 0xFF;
}

class ProbeTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { zarvo_test::readTestConfiguration("stunServer=127.0.0.1\n"); }

    // Socket 0: the primary endpoint; socket 1: the other address and port.
    static StunResponder makeServer()
    {
        const uint16_t other = zarvo::ExternalPeer::freeLoopbackPort(zarvo::ExternalPeer::Protocol::udp);
        return StunResponder({udpEndpoint("127.0.0.1", 0), udpEndpoint("127.0.0.2", other)});
    }

    StunResponder server_ = makeServer();
};

using StunFilteringVerdictTest = ProbeTest;

TEST_F(StunFilteringVerdictTest, VerdictFollowsTheAnswersThatArrive)
{
    struct Row { const char* name; bool answerChangeIp; bool answerChangePort; uint16_t type; StunFilteringType expected; };
    const Row rows[] = {
        {"both", true, true, StunMessage::bindingSuccessResponse, StunFilteringType::INDEPENDENT},
        {"change address only", true, false, StunMessage::bindingSuccessResponse, StunFilteringType::INDEPENDENT},
        {"change port only", false, true, StunMessage::bindingSuccessResponse, StunFilteringType::ADDRESS_DEPENDENT},
        {"error responses count", true, true, 0x0111, StunFilteringType::INDEPENDENT},
    };
    for (const Row& row : rows) {
        server_.setScript([row](const StunResponder::Received& request) {
            const uint8_t flags = changeFlags(request.message);
            if ((flags == 4 && row.answerChangeIp) || (flags == 2 && row.answerChangePort))
                return Replies{{0, StunResponder::answer(request.message, {}, row.type), 0ms}};
            return Replies{};
        });
        auto test = std::make_shared<StunFilteringTest>();
        EXPECT_EQ(test->getFilteringType(), StunFilteringType::PORT_DEPENDENT) << row.name;
        test->doTest(server_.endpoint(0));
        EXPECT_TRUE(waitUntil([&] { return test->getFilteringType() == row.expected; })) << row.name;
        test->cancel();
    }
}

TEST_F(StunFilteringVerdictTest, NoAnswerIsPortDependentAndCancelKeepsWhatArrived)
{
    auto silent = std::make_shared<StunFilteringTest>();
    silent->doTest(server_.endpoint(0));
    ASSERT_TRUE(server_.waitFor(2, stunVerdictsPatience));
    EXPECT_EQ(silent->getFilteringType(), StunFilteringType::PORT_DEPENDENT);
    silent->cancel();

    server_.setScript([](const StunResponder::Received& request) {
        if (changeFlags(request.message) != 2)
            return Replies{};
        return Replies{{0, StunResponder::answer(request.message, {}), 0ms}};
    });
    auto test = std::make_shared<StunFilteringTest>();
    test->doTest(server_.endpoint(0));
    test->doTest(server_.endpoint(1)); // ignored
    ASSERT_TRUE(waitUntil([&] { return test->getFilteringType() == StunFilteringType::ADDRESS_DEPENDENT; }));
    test->cancel();
    // Nothing signals that the cancel changes nothing more.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(test->getFilteringType(), StunFilteringType::ADDRESS_DEPENDENT);
    for (const auto& each : server_.received())
        EXPECT_EQ(each.socket, 0u);
}

class StunDefectFirewallTest : public ProbeTest
{
protected:
    // The first answer names `first` and where to send the third request
    // (`changedType`, or nothing when 0), unless the test sends it itself
    // (`answerFirst` false); the third answer names `third`.
    void script(UdpEndpoint first, UdpEndpoint third, uint16_t changedType = attributeChangedAddress,
                bool answerFirst = true)
    {
        server_.setScript([=](const StunResponder::Received& request) {
            if (request.socket == 1)
                return Replies{{1, StunResponder::answer(request.message,
                                                         {StunResponder::address(attributeMappedAddress, third)}), 0ms}};
            if (changeFlags(request.message) != 0 || !answerFirst)
                return Replies{};
            return Replies{{0, firstAnswer(request.message, first, changedType), 0ms}};
        });
    }

    std::vector<uint8_t> firstAnswer(const StunMessage& request, UdpEndpoint first, uint16_t changedType)
    {
        std::vector<StunAttribute> attributes{StunResponder::address(attributeMappedAddress, first)};
        if (changedType != 0)
            attributes.push_back(StunResponder::address(changedType, server_.endpoint(1)));
        return StunResponder::answer(request, attributes);
    }

    // Answers the first request once the clock has moved on by `roundTrip`.
    void answerFirstAfter(std::chrono::milliseconds roundTrip, UdpEndpoint first)
    {
        ASSERT_TRUE(server_.waitFor(1, stunVerdictsPatience));
        clock_->advance(roundTrip);
        const StunResponder::Received request = server_.received().front();
        server_.sendFrom(0, firstAnswer(request.message, first, attributeChangedAddress), request.from);
    }

    // How many requests reached the server's socket `socket`.
    size_t requestsTo(size_t socket) const
    {
        const auto received = server_.received();
        return std::count_if(received.begin(), received.end(),
                             [socket](const StunResponder::Received& each) { return each.socket == socket; });
    }

    // True once a wait of `delay` from now is pending on the clock.
    bool awaitsPause(std::chrono::milliseconds delay)
    {
        return waitUntil([&] {
            const auto delays = clock_->pendingDelays();
            return std::find(delays.begin(), delays.end(), delay) != delays.end();
        });
    }

    std::shared_ptr<ManualTimerClock> clock_ = std::make_shared<ManualTimerClock>();
    std::shared_ptr<StunDefectFirewall> test_ = StunDefectFirewall::create(clock_);
    Completions completions_;
};

TEST_F(StunDefectFirewallTest, VerdictComparesTheFirstAndThirdMapping)
{
    const UdpEndpoint a = udpEndpoint("127.0.0.9", 4000);
    const UdpEndpoint b = udpEndpoint("127.0.0.9", 4001);
    struct Row { const char* name; UdpEndpoint third; uint16_t changedType; bool symmetric; boost::optional<bool> expected; };
    const Row rows[] = {
        {"same mapping", a, attributeChangedAddress, false, false},
        {"other mapping", b, attributeChangedAddress, false, true},
        {"symmetric", b, attributeChangedAddress, true, boost::none},
        {"other address only", b, attributeOtherAddress, false, true},
    };
    for (const Row& row : rows) {
        auto test = StunDefectFirewall::create(clock_);
        EXPECT_EQ(test->isDefectFirewall(false), boost::none) << row.name;
        script(a, row.third, row.changedType);
        Completions completions;
        test->doTest(server_.endpoint(0), completions.callback());
        const auto errors = completions.waitFor();
        ASSERT_EQ(errors.size(), 1u) << row.name;
        EXPECT_EQ(std::get<0>(errors[0]), StunUtils::cancelled()) << row.name;
        EXPECT_EQ(test->isDefectFirewall(row.symmetric), row.expected) << row.name;
        test->cancel();
        server_.setScript(nullptr);
    }
}

TEST_F(StunDefectFirewallTest, ThirdRequestWaitsTwiceTheFirstRoundTrip)
{
    const UdpEndpoint mapped = udpEndpoint("127.0.0.9", 4000);
    script(mapped, mapped, attributeChangedAddress, false);
    test_->doTest(server_.endpoint(0), completions_.callback());
    answerFirstAfter(40ms, mapped);
    ASSERT_TRUE(server_.waitFor(2, stunVerdictsPatience));
    EXPECT_EQ(changeFlags(server_.received()[1].message), 6);
    ASSERT_TRUE(awaitsPause(80ms));
    EXPECT_EQ(requestsTo(1), 0u) << "the third request waits for the pause";
    clock_->advance(80ms);
    ASSERT_EQ(completions_.waitFor().size(), 1u);
    EXPECT_EQ(requestsTo(1), 1u);
    EXPECT_EQ(test_->isDefectFirewall(false), boost::make_optional(false));
}

// Without a round trip there is no pause: the test ends while the clock stands.
TEST_F(StunDefectFirewallTest, NoRoundTripSendsTheThirdAtOnce)
{
    script(udpEndpoint("127.0.0.9", 4000), udpEndpoint("127.0.0.9", 4000));
    test_->doTest(server_.endpoint(0), completions_.callback());
    ASSERT_EQ(completions_.waitFor().size(), 1u);
    // The first, the second asking for the other address and port, the third there.
    EXPECT_EQ(server_.received().size(), 3u);
    EXPECT_EQ(requestsTo(1), 1u);
    EXPECT_EQ(test_->isDefectFirewall(false), boost::make_optional(false));
}

TEST_F(StunDefectFirewallTest, CancelDuringThePauseSendsNoThirdRequest)
{
    const UdpEndpoint mapped = udpEndpoint("127.0.0.9", 4000);
    script(mapped, mapped, attributeChangedAddress, false);
    test_->doTest(server_.endpoint(0), completions_.callback());
    answerFirstAfter(100ms, mapped);
    // The second request is on its way before the cancel closes the socket.
    ASSERT_TRUE(server_.waitFor(2, stunVerdictsPatience));
    ASSERT_TRUE(awaitsPause(200ms));
    test_->cancel();
    test_->cancel();
    const auto errors = completions_.waitFor();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(std::get<0>(errors[0]), StunUtils::cancelled());
    // The cancel took the pause and the second request's resends off the
    // clock: however far it moves, nothing more is sent.
    ASSERT_TRUE(waitUntil([this] { return clock_->pendingDelays().empty(); }));
    clock_->advance(1h);
    EXPECT_EQ(server_.received().size(), 2u);
    EXPECT_EQ(requestsTo(1), 0u);
    EXPECT_EQ(completions_.waitFor(1, 0ms).size(), 1u);
    EXPECT_EQ(test_->isDefectFirewall(false), boost::none);
}

TEST_F(StunDefectFirewallTest, NoChangedAddressCompletesAtOnce)
{
    script(udpEndpoint("127.0.0.9", 4000), udpEndpoint("127.0.0.9", 4000), 0);
    test_->doTest(server_.endpoint(0), completions_.callback());
    // At once: the clock never moves.
    ASSERT_EQ(completions_.waitFor().size(), 1u);
    // Nothing signals that no further request comes; one would leave at once.
    EXPECT_FALSE(server_.waitFor(2, 50ms));
    EXPECT_EQ(test_->isDefectFirewall(false), boost::none);
}

} // namespace
