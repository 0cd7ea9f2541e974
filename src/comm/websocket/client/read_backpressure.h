// ReadBackpressure: bounds what one websocket connection holds received but
// unread. Above the bound its reading pauses, so that a peer that outruns its
// reader is held back by TCP flow control rather than by our memory; it
// resumes once receives have taken it below half.
#pragma once

#include <cstddef>
#include <mutex>

namespace zarvo {

class ReadBackpressure
{
public:
    // Valid packets are at most 64 KiB; this holds over a hundred of them.
    static constexpr std::size_t defaultLimit = 8 * 1024 * 1024;

    explicit ReadBackpressure(std::size_t limit = defaultLimit) : limit_(limit) {}

    // A message of n bytes is about to be queued; calls pause, and is true,
    // when reading must pause now. The library posts a resume, so pause and
    // resume are asked for under the lock: asked for in the order decided,
    // they cannot end paused after a resume that came last.
    template <typename Pause>
    bool received(std::size_t n, Pause pause)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        unread_ += n;
        if (paused_ || unread_ <= limit_)
            return false;
        paused_ = true;
        pause();
        return true;
    }

    // A message of n bytes was taken (or dropped); calls resume, under the
    // lock as above, and is true, when reading must resume now.
    template <typename Resume>
    bool taken(std::size_t n, Resume resume)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        unread_ -= n < unread_ ? n : unread_;
        if (!paused_ || unread_ >= limit_ / 2)
            return false;
        paused_ = false;
        resume();
        return true;
    }

private:
    const std::size_t limit_;
    std::mutex mutex_;
    std::size_t unread_ = 0;
    bool paused_ = false;
};

} // namespace zarvo
