// PendingConnectionRequest: one connect in progress through the connection
// factory, through which another thread can abort it. The handle cell
// receives the connect's NSI client part once the client peer has chosen it.
#pragma once

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace zarvo {

class BasicSessionInterface;

class PendingConnectionRequest
{
public:
    // An abort before the handle is written waits this often, this long, for it.
    static constexpr int HANDLE_WAITS = 5;
    static constexpr std::chrono::milliseconds HANDLE_WAIT{20};

    explicit PendingConnectionRequest(const std::shared_ptr<BasicSessionInterface>& session);

    // Empty after complete() or a finished abort().
    boost::shared_ptr<uint32_t> getConnectionHandle() const;
    void setSession(const std::shared_ptr<BasicSessionInterface>& session);
    void complete();
    bool isCompleted() const { return completed_.load(); }
    // Asks the session to abort the connect by its handle; true when it did,
    // or when the request had completed already.
    bool abort();
    bool isAbortRequested() const;

    // The value written into a handle cell, read from any thread.
    static uint32_t handleValue(const boost::shared_ptr<uint32_t>& handle);

private:
    // The handle's value once the client peer wrote it; 0 after the waits.
    uint32_t awaitHandleValue() const;

    std::atomic<bool> completed_{false};
    bool abortRequested_ = false;
    std::shared_ptr<BasicSessionInterface> session_;
    boost::shared_ptr<uint32_t> handle_;
    mutable std::recursive_mutex mutex_;
};

} // namespace zarvo
