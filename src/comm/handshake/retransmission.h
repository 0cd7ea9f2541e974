// The resend timing of a handshake request: an interval that doubles a
// bounded number of times, a random jitter of just under 25 % and a budget of
// resends. Nothing is resent until the owner sets initialInterval_ and
// maxCount_ and calls resetRetransmit.
#pragma once

#include <cstdint>

namespace zarvo {

class Retransmission
{
public:
    explicit Retransmission(uint32_t maxDoublings);

    // currentInterval_ = initialInterval_, count_ = 0.
    void resetRetransmit();
    // currentInterval_; the count goes through the pointer when one is given.
    uint32_t interval(uint32_t* count = nullptr) const;
    // The delay of the next timer: currentInterval_ plus a random jitter.
    uint32_t jitteredInterval(uint32_t* count = nullptr) const;
    // The interval plus a random jitter.
    uint32_t jitter(uint32_t interval) const;
    // The interval plus (interval * r) / 1024, computed so that it never
    // overflows 32 bits: r is the random byte of one jitter.
    static uint32_t withJitter(uint32_t interval, uint8_t r);
    // Counts one resend and doubles the interval within its limits; false
    // when the budget is spent.
    bool sendAfterTimeout();

    // Set directly by the owner of the timing.
    uint32_t maxDoublings_;
    uint32_t initialInterval_;
    uint32_t count_;
    uint32_t currentInterval_;
    uint32_t maxCount_;
};

} // namespace zarvo
