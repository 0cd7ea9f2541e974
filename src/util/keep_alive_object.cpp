/*
 * Counts the living copies in a block shared with the owner, whose destructor sleeps on that block
 * until the count is zero or its bound runs out.
 */
#include "util/keep_alive_object.h"

namespace zarvo {

KeepAliveObject::KeepAliveObject(std::chrono::milliseconds bound)
    : holds_(std::make_shared<Holds>()), bound_(bound), owner_(true)
{
}

KeepAliveObject::KeepAliveObject(const KeepAliveObject& other)
    : holds_(other.holds_), bound_(other.bound_), owner_(false)
{
    std::lock_guard<std::mutex> lock(holds_->mutex);
    ++holds_->copies;
}

KeepAliveObject::~KeepAliveObject()
{
    std::unique_lock<std::mutex> lock(holds_->mutex);
    if (!owner_) {
        if (--holds_->copies == 0)
            holds_->released.notify_all();
        return;
    }
    // The count is tested before sleeping, so an owner without copies returns at once. The wait
    // gives up the mutex, which lets copies on other threads count down.
    holds_->released.wait_for(lock, bound_, [this] { return holds_->copies == 0; });
}

size_t KeepAliveObject::copies() const
{
    std::lock_guard<std::mutex> lock(holds_->mutex);
    return holds_->copies;
}

} // namespace zarvo
