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

// The process-wide handler, which may be installed or replaced while other
// threads make tracked objects. Until a handler is first installed, making
// a tracked object (every packet is one) costs one atomic load.
class ObjectTrackerSingleton
{
public:
    // Null uninstalls.
    static void install(const boost::shared_ptr<ObjectTrackerHandler>& handler);
    static boost::shared_ptr<ObjectTrackerHandler> installed();
};

class ObjectTracker
{
public:
    // Counts the object with the handler installed now, if any; only that
    // handler is told of its destruction. The class name is a string literal,
    // or text that outlives every object tracked under it.
    explicit ObjectTracker(const char* className);
    ObjectTracker(const ObjectTracker& other);
    ObjectTracker& operator=(const ObjectTracker&) { return *this; }
    ~ObjectTracker();

private:
    const char* className_;
    boost::weak_ptr<ObjectTrackerHandler> handler_;
};

} // namespace zarvo
