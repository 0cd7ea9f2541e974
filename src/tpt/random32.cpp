/*
 * Advances three generators on each call and returns the sum of their new states, seeding them
 * first if needed. The unsigned arithmetic is meant to wrap at 32 bits.
 */
#include "tpt/random32.h"

#include <ctime>
#include <unistd.h>

namespace TPT {

void Random32::srandom32()
{
    uint32_t s = uint32_t(std::time(nullptr));
    s = s ^ (2u * uint32_t(::getpid())) ^ (s << 16);
    x_ = s | 1;
    // The set bit keeps y_ from being 0, a state the xorshift steps could never leave.
    y_ = s | 2;
    z_ = s | 4;
    w_ = s | 8;
    carry_ = 0;
}

void Random32::setstate(uint32_t x, uint32_t y, uint32_t z, uint32_t w, uint32_t carry)
{
    x_ = x;
    y_ = y;
    z_ = z;
    w_ = w;
    carry_ = carry;
    seeded_ = true;
}

uint32_t Random32::random32()
{
    if (!seeded_) {
        srandom32();
        seeded_ = true;
    }
    x_ = 69069u * x_ + 1;
    y_ ^= y_ << 13;
    y_ ^= y_ >> 17;
    y_ ^= y_ << 5;
    const uint32_t k = (z_ >> 2) + (w_ >> 3) + (carry_ >> 1);
    const uint32_t m = 2u * w_ + z_ + carry_;
    z_ = w_;
    w_ = m;
    carry_ = k >> 30;
    return x_ + y_ + w_;
}

} // namespace TPT
