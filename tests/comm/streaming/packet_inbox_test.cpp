// A stream's inbox: packets come out in the order they went in, exactly one
// worker is asked to drain at a time, and what a peer sends beyond the limit
// is dropped instead of piling up.
#include "comm/streaming/packet_inbox.h"

#include "comm/packet/packet.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

namespace zarvo {
namespace {

typedef std::vector<std::shared_ptr<Packet>> Packets;

// Packets told apart by their tag.
std::shared_ptr<Packet> numbered(uint16_t number)
{
    return std::make_shared<Packet>(2, Header::DATA, NSI(), 0, number);
}

std::vector<uint16_t> numbersOf(const Packets& packets)
{
    std::vector<uint16_t> numbers;
    for (const auto& packet : packets)
        numbers.push_back(packet->tag());
    return numbers;
}

TEST(PacketInbox, TheFirstPacketStartsADrainThatTheNextOnesJoin)
{
    PacketInbox inbox(10);
    EXPECT_TRUE(inbox.idle());
    EXPECT_EQ(PacketInbox::Added::START_DRAIN, inbox.add(numbered(1)));
    EXPECT_EQ(PacketInbox::Added::QUEUED, inbox.add(numbered(2)));
    Packets taken;
    ASSERT_TRUE(inbox.take(taken));
    EXPECT_EQ((std::vector<uint16_t>{1, 2}), numbersOf(taken));
    taken.clear();
    // Nothing waits, but the drain still handles what it took.
    EXPECT_FALSE(inbox.idle());
    // Still draining: a packet that comes meanwhile waits for this drain.
    EXPECT_EQ(PacketInbox::Added::QUEUED, inbox.add(numbered(3)));
    ASSERT_TRUE(inbox.take(taken));
    EXPECT_EQ((std::vector<uint16_t>{3}), numbersOf(taken));
    taken.clear();
    EXPECT_FALSE(inbox.take(taken));
    EXPECT_TRUE(inbox.idle());
    // The drain has ended: the next packet starts another.
    EXPECT_EQ(PacketInbox::Added::START_DRAIN, inbox.add(numbered(4)));
}

TEST(PacketInbox, BeyondTheLimitPacketsAreDroppedUntilTheDrainTakesThem)
{
    PacketInbox inbox(3);
    for (uint16_t k = 1; k <= 3; ++k)
        EXPECT_NE(PacketInbox::Added::DROPPED, inbox.add(numbered(k)));
    EXPECT_EQ(PacketInbox::Added::DROPPED, inbox.add(numbered(4)));
    Packets taken;
    ASSERT_TRUE(inbox.take(taken));
    EXPECT_EQ((std::vector<uint16_t>{1, 2, 3}), numbersOf(taken));
    EXPECT_EQ(PacketInbox::Added::QUEUED, inbox.add(numbered(5)));
}

// The receive loop adds on one thread; the drains run on a pool of
// workers, as on the io service.
TEST(PacketInbox, EveryPacketIsTakenOnceInOrderByOneDrainAtATime)
{
    const uint16_t count = 20000;
    PacketInbox inbox(count);
    std::vector<uint16_t> drained;
    std::atomic<int> drainsRunning{0};
    std::atomic<bool> overlapped{false};
    boost::asio::thread_pool workers(4);
    const auto drain = [&] {
        if (drainsRunning.fetch_add(1) != 0)
            overlapped = true;
        Packets taken;
        while (inbox.take(taken)) {
            for (uint16_t number : numbersOf(taken))
                drained.push_back(number);
            taken.clear();
        }
        drainsRunning.fetch_sub(1);
    };
    for (uint16_t k = 0; k < count; ++k)
        if (inbox.add(numbered(k)) == PacketInbox::Added::START_DRAIN)
            boost::asio::post(workers, drain);
    workers.join();
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(count, drained.size());
    for (uint16_t k = 0; k < count; ++k)
        ASSERT_EQ(k, drained[k]) << "packet " << k;
}

} // namespace
} // namespace zarvo
