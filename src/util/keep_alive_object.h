// KeepAliveObject: makes a blocking call wait for its asynchronous handler.
// The owner (made by the default constructor) hands copies into the handler;
// destroying the owner blocks until every copy has been destroyed, on
// whatever thread. Never let the last copy die on the owner's own thread.
#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/thread/shared_mutex.hpp>

namespace zarvo {

class KeepAliveObject
{
public:
    KeepAliveObject();
    // A copy holds the shared mutex in shared mode until it is destroyed.
    KeepAliveObject(const KeepAliveObject& other);
    KeepAliveObject& operator=(const KeepAliveObject&) = delete;
    ~KeepAliveObject();

private:
    // boost's shared_mutex is a mutex with condition variables, so a shared
    // hold may be released on another thread than the one that took it.
    boost::shared_ptr<boost::shared_mutex> mutex_;
    bool owner_;
};

} // namespace zarvo
