// Pooled packet buffers: a buffer handed back, from any thread, comes out
// again zero-filled and of exactly the size asked, never shared with a
// holder that still has it.
#include "comm/packet/packet_buffer_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace {

using zarvo::OBufferOwner;
using zarvo::PacketBufferPool;

bool allZero(const OBufferOwner& buffer)
{
    for (const uint8_t* byte = buffer.start(); byte != buffer.end(); ++byte)
        if (*byte != 0)
            return false;
    return true;
}

TEST(PacketBufferPool, AReusedBufferIsZeroFilledAndExactlyTheSizeAsked)
{
    const uint8_t* reused = nullptr;
    {
        std::shared_ptr<OBufferOwner> dirty = PacketBufferPool::take(1500);
        std::memset(dirty->start(), 0xA5, dirty->size());
        dirty->skip(700);
        reused = dirty->start();
    }
    // The last buffer handed back is the first taken again.
    const std::shared_ptr<OBufferOwner> again = PacketBufferPool::take(100);
    EXPECT_EQ(reused, again->start());
    EXPECT_EQ(100u, again->size());
    EXPECT_EQ(0u, again->used());
    EXPECT_TRUE(allZero(*again));
    EXPECT_EQ(0u, PacketBufferPool::take(0)->size());
}

TEST(PacketBufferPool, BuffersStillHeldAreNeverHandedOut)
{
    std::vector<std::shared_ptr<OBufferOwner>> held;
    std::set<const uint8_t*> starts;
    for (size_t k = 0; k < 2 * PacketBufferPool::keptBuffers; ++k) {
        held.push_back(PacketBufferPool::take(64));
        EXPECT_TRUE(starts.insert(held.back()->start()).second) << k;
    }
}

// Senders and transceivers drop their packets on io threads.
TEST(PacketBufferPool, BuffersComeBackFromOtherThreads)
{
    std::vector<std::thread> droppers;
    for (int t = 0; t < 4; ++t) {
        std::vector<std::shared_ptr<OBufferOwner>> taken;
        for (int k = 0; k < 50; ++k)
            taken.push_back(PacketBufferPool::take(1200));
        droppers.emplace_back([taken = std::move(taken)]() mutable {
            for (auto& buffer : taken) {
                std::memset(buffer->start(), 1, buffer->size());
                buffer.reset();
            }
        });
    }
    for (auto& thread : droppers)
        thread.join();
    for (int k = 0; k < 100; ++k)
        EXPECT_TRUE(allZero(*PacketBufferPool::take(1200))) << k;
}

// A bulk stream's receive loop runs ahead of the worker that handles its
// packets by up to a window, and the worker hands the buffers back at once
// as it drains them: every one of them comes out again, none is made anew.
TEST(PacketBufferPool, AWindowOfReceivedPacketsComesBackWhole)
{
    // Each received segment holds its received and its decrypted bytes.
    const size_t burst = 2 * PacketBufferPool::windowOfSegments;
    // Fresh threads take, so that no buffer of an earlier test waits on a
    // thread's own shelf and comes out first.
    std::vector<std::shared_ptr<OBufferOwner>> received;
    std::thread([&] {
        for (size_t k = 0; k < burst; ++k)
            received.push_back(PacketBufferPool::take(1472));
    }).join();
    std::set<const uint8_t*> first;
    for (const auto& buffer : received)
        first.insert(buffer->start());
    std::thread([&] { received.clear(); }).join();
    size_t reused = 0;
    std::thread([&] {
        for (size_t k = 0; k < burst; ++k)
            received.push_back(PacketBufferPool::take(1472));
    }).join();
    for (const auto& buffer : received)
        reused += first.count(buffer->start());
    EXPECT_EQ(burst, reused);
}

} // namespace
