// Object tracker: a member of a tracked class that reports the construction
// and destruction of its object to the process-wide handler, so that a
// diagnostic handler can count live objects per class name.
#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <string>

namespace zarvo {

// Counts live objects; called from any thread, so it guards its own state.
class ObjectTrackerHandler
{
public:
    virtual ~ObjectTrackerHandler() = default;
    virtual void incObjectCount(const std::string& className) = 0;
    virtual void decObjectCount(const std::string& className) = 0;
};

// The process-wide handler reference. Trackers read it atomically; a handler
// installed while other threads make tracked objects goes in with
// boost::atomic_store.
class ObjectTrackerSingleton
{
public:
    static boost::shared_ptr<ObjectTrackerHandler>& instance();
};

class ObjectTracker
{
public:
    // Counts the object with the handler installed now, if any; only that
    // handler is told of its destruction.
    explicit ObjectTracker(const std::string& className);
    ObjectTracker(const ObjectTracker& other);
    ObjectTracker& operator=(const ObjectTracker&) { return *this; }
    ~ObjectTracker();

private:
    std::string className_;
    boost::weak_ptr<ObjectTrackerHandler> handler_;
};

} // namespace zarvo
