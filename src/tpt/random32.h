// The parser's random generator: a congruential, a xorshift and a
// multiply-with-carry generator summed, seeded from the time and the process
// id at its first use.
#pragma once

#include <cstdint>

namespace TPT {

class Random32
{
public:
    uint32_t random32();
    // Seeds without marking the generator as seeded: the next `random32`
    // seeds again.
    void srandom32();
    // Installs a known state, for tests that compare with a reference sequence.
    void setstate(uint32_t x, uint32_t y, uint32_t z, uint32_t w, uint32_t carry);

private:
    bool seeded_ = false;
    uint32_t x_ = 0;
    uint32_t y_ = 0;
    uint32_t z_ = 0;
    uint32_t w_ = 0;
    uint32_t carry_ = 0;
};

} // namespace TPT
