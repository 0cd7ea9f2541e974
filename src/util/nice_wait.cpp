/*
 * Paces a polling loop against a deadline on the steady clock, so changes to the system time do
 * not shift it. Each call of timeOut either reports the deadline as passed or takes the next pause
 * from pauseMilliseconds, advancing the poll count that sets its length. Extending moves only the
 * deadline: the count and the start time carry on, so the back-off does not begin again.
 */
#include "util/nice_wait.h"

#include <boost/thread/thread.hpp>

#include <algorithm>

namespace zarvo {

namespace {

// The back-off grows in steps of 2 ms every second poll and stops at 8 ms, so
// a poller reacts within a few milliseconds without spinning.
const uint32_t kBackOffSteps = 6;
const uint32_t kMaxPauseMs = 8;

int64_t millisecondsSinceEpoch(NiceWait::Clock::time_point t)
{
    // The steady clock's epoch is arbitrary, so these numbers serve to compare waits and are not
    // calendar times.
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

} // namespace

NiceWait::NiceWait(uint32_t milliseconds)
    : count_(0), start_(Clock::now()), deadline_(start_ + std::chrono::milliseconds(milliseconds))
{
}

void NiceWait::extend(uint32_t milliseconds)
{
    deadline_ = Clock::now() + std::chrono::milliseconds(milliseconds);
}

uint32_t NiceWait::pauseMilliseconds(uint32_t pollCount, uint32_t millisecondsLeft)
{
    // The integer division makes pairs of equal pauses: polls 2 and 3 give 2, polls 4 and 5 give
    // 4, and from poll 6 on it is 8. With 3 ms left, poll 6 pauses only 3.
    const uint32_t pause = pollCount < kBackOffSteps ? 2 * (pollCount / 2) : kMaxPauseMs;
    return std::min(pause, millisecondsLeft);
}

bool NiceWait::timeOut()
{
    const Clock::time_point now = Clock::now();
    if (now >= deadline_) {
        boost::this_thread::yield();
        return true;
    }
    // Rounded down, so less than a millisecond left counts as 0 and the poll only yields. The cap
    // at UINT32_MAX keeps a long remainder from being cut to a small number by the cast.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now).count();
    const uint32_t pause =
        pauseMilliseconds(count_++, static_cast<uint32_t>(std::min<int64_t>(left, UINT32_MAX)));
    if (pause == 0)
        boost::this_thread::yield();
    else
        boost::this_thread::sleep(boost::posix_time::milliseconds(pause));
    return false;
}

uint32_t NiceWait::timePassed() const
{
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
}

std::ostream& operator<<(std::ostream& out, const NiceWait& wait)
{
    return out << "(" << wait.count_ << "," << millisecondsSinceEpoch(wait.start_) << "-"
               << millisecondsSinceEpoch(wait.deadline_) << ")";
}

} // namespace zarvo
