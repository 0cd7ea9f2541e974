/*
 * Checks a generator of 64-bit values that steps a counter by one. The counter logic is tested on
 * separate objects with chosen starting values, while the shared instance is tested for its two
 * kinds of draw and for use from several threads.
 */
#include "util/nsigenerator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

using namespace zarvo;

namespace {

TEST(NSIGenerator, CounterStepsFromAtLeast1000AndWraps)
{
    // A counter below 1000 is first lifted to 1000 and then stepped, so 0, 5 and 999 all give
    // 1001. Larger ones are just stepped, and the highest wraps to 0.
    struct Row
    {
        uint64_t counter;
        uint64_t next;
    };
    const Row rows[] = {
        {0, 1001},
        {5, 1001},
        {999, 1001},
        {1000, 1001},
        {1001, 1002},
        {0x100000000ULL + 41, 0x100000000ULL + 42},
        {~0ULL, 0},
    };
    for (const Row& row : rows) {
        NSIGeneratorImpl impl(row.counter);
        EXPECT_EQ(row.next, impl.next()) << row.counter;
    }

    NSIGeneratorImpl wrapping(~0ULL);
    EXPECT_EQ(0u, wrapping.next());
    // After the wrap the counter is 0, so the lower limit applies again and the next value is
    // 1001, not 1.
    EXPECT_EQ(1001u, wrapping.next());
}

TEST(NSIGenerator, PeerPartsAreTheLowHalfOfConsecutiveValues)
{
    NSIgenerator& generator = NSIgenerator::instance();
    EXPECT_EQ(&generator, &NSIgenerator::instance());
    uint64_t controller = generator.nextController();
    uint32_t peer = generator.nextPeer();
    // Both draws step the same counter, and the peer gets only the low 32 bits. This holds only if
    // nothing else draws in between.
    EXPECT_EQ(static_cast<uint32_t>(controller + 1), peer);
    generator.init();
    EXPECT_NE(0u, generator.nextController());
}

TEST(NSIGenerator, ConcurrentDrawsAreDistinct)
{
    const int threads = 8;
    const int draws = 10000;
    std::vector<std::vector<uint64_t>> values(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // Each thread appends only to its own vector, and the outer one has its full size already,
        // so no lock is needed.
        workers.emplace_back([&values, t] {
            for (int i = 0; i < draws; ++i)
                values[t].push_back(NSIgenerator::instance().nextController());
        });
    }
    for (std::thread& worker : workers)
        worker.join();

    std::vector<uint64_t> all;
    for (const std::vector<uint64_t>& drawn : values) {
        all.insert(all.end(), drawn.begin(), drawn.end());
    }
    std::sort(all.begin(), all.end());
    // Sorting puts equal values side by side, so a look at neighbours finds any duplicate.
    EXPECT_EQ(all.end(), std::adjacent_find(all.begin(), all.end()));
    EXPECT_EQ(size_t(threads * draws), all.size());
}

} // namespace
