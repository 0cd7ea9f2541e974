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
    if (!manualClock_) {
        timer_.expires_after(delay);
        timer_.async_wait(std::move(completion));
        return;
    }
    // The clock completes on the test's thread, or here at once when the
    // delay is none: the completion still goes to the io service.
    manualWait_ = manualClock_->wait(manualClock_->now() + delay,
                                     [&ioService = ioService_, completion = std::move(completion)](
                                         const boost::system::error_code& error) {
                                         boost::asio::post(ioService, [completion, error] { completion(error); });
                                     });
}

void ClockTimer::cancel()
{
    if (manualClock_)
        manualClock_->cancel(manualWait_);
    else
        timer_.cancel();
}
