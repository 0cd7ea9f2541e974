// A clock that moves only when a test moves it. A timer channel made with one
// measures its delays on it instead of on the steady clock, so that tests of
// timed behaviour neither wait in real time nor depend on the machine's load.
#pragma once

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

class ManualTimerClock
{
public:
    using time_point = std::chrono::steady_clock::time_point;
    // Runs once: success when the wait came due, operation_aborted when cancelled.
    using Completion = std::function<void(const boost::system::error_code&)>;

    time_point now() const;
    // Moves the time on by `step` and completes, earliest first, every wait then due.
    void advance(std::chrono::nanoseconds step);
    // From now to each pending wait, earliest first; with `armedAfter`, only
    // the waits armed after that id, so that a test can tell a timer just
    // armed from one armed before.
    std::vector<std::chrono::nanoseconds> pendingDelays(uint64_t armedAfter = 0) const;
    // The id of the latest wait armed: 0 before the first.
    uint64_t lastWait() const;

    // A wait that completes once the time reaches `due`: at once when it has.
    // The returned id cancels it.
    uint64_t wait(time_point due, Completion completion);
    // Completes a pending wait as aborted; false when it was no longer pending.
    bool cancel(uint64_t id);

private:
    // Ordered by due time, then by arrival: equal times complete in order.
    using Key = std::pair<time_point, uint64_t>;

    mutable std::mutex mutex_;
    // Starts at the steady clock's epoch: only differences mean anything.
    time_point now_{};
    uint64_t lastId_ = 0;
    std::map<Key, Completion> waits_;
};
