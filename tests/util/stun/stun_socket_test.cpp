// STUN transactions on loopback against a scripted responder: matching by
// transaction id, resend schedules, exactly-once handlers, cancel and
// handing the socket over.
#include "util/stun/retransmitable_stun_request.h"

#include "support/callback_recorder.h"
#include "support/sockets_test_config.h"
#include "support/stun_responder.h"
#include "support/threads_test_util.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <future>

namespace {

using namespace std::chrono_literals;
using namespace zarvo::stun;
using zarvo_test::StunResponder;
using boost::asio::ip::make_address;

constexpr auto stunSocketPatience = 5s;

using Outcomes = zarvo_test::CallbackRecorder<const boost::system::error_code&, boost::optional<StunAnswer>>;

StunResponder::Reply reply(size_t socket, const StunMessage& request)
{
    return {socket, StunResponder::answer(request, {}), 0ms};
}

std::vector<StunResponder::Reply> answerEveryRequest(const StunResponder::Received& request)
{
    return {reply(0, request.message)};
}

// On the steady clock unless a manual clock is given.
std::shared_ptr<RetransmitableStunRequest> start(const std::shared_ptr<StunSocket>& socket,
                                                 const UdpEndpoint& to, Outcomes& outcomes,
                                                 std::shared_ptr<RetransmissionPolicy> policy =
                                                     std::make_shared<FastRetransmissionPolicy>(),
                                                 std::shared_ptr<ManualTimerClock> clock = nullptr)
{
    return RetransmitableStunRequest::create(socket, to, StunMessageBindingRequest::create(false, false),
                                             outcomes.callback(), policy, std::move(clock));
}

// True once the clock's pending waits are exactly `delays` from now.
bool awaitPendingWaits(const ManualTimerClock& clock, const std::vector<std::chrono::nanoseconds>& delays)
{
    return zarvo::test::waitUntil([&] { return clock.pendingDelays() == delays; });
}

class StunSocketTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { zarvo_test::readTestConfiguration("stunServer=127.0.0.1\n"); }

    StunResponder responder_{{UdpEndpoint(make_address("127.0.0.1"), 0),
                              UdpEndpoint(make_address("127.0.0.1"), 0)}};
    std::shared_ptr<StunSocket> socket_ = StunSocket::create();
    Outcomes outcomes_;
    // The resend waits of the requests a test starts with it pass only when it moves.
    std::shared_ptr<ManualTimerClock> clock_ = std::make_shared<ManualTimerClock>();
};

TEST_F(StunSocketTest, AnswerFromAnotherPortCompletesAndStrangeIdsAreDropped)
{
    responder_.setScript([](const StunResponder::Received& request) {
        StunMessage stranger;
        return std::vector<StunResponder::Reply>{reply(1, stranger), reply(1, request.message)};
    });
    start(socket_, responder_.endpoint(0), outcomes_, std::make_shared<DefaultRetransmissionPolicy>());
    const auto outcomes = outcomes_.waitFor(1);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(std::get<0>(outcomes[0]));
    ASSERT_TRUE(std::get<1>(outcomes[0]));
    EXPECT_EQ(std::get<1>(outcomes[0])->first, responder_.endpoint(1));
    EXPECT_EQ(std::get<1>(outcomes[0])->second.transactionId_, responder_.received()[0].message.transactionId_);
}

TEST_F(StunSocketTest, TwoRequestsCompleteInTheOppositeOrder)
{
    // The script runs on the responder's thread and may outlive this body.
    auto held = std::make_shared<std::vector<StunMessage>>();
    responder_.setScript([held](const StunResponder::Received& request) {
        held->push_back(request.message);
        if (held->size() != 2)
            return std::vector<StunResponder::Reply>{};
        return std::vector<StunResponder::Reply>{reply(0, (*held)[1]), reply(0, (*held)[0])};
    });
    Outcomes first;
    Outcomes second;
    start(socket_, responder_.endpoint(0), first, std::make_shared<DefaultRetransmissionPolicy>());
    ASSERT_TRUE(responder_.waitFor(1, stunSocketPatience));
    start(socket_, responder_.endpoint(0), second, std::make_shared<DefaultRetransmissionPolicy>());
    const auto a = first.waitFor(1);
    const auto b = second.waitFor(1);
    ASSERT_TRUE(a.size() == 1 && b.size() == 1 && std::get<1>(a[0]) && std::get<1>(b[0]));
    const auto requests = responder_.received();
    EXPECT_EQ(std::get<1>(a[0])->second.transactionId_, requests[0].message.transactionId_);
    EXPECT_EQ(std::get<1>(b[0])->second.transactionId_, requests[1].message.transactionId_);
}

// Without an answer, on the manual clock: the same datagram at each step of
// the schedule and not a millisecond before it, then timed_out.
void expectSchedule(ManualTimerClock& clock, StunResponder& responder, Outcomes& outcomes,
                    const std::vector<int>& sendsAt, int givesUpAt)
{
    for (size_t i = 0; i < sendsAt.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(responder.waitFor(i + 1, stunSocketPatience));
        const int next = i + 1 < sendsAt.size() ? sendsAt[i + 1] : givesUpAt;
        const std::chrono::milliseconds wait(next - sendsAt[i]);
        ASSERT_TRUE(awaitPendingWaits(clock, {wait}));
        clock.advance(wait - 1ms);
        EXPECT_EQ(responder.received().size(), i + 1);
        EXPECT_TRUE(outcomes.calls().empty());
        clock.advance(1ms);
    }
    const auto ended = outcomes.waitFor(1);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(std::get<0>(ended[0]), boost::system::errc::make_error_code(boost::system::errc::timed_out));
    const auto received = responder.received();
    ASSERT_EQ(received.size(), sendsAt.size());
    for (size_t i = 0; i < sendsAt.size(); ++i)
        EXPECT_EQ(received[i].bytes, received[0].bytes) << "send " << i;
}

TEST_F(StunSocketTest, DefaultPolicySendsSevenTimesThenTimesOut)
{
    start(socket_, responder_.endpoint(0), outcomes_, std::make_shared<DefaultRetransmissionPolicy>(), clock_);
    expectSchedule(*clock_, responder_, outcomes_, {0, 200, 500, 900, 1400, 2000, 2700}, 3500);
}

TEST_F(StunSocketTest, FastPolicySendsThreeTimesThenTimesOut)
{
    start(socket_, responder_.endpoint(0), outcomes_, std::make_shared<FastRetransmissionPolicy>(), clock_);
    expectSchedule(*clock_, responder_, outcomes_, {0, 10, 20}, 30);
}

// The steady clock, which the requests run on outside tests, keeps the schedule too.
TEST_F(StunSocketTest, FastPolicyOnTheSteadyClockTimesOutAfterThreeSends)
{
    start(socket_, responder_.endpoint(0), outcomes_);
    const auto ended = outcomes_.waitFor(1);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(std::get<0>(ended[0]), boost::system::errc::make_error_code(boost::system::errc::timed_out));
    // The third copy left before the end, but may reach the responder after it.
    EXPECT_TRUE(responder_.waitFor(3, stunSocketPatience));
    EXPECT_EQ(responder_.received().size(), 3u);
}

TEST_F(StunSocketTest, AnswerBetweenResendsEndsAtOnceAndDuplicatesAreDropped)
{
    // Every copy but the first is answered twice.
    auto copies = std::make_shared<int>(0);
    responder_.setScript([copies](const StunResponder::Received& request) {
        if (++*copies == 1)
            return std::vector<StunResponder::Reply>{};
        return std::vector<StunResponder::Reply>{reply(0, request.message), reply(0, request.message)};
    });
    start(socket_, responder_.endpoint(0), outcomes_, std::make_shared<DefaultRetransmissionPolicy>(), clock_);
    ASSERT_TRUE(responder_.waitFor(1, stunSocketPatience));
    ASSERT_TRUE(awaitPendingWaits(*clock_, {200ms}));
    clock_->advance(200ms);
    // At once: the end comes while the clock stands, and the resend due
    // 300 ms later is no longer waited for.
    const auto ended = outcomes_.waitFor(1);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_TRUE(std::get<1>(ended[0]));
    EXPECT_TRUE(awaitPendingWaits(*clock_, {}));
    // A request sent after the duplicate answer, from the same socket, is
    // answered after it: once it ends, the duplicate has been dropped. On
    // the standing clock it is sent once, however late its answer comes.
    Outcomes later;
    start(socket_, responder_.endpoint(0), later, std::make_shared<DefaultRetransmissionPolicy>(), clock_);
    EXPECT_EQ(later.waitFor(1).size(), 1u);
    EXPECT_EQ(outcomes_.calls().size(), 1u);
    EXPECT_EQ(responder_.received().size(), 3u);
}

TEST_F(StunSocketTest, CancelEndsEveryPendingRequestOnce)
{
    Outcomes outcomes[3];
    for (Outcomes& each : outcomes)
        start(socket_, responder_.endpoint(0), each, std::make_shared<DefaultRetransmissionPolicy>(), clock_);
    ASSERT_TRUE(responder_.waitFor(3, stunSocketPatience));
    socket_->cancel();
    socket_->cancel();
    for (Outcomes& each : outcomes) {
        const auto ended = each.waitFor(1);
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(std::get<0>(ended[0]), StunUtils::cancelled());
        EXPECT_FALSE(std::get<1>(ended[0]));
    }
    // No resend wait is left to end a request a second time, however far
    // the clock moves past the schedule.
    EXPECT_TRUE(awaitPendingWaits(*clock_, {}));
    clock_->advance(1h);
    for (Outcomes& each : outcomes)
        EXPECT_EQ(each.calls().size(), 1u);
    EXPECT_EQ(responder_.received().size(), 3u);
}

TEST_F(StunSocketTest, TakenSocketIsOpenAndLaterRequestsSendNothing)
{
    const uint16_t port = socket_->localPort();
    ASSERT_NE(port, 0);
    std::unique_ptr<zarvo::udp::socket> taken = socket_->takeSocket();
    ASSERT_TRUE(taken);
    boost::system::error_code error;
    EXPECT_EQ(taken->local_endpoint(error).port(), port);
    EXPECT_EQ(socket_->localPort(), 0);
    start(socket_, responder_.endpoint(0), outcomes_);
    const auto ended = outcomes_.waitFor(1);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(std::get<0>(ended[0]), StunUtils::cancelled());

    // The new owner receives what comes in: no STUN receive takes it away.
    std::array<uint8_t, 64> buffer{};
    UdpEndpoint from;
    std::promise<size_t> received;
    taken->async_receive_from(boost::asio::buffer(buffer), from,
                              [&received](const boost::system::error_code&, size_t size) { received.set_value(size); });
    boost::asio::io_context io;
    boost::asio::ip::udp::socket sender(io, UdpEndpoint(make_address("127.0.0.1"), 0));
    sender.send_to(boost::asio::buffer(std::string("hello")), UdpEndpoint(make_address("127.0.0.1"), port));
    auto size = received.get_future();
    ASSERT_EQ(size.wait_for(stunSocketPatience), std::future_status::ready);
    EXPECT_EQ(size.get(), 5u);
    EXPECT_TRUE(responder_.received().empty());
}

TEST_F(StunSocketTest, Ipv6TargetFailsAtItsFirstSend)
{
    start(socket_, UdpEndpoint(make_address("::1"), 3478), outcomes_,
          std::make_shared<DefaultRetransmissionPolicy>());
    const auto ended = outcomes_.waitFor(1, 1s);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_TRUE(std::get<0>(ended[0]));
    EXPECT_NE(std::get<0>(ended[0]), StunUtils::cancelled());
    EXPECT_NE(std::get<0>(ended[0]), boost::system::errc::make_error_code(boost::system::errc::timed_out));
}

TEST_F(StunSocketTest, CancelledRequestEndsOnceAndIgnoresItsAnswer)
{
    auto request =
        start(socket_, responder_.endpoint(0), outcomes_, std::make_shared<DefaultRetransmissionPolicy>(), clock_);
    ASSERT_TRUE(responder_.waitFor(1, stunSocketPatience));
    const auto cancelledId = responder_.received()[0].message.transactionId_;
    const auto transmissionsOfCancelled = [&] {
        const auto received = responder_.received();
        return std::count_if(received.begin(), received.end(),
                             [&](const auto& each) { return each.message.transactionId_ == cancelledId; });
    };
    request->cancel();
    request->cancel();
    const auto ended = outcomes_.waitFor(1);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(std::get<0>(ended[0]), StunUtils::cancelled());

    // The clock stood still: nothing was resent before the cancel, and no
    // resend wait is left.
    EXPECT_TRUE(awaitPendingWaits(*clock_, {}));
    clock_->advance(1h);
    // A late answer changes nothing; other requests still work.
    responder_.setScript(answerEveryRequest);
    Outcomes other;
    // On the clock too: a 10 ms resend would outrun the answer on a busy machine.
    start(socket_, responder_.endpoint(0), other, std::make_shared<FastRetransmissionPolicy>(), clock_);
    EXPECT_EQ(other.waitFor(1).size(), 1u);
    EXPECT_EQ(outcomes_.calls().size(), 1u);
    EXPECT_EQ(transmissionsOfCancelled(), 1);
    EXPECT_EQ(responder_.received().size(), 2u);
}

// cancel races an answer: each handler runs exactly once, with the answer or cancelled.
TEST_F(StunSocketTest, CancelRacingAnAnswerEndsEachRequestOnce)
{
    responder_.setScript(answerEveryRequest);
    for (int round = 0; round < 200; ++round) {
        auto socket = StunSocket::create();
        Outcomes outcomes;
        // On a clock that stands still: a 30 ms time-out on a busy machine is
        // a third ending this test is not about.
        start(socket, responder_.endpoint(0), outcomes, std::make_shared<FastRetransmissionPolicy>(),
              std::make_shared<ManualTimerClock>());
        // The cancel's moment is what the round varies.
        std::this_thread::sleep_for(std::chrono::microseconds(round % 20 * 10));
        std::thread canceller([&socket] { socket->cancel(); });
        canceller.join();
        ASSERT_EQ(outcomes.waitFor(1).size(), 1u) << round;
        // Nothing signals that no second outcome comes; one would follow
        // the first at once.
        std::this_thread::sleep_for(1ms);
        const auto ended = outcomes.waitFor(2, 0ms);
        ASSERT_EQ(ended.size(), 1u) << round;
        EXPECT_TRUE(std::get<1>(ended[0]) ? !std::get<0>(ended[0]) : std::get<0>(ended[0]) == StunUtils::cancelled()) << round;
    }
}

} // namespace
