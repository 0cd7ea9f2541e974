// One asynchronous fetch: a URL on a session, requested on a thread of its
// own ("AsyncRetriever") with optional POST data, whose result reaches the
// caller through a callback in three steps (MIME type known, data ready,
// closed) and is copied out in pieces of the caller's size.
#pragma once

#include "app/client/api/zarvo_client_api.h"
#include "base/zarvothreadbasic.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zarvo {

class SessionInterface;
class ZarvoClientFacade;

class AsyncRes : public std::enable_shared_from_this<AsyncRes>
{
public:
    typedef std::function<void(zarvo_async_status, void*)> BlockingCallback;

    static constexpr uint64_t postChunkCapacity = 1024;

    AsyncRes(const std::shared_ptr<ZarvoClientFacade>& facade, const std::shared_ptr<SessionInterface>& session,
             const std::string& url);
    // Stops the resource and waits for its retriever, unless it runs on it.
    ~AsyncRes();
    AsyncRes(const AsyncRes&) = delete;
    AsyncRes& operator=(const AsyncRes&) = delete;

    void setPostData(const std::string& mimeType, zarvo_async_post_data_callback callback, void* userData);
    void setPostDataNoCb(const std::string& mimeType);
    void postData(const char* data, uint64_t length);
    void postClose();
    // Starts the retriever with these callbacks (either may be empty). False
    // when none started: the resource has stopped, a retriever already
    // exists (the callbacks then stay as they were), or no thread could be made.
    bool fetch(zarvo_async_callback callback, void* userData, BlockingCallback blockingCallback);
    // False once stopped.
    bool copyToUser(char* buffer, uint64_t capacity, uint64_t* length);
    void abort();
    // What the destructor does, for an owner that drops the resource: after
    // this no callback of it runs any more, unless called on its own retriever.
    void stopAndJoin();

private:
    void asyncRetriever();
    void collectPostDataFromCallback();
    void waitForPostClose();
    void deliver(zarvo_async_status status, void* data);
    void waitUntilAllDataIsSent();
    bool stopped() const;

    std::shared_ptr<ZarvoClientFacade> facade_;
    std::shared_ptr<SessionInterface> session_;
    const std::string url_;
    BlockingCallback blockingCallback_;
    zarvo_async_callback fetchCallback_ = nullptr;
    void* fetchUserData_ = nullptr;
    bool useFetchCallback_ = false;
    bool useBlockingCallback_ = false;
    std::string postMimeType_;
    zarvo_async_post_data_callback postDataCallback_ = nullptr;
    void* postUserData_ = nullptr;
    bool postWithCallback_ = false;
    bool postWithoutCallback_ = false;
    char* result_ = nullptr;
    const char* cursor_ = nullptr;
    char* mimeType_ = nullptr;
    uint64_t resultLength_ = 0;
    uint64_t remaining_ = 0;
    std::unique_ptr<ZarvoBasicThread> retriever_;
    zarvo_status requestStatus_ = ZARVO_OK;
    // The flags waited for change and are read under waitMutex_: a wake-up is never lost.
    bool stopped_ = false;
    bool allDataRead_ = false;
    bool postDataClosed_ = false;
    mutable std::mutex waitMutex_;
    std::condition_variable waitFlagChanged_;
    mutable std::mutex mutex_;
    std::vector<char> postData_;
};

} // namespace zarvo
