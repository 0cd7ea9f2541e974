// Records the calls of an asynchronous callback: their arguments, when they
// came, and whether one ran on the thread that made the recorder (a posted
// callback never does). Waits are bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

namespace zarvo_test {

template <typename... Args>
class CallbackRecorder
{
public:
    using Clock = std::chrono::steady_clock;
    using Call = std::tuple<std::decay_t<Args>...>;

    // The recorder must outlive every call of the callback.
    std::function<void(Args...)> callback()
    {
        return [this](Args... args) {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.emplace_back(args...);
            times_.push_back(Clock::now());
            onCallerThread_ = onCallerThread_ || std::this_thread::get_id() == caller_;
            changed_.notify_all();
        };
    }
    // The calls so far, as soon as there are `count` of them or `limit` has passed.
    std::vector<Call> waitFor(size_t count = 1, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
        return calls_;
    }
    std::vector<Call> calls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    std::vector<Clock::time_point> times()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_;
    }
    bool ranOnCallerThread()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return onCallerThread_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    const std::thread::id caller_ = std::this_thread::get_id();
    std::vector<Call> calls_;
    std::vector<Clock::time_point> times_;
    bool onCallerThread_ = false;
};

} // namespace zarvo_test
