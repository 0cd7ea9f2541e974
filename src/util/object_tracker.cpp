#include "util/object_tracker.h"

namespace zarvo {

boost::shared_ptr<ObjectTrackerHandler>& ObjectTrackerSingleton::instance()
{
    static boost::shared_ptr<ObjectTrackerHandler> handler;
    return handler;
}

ObjectTracker::ObjectTracker(const std::string& className) : className_(className)
{
    const boost::shared_ptr<ObjectTrackerHandler> handler = boost::atomic_load(&ObjectTrackerSingleton::instance());
    if (!handler)
        return;
    handler->incObjectCount(className_);
    handler_ = handler;
}

ObjectTracker::ObjectTracker(const ObjectTracker& other) : ObjectTracker(other.className_) {}

ObjectTracker::~ObjectTracker()
{
    if (const boost::shared_ptr<ObjectTrackerHandler> handler = handler_.lock())
        handler->decObjectCount(className_);
}

} // namespace zarvo
