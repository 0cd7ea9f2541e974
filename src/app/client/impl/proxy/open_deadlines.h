// OpenDeadlines: bounds the stream openings that a tunnel listener's workers
// await, with one timer for all of them. Every opening has the same bound,
// so deadlines come in the order the openings began: the timer waits for the
// oldest and is never cancelled. A timer per opening, cancelled once its
// stream opened, had the cancelled wait's completion wake an io thread for
// every client.
// Thread-safe. Create with std::make_shared: a pending wait holds the object.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace zarvo {

class OpenDeadlines : public std::enable_shared_from_this<OpenDeadlines>
{
public:
    using Watch = uint64_t;

    OpenDeadlines(boost::asio::io_context& io, std::chrono::milliseconds bound);
    OpenDeadlines(const OpenDeadlines&) = delete;
    OpenDeadlines& operator=(const OpenDeadlines&) = delete;

    // Calls expired on an io thread once the bound has passed, unless the
    // watch is settled first.
    Watch watch(std::function<void()> expired);
    // The opening came to an outcome in time: its expiry is dropped.
    void settle(Watch watch);

private:
    using Clock = std::chrono::steady_clock;
    struct Opening
    {
        Clock::time_point deadline;
        std::function<void()> expired;
    };

    // Under mutex_, with no wait pending.
    void waitFor(Clock::time_point deadline);
    void timeUp(const boost::system::error_code& error);

    const std::chrono::milliseconds bound_;
    std::mutex mutex_;
    // By watch, which is also the order of their deadlines.
    std::map<Watch, Opening> openings_;
    Watch nextWatch_ = 0;
    bool waiting_ = false;
    boost::asio::steady_timer timer_;
};

} // namespace zarvo
