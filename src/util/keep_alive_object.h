// KeepAliveObject: makes a blocking call wait for its asynchronous handler.
// The owner (made with the bound of its wait) hands copies into the handler;
// destroying the owner blocks until every copy has been destroyed, on
// whatever thread, or until the bound has passed. A handler may outlive the
// owner's wait, so it must hold everything it touches by value or shared.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace zarvo {

class KeepAliveObject
{
public:
    // The owner: its destructor waits for the copies at most bound.
    explicit KeepAliveObject(std::chrono::milliseconds bound);
    // A copy holds the owner's wait until it is destroyed.
    KeepAliveObject(const KeepAliveObject& other);
    KeepAliveObject& operator=(const KeepAliveObject&) = delete;
    ~KeepAliveObject();

    // Copies alive now.
    size_t copies() const;

private:
    // Shared by the owner and its copies: a copy may be released on another
    // thread than the one that made it, and after the owner has gone.
    struct Holds
    {
        std::mutex mutex;
        std::condition_variable released;
        size_t copies = 0;
    };

    std::shared_ptr<Holds> holds_;
    std::chrono::milliseconds bound_;
    bool owner_;
};

} // namespace zarvo
