/*
 * Waits on a thread for either the limit or the destructor's flag, and runs the action only in the
 * first case. The destructor joins, so it waits for an action already running.
 */
#include "support/deadline_action.h"

namespace zarvo {

// thread_ is declared last, so the members its function uses exist before it starts.
DeadlineAction::DeadlineAction(std::chrono::milliseconds limit, std::function<void()> action)
    : thread_([this, limit, action = std::move(action)] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!changed_.wait_for(lock, limit, [this] { return done_; }))
              action();
      })
{
}

DeadlineAction::~DeadlineAction()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

} // namespace zarvo
