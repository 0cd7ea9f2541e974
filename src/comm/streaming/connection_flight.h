// ConnectionFlight: the data segments that the streams of one connection have
// in flight together. Each stream's congestion window knows only its own
// segments, so two hundred streams opened at once each grew theirs as if
// alone: together they sent bursts several times what the peer's socket
// buffer holds, the peer dropped the rest, and each stream that lost its
// last segments waited out a retransmission time-out. The connection as a
// whole keeps no more in flight than one stream's window, which the socket
// buffers are sized for.
//
// A stream refused room queues once and is woken, in turn, when
// acknowledgements bring room back: the room goes to the queue's first
// waiters, a whole share each, so that streams already sending cannot keep
// it all and a woken stream sends a run of segments.
// Resends take no room: the segments they carry are counted already.
// Thread-safe; wake runs outside the lock and must not block.
#pragma once

#include "util/adaptive_mutex.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace zarvo {

class ConnectionFlight
{
public:
    // Who waits for room: a stream's own address.
    using Waiter = const void*;
    using Wake = std::function<void()>;

    // Room handed to each woken waiter: an initial window's worth twice
    // over, so that a woken stream sends a run of segments rather than one
    // per wake.
    static constexpr uint32_t SHARE = 8;

    explicit ConnectionFlight(uint32_t limit);

    // Room for the first send of one data segment: free room while nobody
    // queues, else the room handed to this waiter. Without room, the waiter
    // is queued (once) and wake runs when room is handed to it.
    bool take(Waiter waiter, const Wake& wake);
    // count segments left the flight: acknowledged, or their stream gone.
    void giveBack(uint32_t count);
    // The room handed to this waiter and not taken goes on to the next
    // waiters; a queued waiter stays queued.
    void returnUnused(Waiter waiter);
    // returnUnused, and the waiter leaves the queue: its stream is released.
    void forget(Waiter waiter);

    uint32_t inFlight() const;

private:
    struct Queued
    {
        Waiter waiter;
        Wake wake;
    };
    struct WaiterState
    {
        uint32_t handed = 0;
        bool queued = false;
    };

    // Hands free room to the queue's first waiters; their wakes go to wakes.
    void handOutLocked(std::vector<Wake>& wakes);
    void dropUnused(Waiter waiter, bool leaveQueue);
    uint32_t freeLocked() const { return limit_ - inFlight_ - handedOut_; }
    static void run(const std::vector<Wake>& wakes);

    const uint32_t limit_;
    // SHARE, or the whole limit where that is less.
    const uint32_t share_;
    mutable AdaptiveMutex mutex_;
    uint32_t inFlight_ = 0;
    // Room handed to woken waiters and not taken yet.
    uint32_t handedOut_ = 0;
    std::deque<Queued> queue_;
    std::unordered_map<Waiter, WaiterState> waiters_;
};

} // namespace zarvo
