// The device end of a LAN data phase as its owner's receiving thread feeds
// it: what was delivered reaches the framing's receive on that thread, in
// order, and no more than the bound waits for it to take them.
#include "support/handed_datagram_transceiver.h"

#include <gtest/gtest.h>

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
    return HandedDatagramTransceiver::create("device", client, [](std::vector<Bytes>&, const auto&) {});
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

} // namespace
