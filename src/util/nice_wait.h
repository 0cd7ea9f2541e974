// NiceWait: a deadline for polling loops. Each poll that has not timed out
// pauses a little longer (0, 0, 2, 2, 4, 4, then 8 ms), never past the deadline.
//     do { work(); } while (!done && !wait.timeOut());
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>

namespace zarvo {

class NiceWait
{
public:
    typedef std::chrono::steady_clock Clock;

    explicit NiceWait(uint32_t milliseconds);

    // Moves the deadline to now + milliseconds.
    void extend(uint32_t milliseconds);
    // True once the deadline has passed; otherwise pauses and returns false.
    bool timeOut();
    uint32_t timePassed() const;

    // The pause of the poll numbered pollCount (from 0), capped by the
    // milliseconds left before the deadline.
    static uint32_t pauseMilliseconds(uint32_t pollCount, uint32_t millisecondsLeft);

    friend std::ostream& operator<<(std::ostream& out, const NiceWait& wait);

private:
    uint32_t count_;
    Clock::time_point start_;
    Clock::time_point deadline_;
};

} // namespace zarvo
