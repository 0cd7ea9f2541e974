// Filtering and defect-firewall verdicts, driven by which answers of a
// scripted STUN server arrive.
#include "util/stun/stun_defect_firewall.h"
#include "util/stun/stun_filtering_test.h"

#include "support/callback_recorder.h"
#include "support/sockets_test_config.h"
#include "support/startup_external_peer.h"
#include "support/stun_responder.h"
#include "support/threads_test_util.h"

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>


namespace {

using namespace std::chrono_literals;
using namespace zarvo::stun;
using zarvo_test::StunResponder;
using Replies = std::vector<StunResponder::Reply>;
using Clock = std::chrono::steady_clock;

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
    // (`changedType`, or nothing when 0); the third answer names `third`.
    void script(UdpEndpoint first, UdpEndpoint third, uint16_t changedType = attributeChangedAddress,
                std::chrono::milliseconds firstDelay = 0ms)
    {
        server_.setScript([=](const StunResponder::Received& request) {
            if (request.socket == 1)
                return Replies{{1, StunResponder::answer(request.message,
                                                         {StunResponder::address(attributeMappedAddress, third)}), 0ms}};
            if (changeFlags(request.message) != 0)
                return Replies{};
            std::vector<StunAttribute> attributes{StunResponder::address(attributeMappedAddress, first)};
            if (changedType != 0)
                attributes.push_back(StunResponder::address(changedType, server_.endpoint(1)));
            return Replies{{0, StunResponder::answer(request.message, attributes), firstDelay}};
        });
    }

    std::shared_ptr<StunDefectFirewall> test_ = StunDefectFirewall::create();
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
        auto test = StunDefectFirewall::create();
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
    script(udpEndpoint("127.0.0.9", 4000), udpEndpoint("127.0.0.9", 4000), attributeChangedAddress, 40ms);
    test_->doTest(server_.endpoint(0), completions_.callback());
    ASSERT_EQ(completions_.waitFor().size(), 1u);
    const auto received = server_.received();
    ASSERT_GE(received.size(), 3u);
    const StunResponder::Received& second = received[1];
    const StunResponder::Received& third = received.back();
    EXPECT_EQ(changeFlags(second.message), 6);
    EXPECT_EQ(third.socket, 1u);
    const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(third.at - second.at);
    EXPECT_GE(pause.count(), 78);
    EXPECT_LE(pause.count(), 250);
}

TEST_F(StunDefectFirewallTest, FastRoundTripSendsTheThirdAtOnce)
{
    script(udpEndpoint("127.0.0.9", 4000), udpEndpoint("127.0.0.9", 4000));
    test_->doTest(server_.endpoint(0), completions_.callback());
    ASSERT_EQ(completions_.waitFor().size(), 1u);
    const auto received = server_.received();
    ASSERT_GE(received.size(), 3u);
    // The server answers at once, so the second request leaves one round
    // trip after the first; the pause is twice that, plus what a loaded
    // machine adds to a timer.
    const auto roundTrip = received[1].at - received[0].at;
    EXPECT_LT(received.back().at - received[1].at, 2 * roundTrip + 100ms);
    EXPECT_EQ(test_->isDefectFirewall(false), boost::make_optional(false));
}

TEST_F(StunDefectFirewallTest, CancelDuringThePauseSendsNoThirdRequest)
{
    script(udpEndpoint("127.0.0.9", 4000), udpEndpoint("127.0.0.9", 4000), attributeChangedAddress, 200ms);
    test_->doTest(server_.endpoint(0), completions_.callback());
    ASSERT_TRUE(server_.waitFor(2, stunVerdictsPatience));
    test_->cancel();
    test_->cancel();
    const auto errors = completions_.waitFor();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(std::get<0>(errors[0]), StunUtils::cancelled());
    // Nothing signals that no request follows the cancel: one would come
    // after the test's 400 ms pause; wait past it.
    std::this_thread::sleep_for(600ms);
    for (const auto& each : server_.received())
        EXPECT_EQ(each.socket, 0u);
    EXPECT_EQ(completions_.waitFor(1, 0ms).size(), 1u);
    EXPECT_EQ(test_->isDefectFirewall(false), boost::none);
}

TEST_F(StunDefectFirewallTest, NoChangedAddressCompletesAtOnce)
{
    script(udpEndpoint("127.0.0.9", 4000), udpEndpoint("127.0.0.9", 4000), 0);
    const auto started = Clock::now();
    test_->doTest(server_.endpoint(0), completions_.callback());
    ASSERT_EQ(completions_.waitFor().size(), 1u);
    EXPECT_LT(Clock::now() - started, 1s);
    // Nothing signals that no further request comes.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server_.received().size(), 1u);
    EXPECT_EQ(test_->isDefectFirewall(false), boost::none);
}

} // namespace
