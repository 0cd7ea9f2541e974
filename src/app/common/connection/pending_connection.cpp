/*
 * Lets one thread abort a connect that another thread is waiting for. The request owns a shared
 * cell that starts at 0; the client peer writes the connect's number into it, and abort() passes
 * that number to the session. The mutex guards the session, the cell and the abort flag, while the
 * completed flag is atomic so that abort() can test it without locking.
 */
#include "app/common/connection/pending_connection.h"

#include "app/client/impl/session/basic_session_interface.h"
#include "base/log.h"

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <thread>

ZARVO_LOG_MODULE(CONNECTION);

namespace zarvo {

PendingConnectionRequest::PendingConnectionRequest(const std::shared_ptr<BasicSessionInterface>& session)
    : session_(session), handle_(boost::make_shared<uint32_t>(0))
{
}

boost::shared_ptr<uint32_t> PendingConnectionRequest::getConnectionHandle() const
{
    // The caller gets its own reference, so the cell stays valid for the client peer after
    // complete() or abort() has dropped handle_.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return handle_;
}

void PendingConnectionRequest::setSession(const std::shared_ptr<BasicSessionInterface>& session)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    session_ = session;
}

void PendingConnectionRequest::complete()
{
    // An abort holds this mutex while it waits and calls the session, so complete() blocks until
    // that abort has returned.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    handle_.reset();
    completed_ = true;
}

bool PendingConnectionRequest::isAbortRequested() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return abortRequested_;
}

uint32_t PendingConnectionRequest::handleValue(const boost::shared_ptr<uint32_t>& handle)
{
    // The client peer writes the cell on the connecting thread.
    return handle ? __atomic_load_n(handle.get(), __ATOMIC_ACQUIRE) : 0;
}

uint32_t PendingConnectionRequest::awaitHandleValue() const
{
    // Five waits of 20 ms give six reads over about 100 ms. An empty handle_ reads as 0 and uses
    // up the full time too. The caller must hold mutex_.
    for (int wait = 0; wait <= HANDLE_WAITS; ++wait) {
        const uint32_t value = handleValue(handle_);
        if (value != 0)
            return value;
        if (wait == HANDLE_WAITS)
            break;
        ZLOG_TRACE << "Abort was requested before connection handle was initialized";
        std::this_thread::sleep_for(HANDLE_WAIT);
    }
    return 0;
}

bool PendingConnectionRequest::abort()
{
    if (completed_.load()) {
        ZLOG_TRACE << "Abort requested on completed request";
        return true;
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!session_ || !session_->isLoggedIn()) {
        ZLOG_ERROR << "abort() invoked but no session was active";
        abortRequested_ = true;
        return false;
    }
    // Keeps a boost thread interruption from breaking off the session call halfway; it lasts until
    // the method returns.
    boost::this_thread::disable_interruption noInterruption;
    // A missing cell (an earlier abort dropped it) and a cell the client peer
    // has not written yet both leave nothing to abort by.
    const uint32_t value = awaitHandleValue();
    bool aborted = false;
    if (value == 0) {
        ZLOG_WARN << "Could not abort as connection handle was never initialized";
    } else {
        ZLOG_TRACE << "Requesting connection abort on pending connection";
        aborted = session_->abortPendingConnection(value);
        if (aborted)
            ZLOG_DEBUG << "Connection aborted";
        else
            ZLOG_WARN << "Did not abort connection";
        // The cell is dropped even when the session declined, so a later abort() finds no number
        // and returns false after its waits.
        handle_.reset();
    }
    abortRequested_ = true;
    return aborted;
}

} // namespace zarvo
