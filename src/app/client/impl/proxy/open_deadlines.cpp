/*
 * Numbers each opening and reads its deadline under one lock, so the first map entry is the next
 * to expire and one timer is enough. watch arms the timer when no wait is pending; timeUp takes
 * what is due and arms it again for the oldest left. With a bound of 10 s and openings at 0 s and
 * 3 s, settling the first at 1 s leaves the timer alone: it fires at 10 s, finds nothing due and
 * waits until 13 s.
 */
#include "app/client/impl/proxy/open_deadlines.h"

#include <utility>
#include <vector>

namespace zarvo {

OpenDeadlines::OpenDeadlines(boost::asio::io_context& io, std::chrono::milliseconds bound)
    : bound_(bound), timer_(io)
{
}

OpenDeadlines::Watch OpenDeadlines::watch(std::function<void()> expired)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Watch watch = nextWatch_++;
    const Clock::time_point deadline = Clock::now() + bound_;
    openings_.emplace(watch, Opening{deadline, std::move(expired)});
    if (!waiting_)
        waitFor(deadline);
    return watch;
}

void OpenDeadlines::settle(Watch watch)
{
    std::function<void()> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto opening = openings_.find(watch);
    if (opening == openings_.end())
        return;
    // The expiry may hold the last reference to its worker: it goes after the lock.
    dropped = std::move(opening->second.expired);
    openings_.erase(opening);
}

void OpenDeadlines::waitFor(Clock::time_point deadline)
{
    waiting_ = true;
    timer_.expires_at(deadline);
    std::shared_ptr<OpenDeadlines> self = shared_from_this();
    timer_.async_wait([self](const boost::system::error_code& error) { self->timeUp(error); });
}

void OpenDeadlines::timeUp(const boost::system::error_code& error)
{
    std::vector<std::function<void()>> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_ = false;
        // Nothing cancels the wait: an error is the io service's end.
        if (error)
            return;
        const Clock::time_point now = Clock::now();
        while (!openings_.empty() && openings_.begin()->second.deadline <= now) {
            due.push_back(std::move(openings_.begin()->second.expired));
            openings_.erase(openings_.begin());
        }
        if (!openings_.empty())
            waitFor(openings_.begin()->second.deadline);
    }
    // Run without mutex_, so an expiry may call watch or settle. A settle that comes after its
    // entry was taken above no longer stops the call.
    for (const std::function<void()>& expired : due)
        expired();
}

} // namespace zarvo
