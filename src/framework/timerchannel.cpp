/*
 * Delivers messages to the automata list after a delay. Registering creates a TimerHandle, records
 * it in pending_ and starts its wait; the completion enters sendMessage, which removes the handle
 * and forwards the message unless the wait was aborted. The channel's mutex guards pending_ and
 * stopped_, and each handle's own mutex guards its timer. Where both are held, the channel's is
 * taken first.
 */
#include "framework/timerchannel.h"

#include "base/log.h"
#include "framework/automatalist.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/error.hpp>

#include <cstdint>

ZARVO_LOG_MODULE(TIMER);

TimerHandle::TimerHandle(boost::asio::io_context& ioService, std::shared_ptr<ManualTimerClock> manualClock)
    : timer_(ioService, std::move(manualClock))
{
}

// Only records the due time. It must come before async_wait, which reads it.
void TimerHandle::expiresAfter(std::chrono::nanoseconds delay)
{
    std::lock_guard<std::mutex> lock(mutex_);
    expiry_ = timer_.now() + delay;
}

boost::asio::steady_timer::time_point TimerHandle::expiry()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return expiry_;
}

void TimerHandle::async_wait(boost::shared_ptr<TimerChannel> channel, boost::shared_ptr<Message> message)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The closure owns the channel, the message and this handle, so all three stay alive until the
    // completion has run, even if the caller drops the returned handle.
    auto deliver = [channel, message, self = shared_from_this()](const boost::system::error_code& error) {
        channel->sendMessage(error, message, self);
    };
    timer_.asyncWaitUntil(expiry_, std::move(deliver));
}

void TimerHandle::cancel()
{
    std::lock_guard<std::mutex> lock(mutex_);
    timer_.cancel();
}

boost::shared_ptr<TimerChannel> TimerChannel::create(std::shared_ptr<AutomataList> automataList, int workers,
                                                     std::shared_ptr<ManualTimerClock> manualClock)
{
    return boost::shared_ptr<TimerChannel>(
        new TimerChannel(std::move(automataList), workers, std::move(manualClock)));
}

TimerChannel::TimerChannel(std::shared_ptr<AutomataList> automataList, int workers,
                           std::shared_ptr<ManualTimerClock> manualClock)
    : ioService_(std::make_shared<zarvo::ZarvoIoService>("TimerChannel io service")),
      automataList_(std::move(automataList)), manualClock_(std::move(manualClock))
{
    // A negative count must not reach the cast: -1 would turn into a huge unsigned thread count.
    ioService_->start(workers > 0 ? static_cast<unsigned>(workers) : 0);
}

// No timer is left to outlive the service released here: every pending wait
// holds the channel.
TimerChannel::~TimerChannel() { zarvo::ZarvoIoService::release(std::move(ioService_)); }

std::chrono::steady_clock::time_point TimerChannel::now() const
{
    return ClockTimer::timeOn(manualClock_.get());
}

boost::shared_ptr<TimerHandle> TimerChannel::registerTimedMessage(int delayMs, boost::shared_ptr<Message> message)
{
    return arm(delayMs, std::move(message), manualClock_);
}

boost::shared_ptr<TimerHandle> TimerChannel::registerSteadyTimedMessage(int delayMs,
                                                                        boost::shared_ptr<Message> message)
{
    return arm(delayMs, std::move(message), nullptr);
}

boost::shared_ptr<TimerHandle> TimerChannel::arm(int delayMs, boost::shared_ptr<Message> message,
                                                 const std::shared_ptr<ManualTimerClock>& manualClock)
{
    // Held until the wait is started. A timer due at once may complete on another thread, but its
    // erase in sendMessage has to wait for this lock and so cannot come before the insert.
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (stopped_)
        return boost::shared_ptr<TimerHandle>();
    boost::shared_ptr<TimerHandle> handle(new (std::nothrow) TimerHandle(ioService_->getIoService(), manualClock));
    if (!handle) {
        ZLOG_ERROR << "Could not allocate timer, this should not happen!";
        return handle;
    }
    // 64-bit product: a 32-bit one wraps above 2,147 ms.
    handle->expiresAfter(std::chrono::nanoseconds(static_cast<int64_t>(delayMs) * 1000000));
    pending_.insert(handle);
    handle->async_wait(shared_from_this(), std::move(message));
    return handle;
}

// The handle stays in pending_ until its aborted completion reaches sendMessage. A cancel that
// comes after expiry does not take the message back.
void TimerChannel::cancel(boost::shared_ptr<TimerHandle> handle)
{
    if (handle)
        handle->cancel();
}

void TimerChannel::stopAllPendingTimers()
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    // Cancelling under the lock relies on ClockTimer not running completions inside cancel. One
    // run here would lock mutex_ again in sendMessage and deadlock.
    for (const auto& handle : pending_)
        handle->cancel();
}

void TimerChannel::sendMessage(const boost::system::error_code& error, boost::shared_ptr<Message> message,
                               boost::shared_ptr<TimerHandle> handle)
{
    {
        // Aborted waits are removed too. The lock ends before delivery, so handling the message
        // may register another timer.
        boost::lock_guard<boost::mutex> lock(mutex_);
        pending_.erase(handle);
    }
    if (error == boost::asio::error::operation_aborted)
        return;
    // Any other error is only logged, and the message still goes out.
    if (error) {
        ZLOG_WARN << "Very strange - boost timer returned an error: " << error.category().name() << ":"
                  << error.value();
    }
    ZLOG_DEBUG << "Enqueue Message: Timer " << *message;
    automataList_->sendMessage(std::move(message));
}

bool TimerChannel::initialise(int& reason)
{
    reason = 0;
    return true;
}

bool TimerChannel::run() { return true; }

void TimerChannel::close() { ioService_->stop(); }

void TimerChannel::stop()
{
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        // Set before the timers are cancelled, so that no registration can slip in after the
        // cancelling pass. The lock is released first because stopAllPendingTimers takes the same
        // non-recursive mutex.
        stopped_ = true;
    }
    stopAllPendingTimers();
    ioService_->stop();
}

std::string TimerChannel::getName() const { return "TimerChannel"; }

size_t TimerChannel::pendingTimers() const
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    return pending_.size();
}
