// The process-wide source of fresh session-id parts: a 64-bit counter seeded
// with random bytes. Safe to draw from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace zarvo {

// The counter and its lock.
class NSIGeneratorImpl
{
public:
    explicit NSIGeneratorImpl(uint64_t counter) : counter_(counter) {}

    // The counter steps to at least 1001, so fresh parts stay clear of the low
    // values; a counter at 2^64 - 1 steps to 0 and the step after that to 1001.
    uint64_t next();
    void seed(uint64_t counter);

private:
    static constexpr uint64_t lowestBase = 1000;

    std::mutex mutex_;
    uint64_t counter_;
};

class NSIgenerator
{
public:
    static NSIgenerator& instance();

    // A client part: the low 32 bits of the next counter value (may be 0).
    uint32_t nextPeer();
    // The next counter value, all 64 bits.
    uint64_t nextController();
    // Re-seeds the counter from 8 random bytes.
    void init();

private:
    NSIgenerator();

    std::unique_ptr<NSIGeneratorImpl> impl_;
};

} // namespace zarvo
