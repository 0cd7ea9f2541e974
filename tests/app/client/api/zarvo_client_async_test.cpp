// Asynchronous fetches through the C API: the callback orders, reads in
// pieces, POST data from a callback or pushed, the blocking variant, aborts,
// closes from inside a callback, second fetches, and a shutdown that meets
// a callback calling the API.
#include "app/client/api/zarvo_client_api.h"

#include "app/client/api/zarvo_client_api_singleton.h"
#include "app/client/api/zarvo_client_facade.h"
#include "app/client/impl/magic/magic_command.h"
#include "app/client/impl/magic/magic_command_registry.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/http_post/post_data_receiver_interface.h"
#include "base/log.h"
#include "support/configuration_test_dir.h"
#include "support/log_capture.h"
#include "support/sockets_test_config.h"
#include "support/test_session.h"
#include "support/threads_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarvo {
namespace {

using namespace std::chrono_literals;

// Answers "<path>:<POST data>" as "text/x-echo"; "/fails" fails.
class PostEchoCommand : public MagicCommand
{
public:
    explicit PostEchoCommand(const std::string& path) : MagicCommand(path, "", "", false) {}

    // Returning false is how "/fails" makes its fetch fail. The POST part is added only when a
    // receiver exists and receivePostData returns 0, so a request without POST data gives
    // "/about:" and one with "x=y" gives "/about:x=y|text/x-pushed". Both buffers are then this
    // method's to release with free.
    bool execute(MagicContext& context) override
    {
        if (path() == "/fails")
            return false;
        std::string body = path() + ":";
        char* data = nullptr;
        unsigned long size = 0;
        char* mimeType = nullptr;
        PostDataReceiverInterface* receiver = context.getPostDataReceiver();
        if (receiver && receiver->receivePostData(&data, size, &mimeType) == 0) {
            body.append(data, size);
            body += std::string("|") + mimeType;
            std::free(data);
            std::free(mimeType);
        }
        context.writeDocument(body, "text/x-echo");
        return true;
    }
};

// What one fetch delivered. Every callback may act on the resource first.
struct Fetch
{
    // Filled in by the fixture's init. The API gets the Fetch's own address as user data, so a
    // Fetch on a test's stack has to outlive its last callback; tests wait for the close, or for
    // the shutdown, before they return.
    zarvo_opaque_async_resource resource = nullptr;
    std::function<void(Fetch&, zarvo_async_status)> onCallback;
    // Sets how many reads a body takes: the 7 bytes of "/about:" arrive as 4 and 3.
    size_t readSize = 4;

    std::mutex mutex;
    std::condition_variable changed;
    // One entry per callback in order of arrival: the status, and the data value of a close or 0
    // for other statuses. It is never cleared, so a second fetch on the same Fetch would show up
    // as extra entries.
    std::vector<std::pair<int, uintptr_t>> calls;
    std::string mimeType;
    std::string body;
    std::thread::id thread;

    static void callback(zarvo_async_status status, void* data, void* userData)
    {
        auto& fetch = *static_cast<Fetch*>(userData);
        if (status == ZARVO_ASYNC_MIMETYPE)
            fetch.mimeType = static_cast<const char*>(data);
        // Runs before the call is recorded and without the mutex, so it may block or call the API
        // while the test thread uses delivered(). Whatever it writes, such as body, is complete
        // and visible to a test once waitClosed() has seen the close.
        if (fetch.onCallback)
            fetch.onCallback(fetch, status);
        std::lock_guard<std::mutex> lock(fetch.mutex);
        fetch.thread = std::this_thread::get_id();
        // For a close the number travels in the pointer itself and must not be dereferenced; for
        // the MIME type the pointer leads to text.
        fetch.calls.emplace_back(status, status == ZARVO_ASYNC_CLOSED ? reinterpret_cast<uintptr_t>(data) : 0);
        // Notifying while the lock is held keeps a waiting test from returning and destroying the
        // Fetch before this call is done with the condition variable.
        fetch.changed.notify_all();
    }
    // Reads everything in pieces of readSize.
    void readAll()
    {
        std::vector<char> buffer(readSize);
        uint64_t length = 0;
        // A read shorter than readSize marks the end. A body that is an exact multiple of readSize
        // takes one more read, which returns 0 bytes. A failed assertion leaves only readAll, and
        // the callback that called it goes on.
        do {
            ASSERT_EQ(ZARVO_OK, zarvoGetAsyncData(resource, buffer.data(), buffer.size(), &length));
            body.append(buffer.data(), length);
        } while (length == readSize);
    }
    bool waitClosed()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate looks at recorded calls, so a close that came before the wait is not
        // missed. The result is false if no close arrives in time.
        return changed.wait_for(lock, test::boundedWait, [&] {
            return !calls.empty() && calls.back().first == ZARVO_ASYNC_CLOSED;
        });
    }
    std::vector<std::pair<int, uintptr_t>> delivered()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

// Expected call lists as pairs of status and close value: MIME type, data ready and a close with 0
// for a success, a lone close with 18 for a failure.
const std::vector<std::pair<int, uintptr_t>> success = {{0, 0}, {1, 0}, {2, 0}};
const std::vector<std::pair<int, uintptr_t>> failure = {{2, 18}};

class ZarvoClientAsyncTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { zarvo_test::readTestConfiguration("disableLocalDiscovery=1\nlogSetting=*.trace\n"); }

    void SetUp() override
    {
        // The registry is reached through a static instance that outlasts one test, so it is
        // emptied before the two echo commands are added and again after the shutdown.
        MagicCommandRegistry::cleanup();
        for (const char* path : {"/about", "/fails"})
            MagicCommandRegistry::instance().add(std::unique_ptr<MagicCommand>(new PostEchoCommand(path)));
        ASSERT_EQ(ZARVO_OK, zarvoStartup(dataDir_.path().c_str()));
        Log::enableEnum(Log::DEFAULT, LogMask::all, __FILE__, __LINE__);
        ZarvoClientApiSingleton<ZarvoClientFacade>::accessInstance(false)->injectSession(session_);
        ASSERT_EQ(ZARVO_OK, zarvoOpenSessionBare(&handle_));
    }
    void TearDown() override
    {
        // Must also hold when the test has already shut the client down, as the last one does: a
        // repeated shutdown returns ZARVO_OK.
        EXPECT_EQ(ZARVO_OK, zarvoShutdown());
        MagicCommandRegistry::cleanup();
    }

    // A failed assertion here ends only this helper, not the calling test.
    void init(Fetch& fetch, const char* url) { ASSERT_EQ(ZARVO_OK, zarvoAsyncInit(handle_, &fetch.resource, url)); }

    ConfigurationTestDir dataDir_;
    std::shared_ptr<TestSession> session_ = TestSession::create();
    zarvo_opaque_handle handle_ = nullptr;
};

TEST_F(ZarvoClientAsyncTest, ASuccessDeliversMimeTypeDataAndCloseAndAFailureOnlyClose)
{
    Fetch ok;
    init(ok, "zarvo://self/about");
    ok.onCallback = [](Fetch& fetch, zarvo_async_status status) {
        if (status == ZARVO_ASYNC_DATA_READY)
            fetch.readAll();
    };
    ASSERT_EQ(ZARVO_OK, zarvoAsyncFetch(ok.resource, &Fetch::callback, &ok));
    ASSERT_TRUE(ok.waitClosed());
    EXPECT_EQ(success, ok.delivered());
    EXPECT_EQ("text/x-echo", ok.mimeType);
    EXPECT_EQ("/about:", ok.body);
    EXPECT_NE(std::this_thread::get_id(), ok.thread);

    Fetch failed;
    init(failed, "zarvo://self/fails");
    ASSERT_EQ(ZARVO_OK, zarvoAsyncFetch(failed.resource, &Fetch::callback, &failed));
    ASSERT_TRUE(failed.waitClosed());
    EXPECT_EQ(failure, failed.delivered());
    char byte = 0;
    uint64_t length = 0;
    // A failed fetch keeps its handle valid: reading gives ZARVO_FAILED, not
    // ZARVO_INVALID_RESOURCE, and the resource still has to be closed.
    EXPECT_EQ(ZARVO_FAILED, zarvoGetAsyncData(failed.resource, &byte, 1, &length));
    EXPECT_EQ(ZARVO_OK, zarvoAsyncClose(failed.resource));
    EXPECT_EQ(ZARVO_OK, zarvoAsyncClose(ok.resource));
}

TEST_F(ZarvoClientAsyncTest, UnknownHandlesAndAnAbortBeforeTheFetch)
{
    LogCapture log;
    Fetch fetch;
    char byte = 0;
    uint64_t length = 0;
    // Nothing has been initialised yet in this test, so no handle is valid. A non-null value
    // exercises the lookup of handles, not just a null check.
    const auto unknown = reinterpret_cast<zarvo_opaque_async_resource>(1);
    EXPECT_EQ(ZARVO_INVALID_RESOURCE, zarvoAsyncFetch(unknown, &Fetch::callback, &fetch));
    EXPECT_EQ(ZARVO_INVALID_RESOURCE, zarvoGetAsyncData(unknown, &byte, 1, &length));
    EXPECT_EQ(ZARVO_INVALID_RESOURCE, zarvoAbortAsync(unknown));
    EXPECT_EQ(ZARVO_INVALID_RESOURCE, zarvoAsyncClose(unknown));
    EXPECT_EQ(ZARVO_INVALID_RESOURCE, zarvoAsyncPostClose(unknown));
    EXPECT_TRUE(log.contains("Return ZARVO_INVALID_RESOURCE "));
    EXPECT_EQ(ZARVO_SESSION_REQUIRED, zarvoAsyncInit(nullptr, &fetch.resource, "zarvo://self/about"));

    init(fetch, "zarvo://self/about");
    EXPECT_NE(nullptr, fetch.resource);
    EXPECT_EQ(ZARVO_OK, zarvoAbortAsync(fetch.resource));
    // After an abort the two variants differ: the asynchronous one returns ZARVO_OK but delivers
    // no callback, while the blocking one reports ZARVO_FAILED.
    EXPECT_EQ(ZARVO_OK, zarvoAsyncFetch(fetch.resource, &Fetch::callback, &fetch));
    EXPECT_EQ(ZARVO_FAILED, zarvoAsyncFetchBlocking(fetch.resource, &Fetch::callback, &fetch));
    EXPECT_EQ(ZARVO_OK, zarvoAsyncClose(fetch.resource));
    EXPECT_TRUE(fetch.delivered().empty());
}

TEST_F(ZarvoClientAsyncTest, TheBlockingFetchRunsTheCallbacksOnTheCallersThread)
{
    Fetch fetch;
    init(fetch, "zarvo://self/about");
    fetch.readSize = 3;
    fetch.onCallback = [](Fetch& f, zarvo_async_status status) {
        if (status != ZARVO_ASYNC_DATA_READY)
            return;
        char byte = 0;
        // Starts at 9 so that the check for 0 proves the call wrote the length.
        uint64_t length = 9;
        // Capacity 0 copies nothing and does not end the wait for the reads.
        ASSERT_EQ(ZARVO_OK, zarvoGetAsyncData(f.resource, &byte, 0, &length));
        EXPECT_EQ(0u, length);
        f.readAll();
    };
    // No waitClosed() is needed: all callbacks, the close included, have run by the time this
    // returns.
    ASSERT_EQ(ZARVO_OK, zarvoAsyncFetchBlocking(fetch.resource, &Fetch::callback, &fetch));
    EXPECT_EQ(success, fetch.delivered());
    EXPECT_EQ(std::this_thread::get_id(), fetch.thread);
    EXPECT_EQ("/about:", fetch.body);
    // The resource has its retriever: a second fetch starts none.
    EXPECT_EQ(ZARVO_FAILED, zarvoAsyncFetchBlocking(fetch.resource, &Fetch::callback, &fetch));
    EXPECT_EQ(ZARVO_OK, zarvoAsyncFetch(fetch.resource, &Fetch::callback, &fetch));
    EXPECT_EQ(ZARVO_OK, zarvoAsyncClose(fetch.resource));
    EXPECT_EQ(success, fetch.delivered());
}

TEST_F(ZarvoClientAsyncTest, AReadBeforeDataReadyLetsCloseFollowAtOnce)
{
    Fetch fetch;
    init(fetch, "zarvo://self/about");
    char byte = 0;
    uint64_t length = 9;
    // This early read yields 0 bytes yet counts as a read. No handler reads at data ready here,
    // and the close still follows.
    ASSERT_EQ(ZARVO_OK, zarvoGetAsyncData(fetch.resource, &byte, 1, &length));
    EXPECT_EQ(0u, length);
    ASSERT_EQ(ZARVO_OK, zarvoAsyncFetch(fetch.resource, &Fetch::callback, &fetch));
    ASSERT_TRUE(fetch.waitClosed());
    EXPECT_EQ(success, fetch.delivered());
    EXPECT_EQ(ZARVO_OK, zarvoAsyncClose(fetch.resource));
}

TEST_F(ZarvoClientAsyncTest, AResourceClosedInItsOwnCallbackStillCloses)
{
    Fetch fetch;
    init(fetch, "zarvo://self/about");
    // The close call takes the place of reading. The remaining callback is still delivered, and
    // only the handle becomes invalid, as the abort at the end shows.
    fetch.onCallback = [](Fetch& f, zarvo_async_status status) {
        if (status == ZARVO_ASYNC_DATA_READY) {
            EXPECT_EQ(ZARVO_OK, zarvoAsyncClose(f.resource));
        }
    };
    ASSERT_EQ(ZARVO_OK, zarvoAsyncFetch(fetch.resource, &Fetch::callback, &fetch));
    ASSERT_TRUE(fetch.waitClosed());
    EXPECT_EQ(success, fetch.delivered());
    EXPECT_EQ(ZARVO_INVALID_RESOURCE, zarvoAbortAsync(fetch.resource));
}

// Hands out its chunks in turn, then the end.
struct PostSource
{
    // The first number is the status to return, except 2000, which marks a chunk that claims 2000
    // bytes and writes none.
    std::vector<std::pair<int, std::string>> chunks;
    size_t next = 0;

    static zarvo_async_post_data_status callback(char* buffer, uint64_t capacity, uint64_t* length, void* userData)
    {
        auto& source = *static_cast<PostSource*>(userData);
        if (source.next == source.chunks.size())
            return ZARVO_ASYNC_POST_DATA_END;
        const auto& chunk = source.chunks[source.next++];
        if (chunk.first == 2000) {
            *length = 2000;
            return ZARVO_ASYNC_POST_DATA;
        }
        EXPECT_EQ(1024u, capacity);
        std::copy(chunk.second.begin(), chunk.second.end(), buffer);
        *length = chunk.second.size();
        return static_cast<zarvo_async_post_data_status>(chunk.first);
    }
};

TEST_F(ZarvoClientAsyncTest, PostDataFromACallbackOrPushed)
{
    // A length above the buffer's capacity takes nothing; other results than 0 and 1 neither.
    LogCapture log;
    // Only "a=1" and the 1024 b's arrive. The oversized and the unknown result are dropped without
    // ending the collection, the empty chunk adds nothing, and the last one fills the buffer
    // exactly.
    PostSource source{{{0, "a=1"}, {2000, ""}, {7, "lost"}, {0, ""}, {0, std::string(1024, 'b')}}};
    Fetch collected;
    init(collected, "zarvo://self/about");
    ASSERT_EQ(ZARVO_OK, zarvoAsyncSetPostData(collected.resource, "text/x-form", &PostSource::callback, &source));
    // The echoed body is 10 + 1024 + 12 = 1046 bytes, so it takes ten full reads and one of 46.
    collected.readSize = 100;
    collected.onCallback = [](Fetch& f, zarvo_async_status status) {
        if (status == ZARVO_ASYNC_DATA_READY)
            f.readAll();
    };
    ASSERT_EQ(ZARVO_OK, zarvoAsyncFetchBlocking(collected.resource, &Fetch::callback, &collected));
    EXPECT_EQ("/about:a=1" + std::string(1024, 'b') + "|text/x-form", collected.body);
    EXPECT_TRUE(log.contains("reported 2000 bytes in a buffer of 1024, nothing taken"));

    Fetch pushed;
    init(pushed, "zarvo://self/about");
    pushed.onCallback = collected.onCallback;
    ASSERT_EQ(ZARVO_OK, zarvoAsyncSetPostDataNoCb(pushed.resource, "text/x-pushed"));
    ASSERT_EQ(ZARVO_OK, zarvoAsyncPostData(pushed.resource, "x=", 2));
    ASSERT_EQ(ZARVO_OK, zarvoAsyncFetch(pushed.resource, &Fetch::callback, &pushed));
    // Bytes may be pushed before and after the fetch starts and are joined in order;
    // zarvoAsyncPostClose then ends the collection, so it has to precede the wait.
    ASSERT_EQ(ZARVO_OK, zarvoAsyncPostData(pushed.resource, "y", 1));
    ASSERT_EQ(ZARVO_OK, zarvoAsyncPostClose(pushed.resource));
    ASSERT_TRUE(pushed.waitClosed());
    EXPECT_EQ("/about:x=y|text/x-pushed", pushed.body);

    // Without a POST mode the pushed bytes are not sent.
    Fetch plain;
    init(plain, "zarvo://self/about");
    plain.onCallback = collected.onCallback;
    ASSERT_EQ(ZARVO_OK, zarvoAsyncPostData(plain.resource, "z", 1));
    ASSERT_EQ(ZARVO_OK, zarvoAsyncFetchBlocking(plain.resource, &Fetch::callback, &plain));
    EXPECT_EQ("/about:", plain.body);
}

TEST_F(ZarvoClientAsyncTest, AnAbortDuringPostCollectionStillSendsTheRequestButReadsFail)
{
    Fetch fetch;
    init(fetch, "zarvo://self/about");
    ASSERT_EQ(ZARVO_OK, zarvoAsyncSetPostDataNoCb(fetch.resource, "text/x-pushed"));
    ASSERT_EQ(ZARVO_OK, zarvoAsyncPostData(fetch.resource, "x", 1));
    ASSERT_EQ(ZARVO_OK, zarvoAsyncFetch(fetch.resource, &Fetch::callback, &fetch));
    // The collection is still open, as zarvoAsyncPostClose is never called; the abort is what ends
    // it. All three callbacks arrive although nothing is read.
    ASSERT_EQ(ZARVO_OK, zarvoAbortAsync(fetch.resource));
    ASSERT_TRUE(fetch.waitClosed());
    EXPECT_EQ(success, fetch.delivered());
    char byte = 0;
    uint64_t length = 0;
    EXPECT_EQ(ZARVO_FAILED, zarvoGetAsyncData(fetch.resource, &byte, 1, &length));
}

TEST_F(ZarvoClientAsyncTest, AShutdownDuringACallbackThatCallsTheApiEnds)
{
    Fetch fetch;
    init(fetch, "zarvo://self/about");
    std::promise<void> inCallback;
    std::promise<void> shutdownCalled;
    std::shared_future<void> shutdownStarted = shutdownCalled.get_future().share();
    // Written on the callback's thread and read by the test only after the shutdown, which waits
    // for that thread, has returned.
    zarvo_status lateRead = ZARVO_OK;
    fetch.onCallback = [&](Fetch& f, zarvo_async_status status) {
        if (status != ZARVO_ASYNC_DATA_READY)
            return;
        inCallback.set_value();
        shutdownStarted.wait_for(test::boundedWait);
        // Reads get in until the shutdown holds the lock exclusively and waits for this thread.
        char byte = 0;
        uint64_t length = 0;
        // The shutdown is announced just before it is called, so the first reads may still
        // succeed. The loop ends at the first ZARVO_NOT_STARTED, or after 10000 rounds so that a
        // missing refusal fails the test instead of hanging it.
        for (int i = 0; i < 10000 && lateRead != ZARVO_NOT_STARTED; ++i) {
            lateRead = zarvoGetAsyncData(f.resource, &byte, 0, &length);
            std::this_thread::sleep_for(1ms);
        }
    };
    ASSERT_EQ(ZARVO_OK, zarvoAsyncFetch(fetch.resource, &Fetch::callback, &fetch));
    ASSERT_EQ(std::future_status::ready, inCallback.get_future().wait_for(test::boundedWait));
    // The shutdown needs its own thread so that the test can bound the wait for it and report a
    // deadlock with the callback.
    auto shutdown = std::async(std::launch::async, [&] {
        shutdownCalled.set_value();
        return zarvoShutdown();
    });
    ASSERT_EQ(std::future_status::ready, shutdown.wait_for(test::boundedWait));
    EXPECT_EQ(ZARVO_OK, shutdown.get());
    EXPECT_EQ(ZARVO_NOT_STARTED, lateRead);
    // There is no waitClosed() before this: the close was delivered before the shutdown returned.
    EXPECT_EQ(success, fetch.delivered());
}

} // namespace
} // namespace zarvo
