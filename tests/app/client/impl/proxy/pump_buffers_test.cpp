// A tunnel worker's buffers outlive it for the next worker, as many as the
// bound allows.
#include "app/client/impl/proxy/pump_buffers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace zarvo {
namespace {

TEST(PumpBuffersTest, TwoSeparateBuffersOfTheFullSize)
{
    std::unique_ptr<PumpBuffers> buffers = PumpBuffers::take();
    ASSERT_TRUE(buffers);
    std::memset(buffers->toClient(), 0x11, PumpBuffers::BUFFER_SIZE);
    std::memset(buffers->toDevice(), 0x22, PumpBuffers::BUFFER_SIZE);
    // Were toDevice to begin one byte too early, right on the end of toClient, the second memset
    // would have put 0x22 here. The check tells only because toDevice is filled last.
    EXPECT_EQ(buffers->toClient()[PumpBuffers::BUFFER_SIZE - 1], 0x11);
    EXPECT_EQ(buffers->toDevice()[0], 0x22);
    PumpBuffers::giveBack(std::move(buffers));
}

TEST(PumpBuffersTest, BuffersGivenBackGoToTheNextTaker)
{
    std::unique_ptr<PumpBuffers> first = PumpBuffers::take();
    ASSERT_TRUE(first);
    uint8_t* const area = first->toClient();
    // Kept buffers are shared by the whole process, so earlier tests may have left some. The
    // counts below are therefore relative to this one, read while first is out.
    const size_t keptBefore = PumpBuffers::keptCount();
    PumpBuffers::giveBack(std::move(first));
    EXPECT_EQ(PumpBuffers::keptCount(), keptBefore + 1);

    std::unique_ptr<PumpBuffers> next = PumpBuffers::take();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->toClient(), area) << "the buffers given back were not taken again";
    EXPECT_EQ(PumpBuffers::keptCount(), keptBefore);
    PumpBuffers::giveBack(std::move(next));
    // Null is accepted and keeps nothing: the one extra counted below is next's.
    PumpBuffers::giveBack(nullptr);
    EXPECT_EQ(PumpBuffers::keptCount(), keptBefore + 1);
}

TEST(PumpBuffersTest, NoMoreAreKeptThanTheBoundAllows)
{
    std::vector<std::unique_ptr<PumpBuffers>> taken;
    // Running up to and including keptAtMost takes one more than the bound, all out at once.
    // Whatever was kept before, the last one given back finds no room.
    for (size_t k = 0; k <= PumpBuffers::keptAtMost; ++k) {
        taken.push_back(PumpBuffers::take());
        ASSERT_TRUE(taken.back());
    }
    for (std::unique_ptr<PumpBuffers>& buffers : taken)
        PumpBuffers::giveBack(std::move(buffers));
    EXPECT_EQ(PumpBuffers::keptCount(), PumpBuffers::keptAtMost);
}

} // namespace
} // namespace zarvo
