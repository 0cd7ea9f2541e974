/*
 * Keeps the process-wide handler in one slot and has each tracker report to the handler it found
 * there when it was made. The tracker holds that handler weakly, so tracked objects do not keep it
 * alive, and a count is taken back only while it still exists.
 */
#include "util/object_tracker.h"

#include <atomic>

namespace zarvo {

namespace {

boost::shared_ptr<ObjectTrackerHandler>& handlerSlot()
{
    static boost::shared_ptr<ObjectTrackerHandler> handler;
    return handler;
}

// Read before the slot, whose atomic access takes a lock: most processes
// never install a handler.
std::atomic<bool> everInstalled{false};

} // namespace

void ObjectTrackerSingleton::install(const boost::shared_ptr<ObjectTrackerHandler>& handler)
{
    // Set before the slot is filled and not cleared by an uninstall; readers that see it set still
    // have to check the slot for null.
    if (handler)
        everInstalled.store(true, std::memory_order_release);
    boost::atomic_store(&handlerSlot(), handler);
}

boost::shared_ptr<ObjectTrackerHandler> ObjectTrackerSingleton::installed()
{
    if (!everInstalled.load(std::memory_order_acquire))
        return {};
    return boost::atomic_load(&handlerSlot());
}

ObjectTracker::ObjectTracker(const char* className) : className_(className)
{
    const boost::shared_ptr<ObjectTrackerHandler> handler = ObjectTrackerSingleton::installed();
    if (!handler)
        return;
    handler->incObjectCount(className_);
    handler_ = handler;
}

// A copy is a further live object, so it counts itself with the handler installed now, which may
// differ from the one other reported to.
ObjectTracker::ObjectTracker(const ObjectTracker& other) : ObjectTracker(other.className_) {}

ObjectTracker::~ObjectTracker()
{
    if (const boost::shared_ptr<ObjectTrackerHandler> handler = handler_.lock())
        handler->decObjectCount(className_);
}

} // namespace zarvo
