// The device end of a LAN data phase as its owner's receiving thread feeds
// it: what was delivered reaches the framing's receive on that thread, in
// order, and no more than the bound waits for it to take them. That thread
// is the responder's, whose interceptor hands the datagrams over, and which
// takes every datagram that comes and stops cleanly.
#include "support/handed_datagram_transceiver.h"

#include "support/stun_responder.h"
#include "support/threads_test_util.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace {

using zarvo::HandedDatagramTransceiver;
typedef HandedDatagramTransceiver::Bytes Bytes;

// Receives as a framing does: the next receive starts at the end of each
// handler. Records the length and the thread of each datagram.
struct Receiver
{
    explicit Receiver(boost::shared_ptr<HandedDatagramTransceiver> link) : link(std::move(link)) {}

    boost::shared_ptr<HandedDatagramTransceiver> link;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(64);
    std::vector<unsigned long> lengths;
    std::vector<std::thread::id> threads;

    void receive()
    {
        link->asyncRecvPacket(buffer.data(), buffer.size(),
                              [this](const boost::system::error_code& error, unsigned long length) {
                                  if (error)
                                      return;
                                  lengths.push_back(length);
                                  threads.push_back(std::this_thread::get_id());
                                  receive();
                              });
    }
};

boost::shared_ptr<HandedDatagramTransceiver> makeLink()
{
    const HandedDatagramTransceiver::Endpoint client(boost::asio::ip::make_address("127.0.0.1"), 9);
    return HandedDatagramTransceiver::create("device", client, [](std::vector<Bytes>&, const auto&) {},
                                             zarvo::ZarvoIoService::createStarted("device-link", 1));
}

TEST(HandedDatagramTransceiver, DeliveredDatagramsReachTheWaitingReceiveOnTheDeliveringThreadInOrder)
{
    Receiver receiver(makeLink());
    receiver.receive();
    for (size_t length = 1; length <= 3; ++length)
        receiver.link->deliver(Bytes(length, uint8_t(length)));
    EXPECT_TRUE(receiver.lengths.empty()) << "a delivery alone completes nothing";

    receiver.link->takeDelivered();

    EXPECT_EQ(receiver.lengths, (std::vector<unsigned long>{1, 2, 3}));
    for (const std::thread::id& thread : receiver.threads)
        EXPECT_EQ(thread, std::this_thread::get_id());
}

TEST(HandedDatagramTransceiver, DatagramsBeyondTheBoundAreDroppedBeforeTheReceivingThreadTakesThem)
{
    const size_t bound = HandedDatagramTransceiver::maxQueuedDatagrams;
    Receiver receiver(makeLink());
    receiver.receive();
    for (size_t k = 0; k < bound + 5; ++k)
        receiver.link->deliver(Bytes(1 + k % 7, 0x5a));

    receiver.link->takeDelivered();

    EXPECT_EQ(receiver.lengths.size(), bound);
}

// Once the interceptor is replaced, the one it replaced runs no more, not
// even a call under way: its owner, a test device, may go then.
TEST(StunResponderInterceptor, ReplacingItWaitsForTheCallUnderWay)
{
    zarvo_test::StunResponder responder({zarvo_test::udpEndpoint("127.0.0.1", 0)});
    zarvo::test::Latch entered;
    zarvo::test::Latch leave;
    std::atomic<int> steps{0};
    int callEnded = 0;
    int replaced = 0;
    responder.setInterceptor([&](size_t, const zarvo_test::UdpEndpoint&, std::vector<uint8_t>&) {
        entered.open();
        leave.wait();
        callEnded = ++steps;
        return true;
    });
    responder.sendFrom(0, {1, 2, 3}, responder.endpoint(0));
    ASSERT_TRUE(entered.wait());

    zarvo::test::Latch replacingStarted;
    std::thread replacing([&] {
        replacingStarted.open();
        responder.setInterceptor({});
        replaced = ++steps;
    });
    EXPECT_TRUE(replacingStarted.wait());
    leave.open();
    replacing.join();

    EXPECT_LT(callEnded, replaced);
}

// More than the responder takes from a socket in one wake (eight batches of
// 16), all there before its thread looks: what one wake leaves is taken
// without another datagram to wake it. Few and small enough for a default
// receive buffer.
constexpr size_t burstDatagrams = 150;

TEST(StunResponderReceive, ABurstLargerThanOneWakesShareIsTakenWhole)
{
    zarvo_test::StunResponder responder({zarvo_test::udpEndpoint("127.0.0.1", 0)});
    std::atomic<size_t> taken{0};
    responder.setInterceptor([&](size_t, const zarvo_test::UdpEndpoint&, std::vector<uint8_t>&) {
        ++taken;
        return true;
    });
    zarvo::test::Latch held;
    zarvo::test::Latch leave;
    boost::asio::post(responder.service()->getIoService(), [&] {
        held.open();
        leave.wait();
    });
    ASSERT_TRUE(held.wait());

    zarvo_test::StunResponder sender({zarvo_test::udpEndpoint("127.0.0.1", 0)});
    sender.sendAllFrom(0, std::vector<std::vector<uint8_t>>(burstDatagrams, {1}), responder.endpoint(0));
    leave.open();

    EXPECT_TRUE(zarvo::test::waitUntil([&] { return taken == burstDatagrams; }))
        << taken << " of " << burstDatagrams << " taken";
}

// Each round's responder goes while datagrams still come and its script
// still answers them: none of its handlers runs once it has gone.
constexpr int goingRounds = 10;
// Bounds a round's flood should the responder never go.
constexpr int floodLimit = 200000;

TEST(StunResponderReceive, ItGoesWhileDatagramsStillCome)
{
    zarvo_test::StunResponder sender({zarvo_test::udpEndpoint("127.0.0.1", 0)});
    sender.setInterceptor([](size_t, const zarvo_test::UdpEndpoint&, std::vector<uint8_t>&) { return true; });
    for (int round = 0; round < goingRounds; ++round) {
        auto responder = std::make_unique<zarvo_test::StunResponder>(
            std::vector<zarvo_test::UdpEndpoint>{zarvo_test::udpEndpoint("127.0.0.1", 0)});
        responder->setScript([](const zarvo_test::StunResponder::Received& received) {
            return std::vector<zarvo_test::StunResponder::Reply>{{0, received.bytes}};
        });
        const zarvo_test::UdpEndpoint target = responder->endpoint(0);
        std::atomic<bool> sending{true};
        std::thread flood([&] {
            for (int k = 0; k < floodLimit && sending; ++k)
                sender.sendFrom(0, {1, 2, 3}, target);
        });
        EXPECT_TRUE(responder->waitFor(1, std::chrono::seconds(5)));
        responder.reset();
        sending = false;
        flood.join();
    }
}

} // namespace
