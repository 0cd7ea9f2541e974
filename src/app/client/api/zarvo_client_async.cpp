/*
 * Turns calls on opaque handles into work on AsyncRes objects kept in resources_. asyncInit stores
 * one under a random handle, later calls look it up, and asyncClose or clear takes it out and
 * stops it. A lookup hands back a shared reference, so a resource closed by another thread lives
 * until the running call is done with it. asyncFetchBlocking adds a BlockingReader, whose two
 * queues carry callbacks from the retriever to the calling thread and acknowledgements back.
 */
#include "app/client/api/zarvo_client_async.h"

#include "app/client/api/async_res.h"
#include "app/client/api/zarvo_client_api_singleton.h"
#include "app/client/api/zarvo_client_facade.h"
#include "base/concurrent_queue_boost.h"
#include "base/log.h"
#include "crypto/random.h"

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {

// The data pointer is passed on without copying what it points to. For a status other than
// "closed" the retriever waits in callbackFunction, so it does not move on while the callback
// reads the data.
struct BlockingReaderMessage
{
    zarvo_async_status status;
    void* data;
};

// Carries nothing: an acknowledgement is its arrival.
struct BlockingReaderResponse
{
};

const char blockingReaderQueueName[] = "BlockingReaderQueue";

// Hands the callbacks of one blocking fetch from the retriever to the
// caller's thread, and lets the retriever go on only after the caller's
// callback has returned.
class BlockingReader
{
public:
    // On the retriever.
    void callbackFunction(zarvo_async_status status, void* data)
    {
        ZLOG_TRACE << "callback called status: " << status;
        messages_.push(std::make_shared<BlockingReaderMessage>(BlockingReaderMessage{status, data}));
        // "Closed" is the last message, and run stops the acknowledgement queue when it handles
        // it, so the retriever leaves without waiting.
        if (status == ZARVO_ASYNC_CLOSED)
            return;
        std::shared_ptr<BlockingReaderResponse> acknowledgement;
        acknowledgements_.pop(acknowledgement);
    }

    // On the caller's thread, until "closed" has been handled.
    void run(zarvo_opaque_async_resource resource, zarvo_async_callback callback, void* userData)
    {
        std::shared_ptr<BlockingReaderMessage> message;
        while (messages_.pop(message)) {
            ZLOG_TRACE << "popped callback message " << message->status;
            // Stopping messages_ makes the next pop fail, which ends the loop once this last
            // callback has run.
            if (message->status == ZARVO_ASYNC_CLOSED) {
                messages_.stop();
                acknowledgements_.stop();
            }
            callback(message->status, message->data, userData);
            ZLOG_TRACE << "callback returned";
            // A null pointer will do, since the retriever waits only for something to arrive.
            // Pushed before the callback returned, it would release the retriever while the data
            // is still being read.
            acknowledgements_.push(nullptr);
        }
        ZLOG_TRACE << "No more async callback messages for resource " << resource;
    }

private:
    concurrent_queue_boost<std::shared_ptr<BlockingReaderMessage>> messages_{blockingReaderQueueName};
    concurrent_queue_boost<std::shared_ptr<BlockingReaderResponse>> acknowledgements_{blockingReaderQueueName};
};

} // namespace

zarvo_status ZarvoClientAsync::asyncInit(zarvo_opaque_handle session, zarvo_opaque_async_resource* resource,
                                         const char* url)
{
    const std::shared_ptr<ZarvoClientFacade> facade = ZarvoClientApiSingleton<ZarvoClientFacade>::accessInstance(false);
    std::shared_ptr<SessionInterface> found;
    const zarvo_status status = facade->getActiveSession(session, found);
    if (status != ZARVO_OK)
        return status;
    Random random(true);
    *resource = resources_.storeUnderNewHandle(std::make_shared<AsyncRes>(facade, found, url), [&random] {
        // The handle is as many random bytes as a pointer holds (8 on a 64-bit platform), not an
        // address. It serves only as a key into resources_ and must not be dereferenced.
        zarvo_opaque_async_resource handle = nullptr;
        random.random(&handle, sizeof handle);
        return handle;
    });
    ZLOG_TRACE << "asyncInit resource: " << *resource;
    return ZARVO_OK;
}

zarvo_status ZarvoClientAsync::asyncClose(zarvo_opaque_async_resource resource)
{
    ZLOG_TRACE << "asyncClose resource: " << resource;
    // Taking the entry out first means that later calls find nothing under the handle, and of two
    // competing closes only one gets the resource to stop; the other returns
    // ZARVO_INVALID_RESOURCE.
    const std::shared_ptr<AsyncRes> removed = resources_.erase(resource);
    if (!removed)
        return ZARVO_INVALID_RESOURCE;
    removed->stopAndJoin();
    return ZARVO_OK;
}

zarvo_status ZarvoClientAsync::asyncSetPostData(zarvo_opaque_async_resource resource, const char* mimeType,
                                                zarvo_async_post_data_callback callback, void* userData)
{
    return onResource("asyncSetPostData", resource,
                      [&](AsyncRes& found) { found.setPostData(mimeType, callback, userData); });
}

zarvo_status ZarvoClientAsync::asyncSetPostDataNoCb(zarvo_opaque_async_resource resource, const char* mimeType)
{
    return onResource("asyncSetPostDataNoCb", resource, [&](AsyncRes& found) { found.setPostDataNoCb(mimeType); });
}

zarvo_status ZarvoClientAsync::asyncPostData(zarvo_opaque_async_resource resource, const char* data, uint64_t length)
{
    return onResource("asyncPostData", resource, [&](AsyncRes& found) { found.postData(data, length); });
}

zarvo_status ZarvoClientAsync::asyncPostClose(zarvo_opaque_async_resource resource)
{
    return onResource("asyncPostClose", resource, [&](AsyncRes& found) { found.postClose(); });
}

zarvo_status ZarvoClientAsync::asyncFetch(zarvo_opaque_async_resource resource, zarvo_async_callback callback,
                                          void* userData)
{
    // What fetch returns is dropped here, while asyncFetchBlocking needs it to know whether
    // messages will come.
    return onResource("asyncFetch", resource, [&](AsyncRes& found) { found.fetch(callback, userData, nullptr); });
}

zarvo_status ZarvoClientAsync::asyncFetchBlocking(zarvo_opaque_async_resource resource, zarvo_async_callback callback,
                                                  void* userData)
{
    const std::shared_ptr<AsyncRes> found = tracedLookup("asyncFetchBlocking", resource);
    if (!found)
        return ZARVO_INVALID_RESOURCE;
    // Shared with the callback given to fetch: after "closed" the retriever may still be inside
    // callbackFunction when run returns, and its reference keeps the queues alive until then.
    const auto reader = std::make_shared<BlockingReader>();
    // Without a retriever no message would ever arrive and run would wait for good, so a false
    // result must end the call here.
    if (!found->fetch(nullptr, nullptr,
                      [reader](zarvo_async_status status, void* data) { reader->callbackFunction(status, data); })) {
        ZLOG_WARN << "asyncFetchBlocking resource: " << resource << " started no retriever";
        return ZARVO_FAILED;
    }
    reader->run(resource, callback, userData);
    return ZARVO_OK;
}

zarvo_status ZarvoClientAsync::getAsyncData(zarvo_opaque_async_resource resource, char* buffer, uint64_t capacity,
                                            uint64_t* length)
{
    const std::shared_ptr<AsyncRes> found = tracedLookup("getAsyncData", resource);
    if (!found) {
        ZLOG_TRACE << "Return ZARVO_INVALID_RESOURCE " << resource;
        return ZARVO_INVALID_RESOURCE;
    }
    return found->copyToUser(buffer, capacity, length) ? ZARVO_OK : ZARVO_FAILED;
}

zarvo_status ZarvoClientAsync::abortAsync(zarvo_opaque_async_resource resource)
{
    return onResource("abortAsync", resource, [&](AsyncRes& found) { found.abort(); });
}

std::shared_ptr<AsyncRes> ZarvoClientAsync::tracedLookup(const char* call, zarvo_opaque_async_resource resource)
{
    ZLOG_TRACE << call << " resource: " << resource;
    return resources_.lookup(resource);
}

zarvo_status ZarvoClientAsync::onResource(const char* call, zarvo_opaque_async_resource resource,
                                          const std::function<void(AsyncRes&)>& use)
{
    // The local reference keeps the resource alive while `use` runs. ZARVO_OK says only that the
    // handle was found, not that the operation achieved anything.
    const std::shared_ptr<AsyncRes> found = tracedLookup(call, resource);
    if (!found)
        return ZARVO_INVALID_RESOURCE;
    use(*found);
    return ZARVO_OK;
}

void ZarvoClientAsync::clear()
{
    // The table is emptied in one go, so calls that arrive during the waits below already get
    // ZARVO_INVALID_RESOURCE.
    for (auto& entry : resources_.takeAll())
        entry.second->stopAndJoin();
}

} // namespace zarvo
