// A one-shot wait on the steady clock or, in tests, on a manual clock. On
// either its completion runs on the io service, never inside the call that
// arms or cancels it, so that the owner may hold its own lock around both.
// Not safe for concurrent use: the owner serialises its calls.
#pragma once

#include "framework/manualtimerclock.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

class ClockTimer
{
public:
    using Completion = ManualTimerClock::Completion;

    // Waits on the steady clock unless a manual clock is given.
    ClockTimer(boost::asio::io_context& ioService, std::shared_ptr<ManualTimerClock> manualClock);

    // The time on the clock it waits on.
    ManualTimerClock::time_point now() const;
    // The time on `manualClock`, or on the steady clock when there is none.
    static ManualTimerClock::time_point timeOn(const ManualTimerClock* manualClock);
    // Completes with success once `delay` has passed, or with
    // operation_aborted when cancelled first. One wait at a time.
    void asyncWaitFor(std::chrono::nanoseconds delay, Completion completion);
    // As asyncWaitFor, until the clock reaches `due`.
    void asyncWaitUntil(ManualTimerClock::time_point due, Completion completion);
    void cancel();

private:
    boost::asio::io_context& ioService_;
    boost::asio::steady_timer timer_;
    const std::shared_ptr<ManualTimerClock> manualClock_;
    // On a manual clock: the pending wait's id.
    uint64_t manualWait_ = 0;
};
