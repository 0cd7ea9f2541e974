// A watchdog for tests: runs an action on a thread of its own when a time
// limit passes before the object goes, so that a hang becomes a failure
// (an abort, or a socket shut down under a blocked read) instead of a stall.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace zarvo {

class DeadlineAction
{
public:
    DeadlineAction(std::chrono::milliseconds limit, std::function<void()> action);
    // Without running the action when the limit has not passed yet.
    ~DeadlineAction();
    DeadlineAction(const DeadlineAction&) = delete;
    DeadlineAction& operator=(const DeadlineAction&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

} // namespace zarvo
