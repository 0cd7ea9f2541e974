// RunningCount: how many of some detached activity (threads nobody joins)
// are still under way, for a shutdown that must not go on before they end.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace zarvo {

class RunningCount
{
public:
    void enter()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++running_;
    }

    void leave()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --running_;
        }
        ended_.notify_all();
    }

    // Waits until none runs or the patience is spent; how many still run.
    std::size_t awaitNone(std::chrono::steady_clock::duration patience)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ended_.wait_for(lock, patience, [this] { return running_ == 0; });
        return running_;
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    std::size_t running_ = 0;
};

} // namespace zarvo
