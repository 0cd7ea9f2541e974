// The framework's only source of delayed events: hands a message to the
// automata list once its delay has passed on the steady clock (or, in tests,
// on a manual clock). Each registered message is delivered at most once and
// never early.
#pragma once

#include "framework/channel.h"
#include "framework/clocktimer.h"
#include "framework/manualtimerclock.h"
#include "framework/message.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

class AutomataList;
class TimerChannel;

namespace zarvo {
class ZarvoIoService;
}

// One pending timed message. Must not outlive the channel that made it.
class TimerHandle : public boost::enable_shared_from_this<TimerHandle>
{
public:
    // Waits on the steady clock unless a manual clock is given.
    TimerHandle(boost::asio::io_context& ioService, std::shared_ptr<ManualTimerClock> manualClock);

    void expiresAfter(std::chrono::nanoseconds delay);
    boost::asio::steady_timer::time_point expiry();
    // Its completion hands the message to the channel's sendMessage, on a
    // thread of the channel's io service.
    void async_wait(boost::shared_ptr<TimerChannel> channel, boost::shared_ptr<Message> message);
    // Cancels the wait if it is still pending; an expired timer is left alone.
    void cancel();

private:
    // The timer is not safe for concurrent use; cancel comes from any thread.
    std::mutex mutex_;
    ClockTimer timer_;
    ManualTimerClock::time_point expiry_;
};

class TimerChannel : public Channel, public boost::enable_shared_from_this<TimerChannel>
{
public:
    // Starts the io service "TimerChannel io service" with `workers` threads
    // (0 counts as 1). Delays pass on the steady clock unless a manual clock
    // is given (tests).
    static boost::shared_ptr<TimerChannel> create(std::shared_ptr<AutomataList> automataList, int workers,
                                                  std::shared_ptr<ManualTimerClock> manualClock = nullptr);
    ~TimerChannel() override;

    // The time on the clock the delays pass on.
    std::chrono::steady_clock::time_point now() const;

    // Delays of 0 or below are due at once. A null handle once stopped.
    boost::shared_ptr<TimerHandle> registerTimedMessage(int delayMs, boost::shared_ptr<Message> message);
    // The same on the steady clock whatever the channel's clock: for the
    // framework's own retry of a message whose automaton is busy, for which
    // no test moves a clock.
    boost::shared_ptr<TimerHandle> registerSteadyTimedMessage(int delayMs, boost::shared_ptr<Message> message);
    void cancel(boost::shared_ptr<TimerHandle> handle);
    void stopAllPendingTimers();
    // The completion of a timer's wait.
    void sendMessage(const boost::system::error_code& error, boost::shared_ptr<Message> message,
                     boost::shared_ptr<TimerHandle> handle);

    bool initialise(int& reason) override;
    bool run() override;
    // Stops the io service only: pending timers still fire first.
    void close() override;
    // Refuses further registrations, cancels pending timers and stops the io service.
    void stop() override;
    std::string getName() const override;

    size_t pendingTimers() const;

private:
    TimerChannel(std::shared_ptr<AutomataList> automataList, int workers,
                 std::shared_ptr<ManualTimerClock> manualClock);
    boost::shared_ptr<TimerHandle> arm(int delayMs, boost::shared_ptr<Message> message,
                                       const std::shared_ptr<ManualTimerClock>& manualClock);

    mutable boost::mutex mutex_;
    std::shared_ptr<zarvo::ZarvoIoService> ioService_;
    bool stopped_ = false;
    std::shared_ptr<AutomataList> automataList_;
    std::set<boost::shared_ptr<TimerHandle>> pending_;
    const std::shared_ptr<ManualTimerClock> manualClock_;
};
