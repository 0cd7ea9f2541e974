// A stream's rings outlive it for the next stream of the same settings:
// handed on empty, never to streams of other settings, and never more of
// them kept than the budget allows.
#include "comm/streaming/stream_rings.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace zarvo {
namespace {

// Settings no other test of this program uses, so that no rings they gave
// back are taken here.
zarvo_stream_tcb_config settings(uint16_t window, uint16_t packetSize)
{
    zarvo_stream_tcb_config cfg{};
    cfg.recvWinSize = cfg.xmitWinSize = window;
    cfg.recvPacketSize = cfg.xmitPacketSize = packetSize;
    return cfg;
}

// Rings whose stream sent nothing and received into `slots` slots from the first on.
StreamRings::Used receivedIn(uint32_t slots)
{
    return StreamRings::Used{0, 0, 0, slots};
}

// Only the slots a stream used are written: those are emptied, from each
// ring's first slot on and around its end.
TEST(StreamRingsTest, RingsGivenBackGoToTheNextStreamOfTheSameSettingsEmpty)
{
    struct Row
    {
        const char* what;
        StreamRings::Used used;
    };
    const Row rows[] = {
        {"from slot 0", {0, 3, 0, 4}},
        {"around the rings' ends", {5, 4, 6, 3}},
        {"more than the rings have", {2, 100, 3, 7}},
    };
    const zarvo_stream_tcb_config cfg = settings(7, 333);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::unique_ptr<StreamRings> first = StreamRings::take(cfg, 0);
        ASSERT_TRUE(first);
        uint8_t* const area = first->recvData();
        for (uint32_t k = 0; k < row.used.sendSlots; ++k) {
            zarvo_xmit_buffer& slot = first->xmit()[(row.used.firstSendSlot + k) % cfg.xmitWinSize];
            slot.xstate = B_SENT;
            slot.seq = 12 + k;
        }
        for (uint32_t k = 0; k < row.used.receiveSlots; ++k) {
            const uint32_t index = (row.used.firstReceiveSlot + k) % cfg.recvWinSize;
            first->recv()[index] = zarvo_recv_buffer{13 + k, 20, 5};
            std::memset(area + index * cfg.recvPacketSize, 0xA5, 20);
        }
        StreamRings::giveBack(std::move(first), row.used);

        std::unique_ptr<StreamRings> next = StreamRings::take(cfg, 0);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->recvData(), area) << "the rings given back were not taken again";
        for (uint16_t k = 0; k < cfg.xmitWinSize; ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(next->xmit()[k].xstate, B_IDLE);
            EXPECT_EQ(next->xmit()[k].seq, 0u);
            EXPECT_EQ(next->recv()[k].size, 0u);
            EXPECT_EQ(next->recv()[k].used, 0u);
            EXPECT_EQ(next->recv()[k].seq, 0u);
        }
        StreamRings::giveBack(std::move(next), receivedIn(1));
    }
}

bool inPlace(const uint8_t* address)
{
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    unsigned char resident = 0;
    void* const start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) / page * page);
    return mincore(start, 1, &resident) == 0 && (resident & 1) != 0;
}

// New rings have the data pages of a new stream's first received bytes in
// place, from its first slot on, around the ring's end, and no further.
TEST(StreamRingsTest, NewRingsHaveTheirFirstReceiveSlotsInPlace)
{
    const zarvo_stream_tcb_config cfg = settings(100, 1000);
    const std::unique_ptr<StreamRings> rings = StreamRings::take(cfg, 90);
    ASSERT_TRUE(rings);
    const auto slotData = [&](uint16_t slot) { return rings->recvData() + slot * cfg.recvPacketSize; };
    if (!inPlace(slotData(90)))
        GTEST_SKIP() << "the kernel does not populate pages on request (before Linux 5.14)";
    for (uint16_t slot : {90, 99, 0, 50})
        EXPECT_TRUE(inPlace(slotData(slot))) << "slot " << slot;
    // 64 KiB from slot 90 end in slot 55; slot 70 lies pages beyond.
    EXPECT_FALSE(inPlace(slotData(70)));
    for (uint16_t k = 0; k < cfg.xmitWinSize; ++k)
        ASSERT_EQ(rings->xmit()[k].xstate, B_IDLE) << "send slot " << k;
}

TEST(StreamRingsTest, RingsOfOtherSettingsAreNotTakenForThem)
{
    const zarvo_stream_tcb_config kept = settings(9, 111);
    std::unique_ptr<StreamRings> rings = StreamRings::take(kept, 0);
    ASSERT_TRUE(rings);
    uint8_t* const area = rings->recvData();
    StreamRings::giveBack(std::move(rings), receivedIn(1));
    const size_t keptBefore = StreamRings::keptBytes();

    const zarvo_stream_tcb_config others[] = {settings(9, 112), settings(10, 111)};
    for (const zarvo_stream_tcb_config& other : others) {
        std::unique_ptr<StreamRings> taken = StreamRings::take(other, 0);
        ASSERT_TRUE(taken);
        EXPECT_NE(taken->recvData(), area);
        EXPECT_EQ(StreamRings::keptBytes(), keptBefore);
    }
    std::unique_ptr<StreamRings> same = StreamRings::take(kept, 0);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->recvData(), area);
}

// A window of the largest segments is more than the whole budget: used to
// the full it is freed, used in one slot it is kept.
TEST(StreamRingsTest, WhatIsKeptStaysWithinTheBudget)
{
    const zarvo_stream_tcb_config huge = settings(1100, 65535);
    ASSERT_GT(size_t(huge.recvWinSize) * huge.recvPacketSize, StreamRings::keptBytesAtMost);
    const size_t keptBefore = StreamRings::keptBytes();

    std::unique_ptr<StreamRings> filled = StreamRings::take(huge, 0);
    ASSERT_TRUE(filled);
    StreamRings::giveBack(std::move(filled), receivedIn(huge.recvWinSize));
    EXPECT_EQ(StreamRings::keptBytes(), keptBefore) << "rings beyond the budget were kept";

    std::unique_ptr<StreamRings> barelyUsed = StreamRings::take(huge, 0);
    ASSERT_TRUE(barelyUsed);
    StreamRings::giveBack(std::move(barelyUsed), receivedIn(1));
    EXPECT_GT(StreamRings::keptBytes(), keptBefore);
    EXPECT_LE(StreamRings::keptBytes(), StreamRings::keptBytesAtMost);
    const std::unique_ptr<StreamRings> again = StreamRings::take(huge, 0);
    ASSERT_TRUE(again);
    EXPECT_EQ(StreamRings::keptBytes(), keptBefore) << "the kept rings were not taken for their settings";
}

TEST(StreamRingsTest, NoMoreRingsAreKeptThanTheirNumberAllows)
{
    const zarvo_stream_tcb_config tiny = settings(1, 1);
    std::vector<std::unique_ptr<StreamRings>> taken;
    for (size_t k = 0; k <= StreamRings::keptAtMost; ++k) {
        taken.push_back(StreamRings::take(tiny, 0));
        ASSERT_TRUE(taken.back());
    }
    const size_t keptBefore = StreamRings::keptBytes();
    StreamRings::giveBack(std::move(taken.back()), receivedIn(1));
    const size_t eachBytes = StreamRings::keptBytes() - keptBefore;
    ASSERT_GT(eachBytes, 0u);
    taken.pop_back();
    for (std::unique_ptr<StreamRings>& rings : taken)
        StreamRings::giveBack(std::move(rings), receivedIn(1));
    EXPECT_LT(StreamRings::keptBytes() - keptBefore, (StreamRings::keptAtMost + 1) * eachBytes)
        << "every one of the rings was kept";
    // Takes them again: a full pool keeps nothing that a later test, or
    // this file's tests repeated, give back.
    for (size_t k = 0; k < StreamRings::keptAtMost && StreamRings::keptBytes() > keptBefore; ++k)
        StreamRings::take(tiny, 0);
    EXPECT_EQ(StreamRings::keptBytes(), keptBefore);
}

#if defined(__SANITIZE_ADDRESS__)
// Out of line, so that no register or stack slot of the test keeps the
// segment's address: only the slot does.
__attribute__((noinline)) void putSegmentIn(zarvo_xmit_buffer& slot)
{
    slot.data = static_cast<uint8_t*>(std::malloc(1416));
    slot.xstate = B_QUEUED;
}

// A live stream's unacknowledged segments are held by its send ring alone,
// mapped memory the leak checker reads only when told to: a stream still
// alive when the process ends read as a leaked segment.
TEST(StreamRingsTest, ASegmentHeldInASendRingIsNoLeak)
{
    const zarvo_stream_tcb_config cfg = settings(6, 222);
    std::unique_ptr<StreamRings> rings = StreamRings::take(cfg, 0);
    ASSERT_TRUE(rings);
    putSegmentIn(rings->xmit()[4]);
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
    std::free(std::exchange(rings->xmit()[4].data, nullptr));
    StreamRings::giveBack(std::move(rings), StreamRings::Used{4, 1, 0, 1});
}
#endif

} // namespace
} // namespace zarvo
