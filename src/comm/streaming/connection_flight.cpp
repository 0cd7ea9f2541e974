/*
 * Counts the segments in flight against limit_ under one mutex, with queue_ and waiters_ kept in
 * step: a waiter stands in queue_ exactly when its entry says queued. take either counts a segment
 * or queues the waiter; giveBack and dropUnused free room and pass it on through handOutLocked.
 * inFlight_ plus handedOut_ stays within limit_, which keeps the unsigned subtraction in
 * freeLocked from wrapping.
 */
#include "comm/streaming/connection_flight.h"

#include <algorithm>

namespace zarvo {

// A limit of 0 counts as 1, so that take can succeed at all. A limit of 5 gives a share of 5: with
// a share of 8, freeLocked could never reach it and queued waiters would never wake.
ConnectionFlight::ConnectionFlight(uint32_t limit)
    : limit_(std::max<uint32_t>(limit, 1)), share_(std::min(limit_, SHARE))
{
}

bool ConnectionFlight::take(Waiter waiter, const Wake& wake)
{
    std::lock_guard<AdaptiveMutex> lock(mutex_);
    // Free room while nobody queues, the usual case, looks nothing up; room
    // handed to this waiter stays its own until taken or returned.
    if (queue_.empty() && freeLocked() > 0) {
        inFlight_ += 1;
        return true;
    }
    auto found = waiters_.find(waiter);
    if (found != waiters_.end() && found->second.handed > 0) {
        found->second.handed -= 1;
        handedOut_ -= 1;
        inFlight_ += 1;
        // An entry with neither room nor a place in the queue goes, so waiters_ keeps no address
        // that has nothing pending.
        if (found->second.handed == 0 && !found->second.queued)
            waiters_.erase(found);
        return true;
    }
    WaiterState& state = waiters_[waiter];
    if (!state.queued) {
        state.queued = true;
        queue_.push_back({waiter, wake});
    }
    return false;
}

void ConnectionFlight::giveBack(uint32_t count)
{
    std::vector<Wake> wakes;
    {
        std::lock_guard<AdaptiveMutex> lock(mutex_);
        inFlight_ -= std::min(count, inFlight_);
        handOutLocked(wakes);
    }
    run(wakes);
}

void ConnectionFlight::returnUnused(Waiter waiter)
{
    dropUnused(waiter, false);
}

void ConnectionFlight::forget(Waiter waiter)
{
    dropUnused(waiter, true);
}

uint32_t ConnectionFlight::inFlight() const
{
    std::lock_guard<AdaptiveMutex> lock(mutex_);
    return inFlight_;
}

// With a limit of 20 the share is 8: 5 free segments wake nobody, 9 wake one waiter and leave 1
// free.
void ConnectionFlight::handOutLocked(std::vector<Wake>& wakes)
{
    // Acknowledgements bring room back a segment or two at a time: handed
    // out as it came, every wake would let a stream send one segment.
    while (!queue_.empty() && freeLocked() >= share_) {
        Queued next = std::move(queue_.front());
        queue_.pop_front();
        WaiterState& state = waiters_[next.waiter];
        state.queued = false;
        state.handed += share_;
        handedOut_ += share_;
        wakes.push_back(std::move(next.wake));
    }
}

void ConnectionFlight::dropUnused(Waiter waiter, bool leaveQueue)
{
    std::vector<Wake> wakes;
    {
        std::lock_guard<AdaptiveMutex> lock(mutex_);
        auto found = waiters_.find(waiter);
        if (found == waiters_.end())
            return;
        handedOut_ -= found->second.handed;
        found->second.handed = 0;
        if (leaveQueue && found->second.queued) {
            queue_.erase(std::find_if(queue_.begin(), queue_.end(),
                                      [waiter](const Queued& queued) { return queued.waiter == waiter; }));
            found->second.queued = false;
        }
        if (!found->second.queued)
            waiters_.erase(found);
        handOutLocked(wakes);
    }
    run(wakes);
}

void ConnectionFlight::run(const std::vector<Wake>& wakes)
{
    for (const Wake& wake : wakes)
        wake();
}

} // namespace zarvo
