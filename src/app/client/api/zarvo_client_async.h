// The asynchronous-fetch layer behind the C API's zarvoAsync* functions: a
// table of resources by handle. One per process, made by the C API's
// singleton and dropped at shutdown.
#pragma once

#include "app/client/api/handle_table.h"
#include "app/client/api/zarvo_client_api.h"

#include <functional>
#include <memory>

namespace zarvo {

class AsyncRes;

class ZarvoClientAsync
{
public:
    zarvo_status asyncInit(zarvo_opaque_handle session, zarvo_opaque_async_resource* resource, const char* url);
    zarvo_status asyncClose(zarvo_opaque_async_resource resource);
    zarvo_status asyncSetPostData(zarvo_opaque_async_resource resource, const char* mimeType,
                                  zarvo_async_post_data_callback callback, void* userData);
    zarvo_status asyncSetPostDataNoCb(zarvo_opaque_async_resource resource, const char* mimeType);
    zarvo_status asyncPostData(zarvo_opaque_async_resource resource, const char* data, uint64_t length);
    zarvo_status asyncPostClose(zarvo_opaque_async_resource resource);
    // 0 at once; a resource that already has a retriever ignores the call.
    zarvo_status asyncFetch(zarvo_opaque_async_resource resource, zarvo_async_callback callback, void* userData);
    // Runs the callbacks on the calling thread; 0 after "closed", 18 at
    // once when no retriever started.
    zarvo_status asyncFetchBlocking(zarvo_opaque_async_resource resource, zarvo_async_callback callback,
                                    void* userData);
    zarvo_status getAsyncData(zarvo_opaque_async_resource resource, char* buffer, uint64_t capacity,
                              uint64_t* length);
    zarvo_status abortAsync(zarvo_opaque_async_resource resource);
    // Drops every resource, waiting for their retrievers outside the table's lock.
    void clear();

private:
    // The resource a call names, after the call's trace line; null when the
    // handle names none.
    std::shared_ptr<AsyncRes> tracedLookup(const char* call, zarvo_opaque_async_resource resource);
    // Runs `use` on the resource a call names; ZARVO_INVALID_RESOURCE when the
    // handle names none.
    zarvo_status onResource(const char* call, zarvo_opaque_async_resource resource,
                            const std::function<void(AsyncRes&)>& use);

    // Handles from the strong random source.
    HandleTable<zarvo_opaque_async_resource, AsyncRes> resources_;
};

} // namespace zarvo
