/*
 * Keeps pending waits in a map sorted by due time and id, and completes them when advance moves
 * the time or cancel names their id. The mutex guards time, ids and map, but completions run after
 * it is released, on the calling thread, because they may call back into the clock.
 */
#include "framework/manualtimerclock.h"

#include <boost/asio/error.hpp>


ManualTimerClock::time_point ManualTimerClock::now() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
}

void ManualTimerClock::advance(std::chrono::nanoseconds step)
{
    std::vector<Completion> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ += step;
        // The largest id makes the bound include each wait due exactly now. At time 10, keys
        // (10,3) and (10,7) are taken and (11,1) stays.
        const auto end = waits_.upper_bound(Key(now_, UINT64_MAX));
        for (auto wait = waits_.begin(); wait != end; ++wait)
            due.push_back(std::move(wait->second));
        waits_.erase(waits_.begin(), end);
    }
    // Outside the lock: a completion may arm the next wait.
    for (const Completion& completion : due)
        completion(boost::system::error_code());
}

std::vector<std::chrono::nanoseconds> ManualTimerClock::pendingDelays(uint64_t armedAfter) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::chrono::nanoseconds> delays;
    for (const auto& wait : waits_)
        if (wait.first.second > armedAfter)
            delays.push_back(wait.first.first - now_);
    return delays;
}

uint64_t ManualTimerClock::lastWait() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastId_;
}

uint64_t ManualTimerClock::wait(time_point due, Completion completion)
{
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = ++lastId_;
        // A wait already due never enters the map, so cancelling its id later returns false.
        if (due > now_) {
            waits_.emplace(Key(due, id), std::move(completion));
            return id;
        }
    }
    completion(boost::system::error_code());
    return id;
}

bool ManualTimerClock::cancel(uint64_t id)
{
    Completion cancelled;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The map is sorted by due time, so finding an id takes a scan.
        for (auto wait = waits_.begin(); wait != waits_.end(); ++wait) {
            if (wait->first.second == id) {
                cancelled = std::move(wait->second);
                waits_.erase(wait);
                break;
            }
        }
    }
    if (!cancelled)
        return false;
    cancelled(boost::asio::error::operation_aborted);
    return true;
}
