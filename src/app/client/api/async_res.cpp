/*
 * Runs one request on a thread of its own and reports its progress through callbacks. The
 * retriever started by fetch gathers the POST body if there is one, makes the blocking facade
 * call, stores the result and delivers it; before the closing callback it sleeps until copyToUser
 * has handed out the last byte or the resource is stopped. mutex_ guards the set-up, the result
 * and the read position, waitMutex_ the flags that threads wait for, and the two are never held
 * together. Callbacks run with neither held, so they may call back into the resource.
 */
#include "app/client/api/async_res.h"

#include "app/client/api/api_callback_thread.h"
#include "app/client/api/zarvo_client_facade.h"
#include "base/log.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

AsyncRes::AsyncRes(const std::shared_ptr<ZarvoClientFacade>& facade, const std::shared_ptr<SessionInterface>& session,
                   const std::string& url)
    : facade_(facade), session_(session), url_(url)
{
}

AsyncRes::~AsyncRes()
{
    ZLOG_DEBUG << "AsyncRes dtor: url=" << url_ << " " << this;
    // The retriever writes result_ and mimeType_ and passes the latter to callbacks, so it must be
    // done with them before they are freed.
    stopAndJoin();
    std::free(result_);
    std::free(mimeType_);
}

// The retriever reads the POST set-up once, at its start, so this has to be called before fetch.
void AsyncRes::setPostData(const std::string& mimeType, zarvo_async_post_data_callback callback, void* userData)
{
    std::lock_guard<std::mutex> lock(mutex_);
    postMimeType_ = mimeType;
    postDataCallback_ = callback;
    postUserData_ = userData;
    postWithCallback_ = true;
}

void AsyncRes::setPostDataNoCb(const std::string& mimeType)
{
    std::lock_guard<std::mutex> lock(mutex_);
    postMimeType_ = mimeType;
    postWithoutCallback_ = true;
}

void AsyncRes::postData(const char* data, uint64_t length)
{
    std::lock_guard<std::mutex> lock(mutex_);
    postData_.insert(postData_.end(), data, data + length);
}

// The retriever copies the body once it sees this flag, so the last postData call has to come
// before this one.
void AsyncRes::postClose()
{
    {
        std::lock_guard<std::mutex> lock(waitMutex_);
        postDataClosed_ = true;
    }
    waitFlagChanged_.notify_all();
}

bool AsyncRes::fetch(zarvo_async_callback callback, void* userData, BlockingCallback blockingCallback)
{
    if (stopped())
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // The pointer stays set after the thread has ended, so a resource can be fetched only once.
    if (retriever_) {
        ZLOG_WARN << "AsyncRes fetch: url=" << url_ << " is already being fetched, ignored";
        return false;
    }
    if (callback) {
        fetchCallback_ = callback;
        fetchUserData_ = userData;
        useFetchCallback_ = true;
    }
    if (blockingCallback) {
        blockingCallback_ = std::move(blockingCallback);
        useBlockingCallback_ = true;
    }
    // The thread's function keeps the resource alive only while it runs: a
    // thread object that outlives its thread still holds the function.
    auto self = std::make_shared<std::shared_ptr<AsyncRes>>(shared_from_this());
    // mutex_ is still held, so the new thread waits at its first lock until retriever_ is
    // assigned.
    retriever_ = std::make_unique<ZarvoBasicThread>("AsyncRetriever", [self](const std::string&) {
        // Copies of the function share the holder, so this move empties it for all of them.
        // Otherwise the resource would own a thread object whose function owns the resource, and
        // neither would be freed.
        std::shared_ptr<AsyncRes> resource = std::move(*self);
        resource->asyncRetriever();
    });
    return retriever_->joinable();
}

void AsyncRes::asyncRetriever()
{
    // Comes first because the POST data callback and each delivery below may enter the API.
    markApiCallbackThread();
    try {
        bool withCallback = false;
        bool withoutCallback = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            withCallback = postWithCallback_;
            withoutCallback = postWithoutCallback_;
        }
        char* result = nullptr;
        uint64_t length = 0;
        char* mimeType = nullptr;
        zarvo_status status = ZARVO_OK;
        if (withCallback || withoutCallback) {
            // If both kinds of POST set-up were made, the callback wins and postClose is not
            // waited for.
            if (withCallback)
                collectPostDataFromCallback();
            else
                waitForPostClose();
            std::vector<char> data;
            std::string postMimeType;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Works on a copy: the request runs without the lock, and a late postData call
                // could move the vector's memory.
                data = postData_;
                postMimeType = postMimeType_;
            }
            status = facade_->submitPostDataOnSession(session_, url_.c_str(), data.empty() ? nullptr : data.data(),
                                                      data.size(), postMimeType.c_str(), &result, &length, &mimeType);
        } else {
            status = facade_->fetchUrlOnSession(session_, url_.c_str(), &result, &length, &mimeType);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requestStatus_ = status;
            result_ = result;
            mimeType_ = mimeType;
            resultLength_ = length;
            cursor_ = result;
            remaining_ = status == ZARVO_OK ? length : 0;
        }
        if (status != ZARVO_OK) {
            ZLOG_TRACE << "Sync chunk retrieval failed, aborting and invoking close cb " << session_.get();
            // Stops before the callback, so that copyToUser called from it already returns false.
            abort();
            // The status travels as the pointer's value and must not be dereferenced; the regular
            // close passes null.
            deliver(ZARVO_ASYNC_CLOSED, reinterpret_cast<void*>(static_cast<uintptr_t>(status)));
            return;
        }
        ZLOG_TRACE << "Sync chunk retrieval (invoking mimetype cb) ";
        deliver(ZARVO_ASYNC_MIMETYPE, mimeType);
        ZLOG_TRACE << "Sync chunk retrieval (invoking chunk ready cb) ";
        deliver(ZARVO_ASYNC_DATA_READY, &resultLength_);
        // The wait also ends on a stop, so the closing callback does not prove that all data was
        // read.
        waitUntilAllDataIsSent();
        ZLOG_TRACE << "Sync chunk retrieval (invoking close cb) ";
        deliver(ZARVO_ASYNC_CLOSED, nullptr);
    } catch (const std::exception& e) {
        ZLOG_ERROR << "AsyncRetriever for " << url_ << " failed: " << e.what();
    } catch (...) {
        // Boost's interruption exception does not derive from std::exception and would be caught
        // here.
        ZLOG_ERROR << "AsyncRetriever for " << url_ << " failed";
    }
}

void AsyncRes::collectPostDataFromCallback()
{
    zarvo_async_post_data_callback callback = nullptr;
    void* userData = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        callback = postDataCallback_;
        userData = postUserData_;
    }
    char buffer[postChunkCapacity];
    for (;;) {
        uint64_t length = 0;
        const zarvo_async_post_data_status result = callback(buffer, postChunkCapacity, &length, userData);
        // A length reported together with the end status is ignored, so the last bytes need a call
        // of their own before it.
        if (result == ZARVO_ASYNC_POST_DATA_END)
            break;
        // The length comes from the application and is checked before the buffer is read: 1500
        // reported for 1024 bytes adds nothing, and the callback is asked again.
        if (result == ZARVO_ASYNC_POST_DATA && length > postChunkCapacity) {
            ZLOG_WARN << "Post data callback for " << url_ << " reported " << length << " bytes in a buffer of "
                      << postChunkCapacity << ", nothing taken";
        } else if (result == ZARVO_ASYNC_POST_DATA) {
            postData(buffer, length);
        }
        if (stopped())
            break;
    }
}

void AsyncRes::waitForPostClose()
{
    std::unique_lock<std::mutex> lock(waitMutex_);
    waitFlagChanged_.wait(lock, [this] { return postDataClosed_ || stopped_; });
}

void AsyncRes::deliver(zarvo_async_status status, void* data)
{
    zarvo_async_callback callback = nullptr;
    void* userData = nullptr;
    BlockingCallback blockingCallback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (useFetchCallback_) {
            callback = fetchCallback_;
            userData = fetchUserData_;
        }
        if (useBlockingCallback_)
            blockingCallback = blockingCallback_;
    }
    if (callback)
        callback(status, data, userData);
    if (blockingCallback)
        blockingCallback(status, data);
}

void AsyncRes::waitUntilAllDataIsSent()
{
    std::unique_lock<std::mutex> lock(waitMutex_);
    ZLOG_DEBUG << "Waiting until all data has been sent for url =" << url_;
    waitFlagChanged_.wait(lock, [this] { return allDataRead_ || stopped_; });
    ZLOG_DEBUG << "Waited until all data has been sent for url " << url_ << ", allsent=" << allDataRead_
               << ", stopped=" << stopped_;
}

bool AsyncRes::copyToUser(char* buffer, uint64_t capacity, uint64_t* length)
{
    if (stopped()) {
        ZLOG_TRACE << "copyToUser() invoked but we are stopped";
        return false;
    }
    bool allRead = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t count = std::min(capacity, remaining_);
        std::copy(cursor_, cursor_ + count, buffer);
        *length = count;
        // With 2500 bytes and a capacity of 1024 the calls give 1024, 1024 and 452, and the third
        // one signals the end. An empty result also needs one call, which copies 0 bytes, before
        // the retriever goes on.
        allRead = count == remaining_;
        cursor_ += count;
        remaining_ -= count;
    }
    if (allRead) {
        ZLOG_TRACE << "copyToUser() signals all data sent";
        {
            std::lock_guard<std::mutex> lock(waitMutex_);
            allDataRead_ = true;
        }
        waitFlagChanged_.notify_all();
    }
    return true;
}

// Only sets the flag and wakes the waits, without joining, so it can be called from a callback. A
// facade call in progress is not cut short by it.
void AsyncRes::abort()
{
    ZLOG_DEBUG << "AsyncRes abort: url=" << url_ << " " << this;
    {
        std::lock_guard<std::mutex> lock(waitMutex_);
        if (stopped_)
            return;
        ZLOG_DEBUG << "AsyncRes stop: url=" << url_ << " " << this;
        stopped_ = true;
    }
    waitFlagChanged_.notify_all();
}

void AsyncRes::stopAndJoin()
{
    {
        std::lock_guard<std::mutex> lock(waitMutex_);
        stopped_ = true;
    }
    waitFlagChanged_.notify_all();
    std::unique_ptr<ZarvoBasicThread> retriever;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!retriever_ || !retriever_->joinable())
            return;
        // On its own retriever (a callback dropped the resource) the thread
        // must not wait for itself; its own reference keeps the resource valid.
        if (retriever_->get_id() == boost::this_thread::get_id()) {
            // Once detached the thread is no longer joinable, so a later stopAndJoin, such as the
            // destructor's, returns early.
            retriever_->detach();
            return;
        }
        // Moved out so that the join runs without mutex_, which the retriever still needs in order
        // to finish.
        retriever = std::move(retriever_);
    }
    // The waits in this class use std::condition_variable, which an interrupt does not wake; the
    // flag and the notification above do that. The interrupt is for Boost interruption points the
    // thread may reach elsewhere.
    retriever->interrupt();
    retriever->join();
}

bool AsyncRes::stopped() const
{
    std::lock_guard<std::mutex> lock(waitMutex_);
    return stopped_;
}

} // namespace zarvo
