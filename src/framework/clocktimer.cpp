/*
 * Runs a timed wait on the steady clock, or on a manual clock when the constructor was given one.
 * Either way the completion runs through the io service, never inside the call that starts the
 * wait.
 */
#include "framework/clocktimer.h"

#include <boost/asio/post.hpp>

#include <utility>

ClockTimer::ClockTimer(boost::asio::io_context& ioService, std::shared_ptr<ManualTimerClock> manualClock)
    : ioService_(ioService), timer_(ioService), manualClock_(std::move(manualClock))
{
}

ManualTimerClock::time_point ClockTimer::now() const
{
    return timeOn(manualClock_.get());
}

ManualTimerClock::time_point ClockTimer::timeOn(const ManualTimerClock* manualClock)
{
    return manualClock ? manualClock->now() : std::chrono::steady_clock::now();
}

void ClockTimer::asyncWaitFor(std::chrono::nanoseconds delay, Completion completion)
{
    asyncWaitUntil(now() + delay, std::move(completion));
}

void ClockTimer::asyncWaitUntil(ManualTimerClock::time_point due, Completion completion)
{
    if (!manualClock_) {
        // Setting a new expiry cancels a wait still pending on this timer, whose completion then
        // gets operation_aborted.
        timer_.expires_at(due);
        timer_.async_wait(std::move(completion));
        return;
    }
    // The clock completes on the test's thread, or here at once when the
    // time is due already: the completion still goes to the io service.
    manualWait_ = manualClock_->wait(due,
                                     [&ioService = ioService_, completion = std::move(completion)](
                                         const boost::system::error_code& error) {
                                         // Uses the io service and not this timer object, so the
                                         // io service must outlive the wait.
                                         boost::asio::post(ioService, [completion, error] { completion(error); });
                                     });
}

void ClockTimer::cancel()
{
    // Only the latest manual wait is remembered, so that is the one cancelled.
    if (manualClock_)
        manualClock_->cancel(manualWait_);
    else
        timer_.cancel();
}
