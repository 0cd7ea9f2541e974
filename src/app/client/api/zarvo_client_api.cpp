// The C functions: each wraps exactly one call into a process-wide back end,
// inside the call frame (trace lines and the shared API lock). Exceptions
// never cross this boundary: the back ends report statuses.
#include "app/client/api/zarvo_client_api.h"

#include "app/client/api/api_callback_thread.h"
#include "app/client/api/zarvo_client_api_singleton.h"
#include "app/client/api/zarvo_client_async.h"
#include "app/client/api/zarvo_client_facade.h"
#include "app/client/api/zarvo_client_stream.h"
#include "app/client/api/zarvo_client_tunnel.h"
#include "base/log.h"
#include "base/version.h"
#include "util/zarvo_io_service.h"

#include <boost/thread/locks.hpp>
#include <boost/thread/shared_mutex.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

// Turns calls from C into calls on four back ends: facade, async, stream and tunnel. A typical
// function checks its pointers, then hands a lambda to callFacade, callAsync, callStream or
// callTunnel; these meet in callShared, which traces, takes access_ shared, fetches the back end,
// runs the lambda and turns exceptions into ZARVO_FAILED. zarvoShutdown takes the same lock
// exclusively, clears the back ends and replaces them. shutdownsPending_, callDepth_ and
// callbackThread_ decide whether a call waits for a shutdown, enters at once or gives up. A few
// functions that need no back end skip callShared.
ZARVO_LOG_MODULE(API);

namespace zarvo {

namespace {

// Indexed by status value, so the order must match the ZARVO_ status defines: entry 3 is the text
// for ZARVO_NOT_STARTED, entry 26 that for ZARVO_FAILED_WITH_JSON_ERROR. A text inserted in the
// middle would shift the meaning of every later status.
const char* const statusTexts[] = {
    "operation successful",
    "no user profile found in home directory",
    "could not read config file",
    "zarvoStartup() was not invoked successfully as the first api function",
    "operation requires a valid session",
    "certificate or private key files could not be opened",
    "private key could not be decrypted with specified password",
    "could not login to portal to sign cert (invalid email/password for active portal (urlPortalDomain in config))",
    "portal failed when signing certificate request ",
    "could not save signed certificate",
    "could not sign up with specified email address as it is already in use",
    "could not sign up with specified email address as it is invalid",
    "no network available",
    "could not connect to specified host",
    "peer does not support streaming",
    "an invalid stream handle was specified",
    "data is pending",
    "buffer is full",
    "an unspecified error occurred, necessary to check logfile to find out what actually went wrong",
    "invalid tunnel",
    "illegal parameter",
    "invalid resource",
    "invalid stream option",
    "invalid Stream option argument",
    "the operation was aborted",
    "the stream was closed",
    "the operation failed with a detailed json error message",
    "",
};

// Shared by every call, exclusive for shutdown. It exists before main, so
// no call can meet it unmade.
boost::shared_mutex access_;

// Shutdowns under way. While there is one, a call that is not already inside
// an API call waits for it to end before it takes the API lock: otherwise a
// steady stream of calls could keep shutdown from ever getting the lock.
// Changed under the mutex (which the wait needs); read without it, so that a
// call pays no mutex while no shutdown is under way.
std::mutex shutdownMutex_;
// Signalled whenever one shutdown ends, not only the last one; waiters therefore test the count
// again before they go on.
std::condition_variable shutdownEnded_;
// A count and not a flag, because several threads may call zarvoShutdown at once. With two under
// way, the end of the first takes it from 2 to 1 and waiting calls stay asleep until it reaches 0.
std::atomic<int> shutdownsPending_{0};
// How deep the calling thread is in API calls: a callback that calls the
// API again from inside a call must get in, or it would wait for itself.
thread_local int callDepth_ = 0;

// Counts one shutdown as pending for as long as the object lives. It has to be declared before the
// exclusive lock is taken, so that destruction in reverse order ends the pending state only after
// the lock is free.
class ShutdownPending
{
public:
    ShutdownPending()
    {
        std::lock_guard<std::mutex> lock(shutdownMutex_);
        ++shutdownsPending_;
    }
    ~ShutdownPending()
    {
        {
            // The decrement needs the mutex: without it, the count could drop and the notification
            // go out between a waiter's test of the count and its falling asleep, and that waiter
            // would miss the wake-up.
            std::lock_guard<std::mutex> lock(shutdownMutex_);
            --shutdownsPending_;
        }
        // Sent after the inner block has released the mutex, so woken threads need not queue
        // behind this one. All are woken, since any number of calls may be waiting.
        shutdownEnded_.notify_all();
    }
    ShutdownPending(const ShutdownPending&) = delete;
    ShutdownPending& operator=(const ShutdownPending&) = delete;
};

// Set on threads that run application callbacks outside any API call.
thread_local bool callbackThread_ = false;

// Gives only a snapshot, which may be out of date at once. That is enough: a caller that sees a
// shutdown checks again under the mutex, and one that misses a shutdown just starting is still
// held back by access_ itself.
bool shutdownPending()
{
    return shutdownsPending_ != 0;
}

// Holds access_ shared for one API call, and can be nested on the same thread. Acquisition can
// fail only on a marked callback thread outside any API call, so code that goes on to use a back
// end must ask acquired() first.
class SharedApiLock
{
public:
    SharedApiLock()
    {
        // A callback thread that is already inside an API call takes the other branch: its outer
        // call holds the lock shared, so no shutdown can have the lock exclusively and there is
        // nothing to give up for.
        if (callbackThread_ && callDepth_ == 0) {
            // Shutdown may be joining this very thread while it holds the lock
            // exclusively: give up once a shutdown is under way. Only a
            // shutdown keeps the lock from a shared taker, and it counts
            // itself pending from before it asks for the lock until after it
            // has let go, so a refused try with none pending means that
            // shutdown has just ended: try again, there is nothing to wait for.
            while (!access_.try_lock_shared()) {
                // Leaving here keeps acquired_ false and callDepth_ unchanged, so the destructor
                // does nothing and callShared answers ZARVO_NOT_STARTED.
                if (shutdownPending())
                    return;
            }
        } else {
            // Nested calls must skip this wait. The shutdown is waiting for the outer call's
            // shared lock, so an inner call that waited for the shutdown would leave both stuck.
            if (callDepth_ == 0 && shutdownPending()) {
                std::unique_lock<std::mutex> lock(shutdownMutex_);
                // The predicate covers both a shutdown that ended before the mutex was taken and
                // wake-ups while another is still pending. A new shutdown may begin right after
                // this returns; lock_shared below then simply waits while that one holds the lock.
                shutdownEnded_.wait(lock, [] { return shutdownsPending_ == 0; });
            }
            access_.lock_shared();
        }
        // Set only once the lock is really held, so that the destructor releases exactly what was
        // taken.
        acquired_ = true;
        ++callDepth_;
    }
    ~SharedApiLock()
    {
        if (!acquired_)
            return;
        // The depth is kept per thread and goes up and down with each nested lock: a call made
        // from a callback inside another call runs at depth 2 and returns to 1, and only the
        // outermost brings it back to 0.
        --callDepth_;
        access_.unlock_shared();
    }
    SharedApiLock(const SharedApiLock&) = delete;
    SharedApiLock& operator=(const SharedApiLock&) = delete;

    bool acquired() const { return acquired_; }

private:
    bool acquired_ = false;
};

// Writes a trace line at construction and another at destruction, so every way out of a function
// is covered. It keeps the bare pointer to the name, which must outlive it; the callers here pass
// string literals.
class ClientApiCallTracker
{
public:
    explicit ClientApiCallTracker(const char* name) : name_(name) { ZLOG_TRACE << "Entering " << name_; }
    ~ClientApiCallTracker() { ZLOG_TRACE << "Exiting " << name_; }
    ClientApiCallTracker(const ClientApiCallTracker&) = delete;
    ClientApiCallTracker& operator=(const ClientApiCallTracker&) = delete;

private:
    const char* name_;
};

// Call frame S: the back end's reference goes before the lock does. An
// exception (no thread or memory to be had) ends here as a status.
template <typename Backend, typename Call> zarvo_status callShared(const char* name, Call&& call)
{
    // Declared before the lock, so the entering line is issued before any wait for a shutdown, and
    // the exiting line after the lock has been released.
    ClientApiCallTracker tracker(name);
    SharedApiLock lock;
    if (!lock.acquired())
        return ZARVO_NOT_STARTED;
    try {
        // The back end is reached through a temporary that lives until the end of this statement,
        // so it is held throughout the call, and let go before the lock's destructor runs. The
        // call's status is returned unchanged.
        return call(*ZarvoClientApiSingleton<Backend>::accessInstance(false));
    } catch (const std::exception& e) {
        // The text goes to the log only; the caller sees no more than ZARVO_FAILED.
        ZLOG_ERROR << name << " failed: " << e.what();
    } catch (...) {
        // Catches what does not derive from std::exception. Nothing may pass this point, because
        // the callers above are C functions whose own callers may be unable to handle a C++
        // exception.
        ZLOG_ERROR << name << " failed";
    }
    return ZARVO_FAILED;
}

// The lambdas given to this and the three helpers below capture the C function's parameters by
// reference. That holds only because callShared runs them on the calling thread before it returns;
// a helper that stored or queued the lambda would leave those references dangling.
template <typename Call> zarvo_status callFacade(const char* name, Call&& call)
{
    return callShared<ZarvoClientFacade>(name, std::forward<Call>(call));
}

template <typename Call> zarvo_status callAsync(const char* name, Call&& call)
{
    return callShared<ZarvoClientAsync>(name, std::forward<Call>(call));
}

template <typename Call> zarvo_status callStream(const char* name, Call&& call)
{
    return callShared<ZarvoClientStream>(name, std::forward<Call>(call));
}

template <typename Call> zarvo_status callTunnel(const char* name, Call&& call)
{
    return callShared<ZarvoClientTunnel>(name, std::forward<Call>(call));
}

// A NULL where none is allowed is answered before any back end is asked,
// so also before start-up.
template <typename... Pointers> bool given(const Pointers*... pointers)
{
    // True only if each pointer is non-null. Callbacks are function pointers, not pointers to
    // objects, and are compared with nullptr by the functions that take them.
    return ((pointers != nullptr) && ...);
}

} // namespace

// Marks the calling thread, so it must run on the callback thread itself, before that thread's
// first callback. Nothing here takes the mark back. From then on, API calls made there outside any
// other call may answer ZARVO_NOT_STARTED during a shutdown instead of blocking.
void markApiCallbackThread()
{
    callbackThread_ = true;
}

} // namespace zarvo

using zarvo::callAsync;
using zarvo::callFacade;
using zarvo::callStream;
using zarvo::callTunnel;
using zarvo::given;
using zarvo::ZarvoClientAsync;
using zarvo::ZarvoClientFacade;
using zarvo::ZarvoClientStream;
using zarvo::ZarvoClientTunnel;

extern "C" {

zarvo_status zarvoOpenSession(zarvo_opaque_handle* session, const char* email, const char* password)
{
    // Refused before the call frame is entered, so a call with a NULL argument leaves no trace
    // lines and never waits for a shutdown. The same goes for the pointer checks in the functions
    // below.
    if (!given(session, email, password))
        return ZARVO_ILLEGAL_PARAMETER;
    return callFacade("zarvoOpenSession",
                      [&](ZarvoClientFacade& facade) { return facade.openSession(session, email, password); });
}

zarvo_status zarvoOpenSessionBare(zarvo_opaque_handle* session)
{
    if (!given(session))
        return ZARVO_ILLEGAL_PARAMETER;
    return callFacade("zarvoOpenSessionBare", [&](ZarvoClientFacade& facade) { return facade.openSession(session); });
}

zarvo_status zarvoCloseSession(zarvo_opaque_handle session)
{
    // The handle is not examined here, not even for NULL. As an opaque key it is passed on, and
    // the back end's answer becomes the status; the other functions that take handles do the same.
    return callFacade("zarvoCloseSession", [&](ZarvoClientFacade& facade) { return facade.closeSession(session); });
}

zarvo_status zarvoSetBasestationAuthJson(zarvo_opaque_handle session, const char* json)
{
    // json goes through unchecked because NULL is a valid argument here.
    return callFacade("zarvoSetBasestationAuthJson",
                      [&](ZarvoClientFacade& facade) { return facade.setBasestationAuthJson(session, json); });
}

zarvo_status zarvoSetLocalConnectionPsk(zarvo_opaque_handle session, const char* deviceHost, const uint8_t* keyId,
                                        const uint8_t* key)
{
    if (!given(deviceHost, keyId, key))
        return ZARVO_ILLEGAL_PARAMETER;
    // The trace and error lines carry the name zarvoSetLocalSharedSecret, not that of the C
    // function; look for that name in the log.
    return callFacade("zarvoSetLocalSharedSecret", [&](ZarvoClientFacade& facade) {
        return facade.setLocalSharedSecret(session, deviceHost, keyId, key);
    });
}

zarvo_status zarvoRpcSetDefaultInterface(zarvo_opaque_handle session, const char* interfaceXml, char** error)
{
    // error is left out of the check because the caller may decline the error text; the facade
    // receives the NULL as it is.
    if (!given(interfaceXml))
        return ZARVO_ILLEGAL_PARAMETER;
    return callFacade("zarvoRpcSetDefaultInterface", [&](ZarvoClientFacade& facade) {
        return facade.rpcSetDefaultInterface(session, interfaceXml, error);
    });
}

zarvo_status zarvoRpcSetInterface(zarvo_opaque_handle session, const char* deviceHost, const char* interfaceXml,
                                  char** error)
{
    if (!given(deviceHost, interfaceXml))
        return ZARVO_ILLEGAL_PARAMETER;
    return callFacade("zarvoRpcSetInterface", [&](ZarvoClientFacade& facade) {
        return facade.rpcSetInterface(session, deviceHost, interfaceXml, error);
    });
}

zarvo_status zarvoRpcInvoke(zarvo_opaque_handle session, const char* url, char** json)
{
    // json must be given even by callers who care only for the status, as it also carries the
    // error document.
    if (!given(url, json))
        return ZARVO_ILLEGAL_PARAMETER;
    return callFacade("zarvoRpcInvoke", [&](ZarvoClientFacade& facade) { return facade.rpcInvoke(session, url, json); });
}

zarvo_status zarvoFetchUrl(zarvo_opaque_handle session, const char* url, char** result, uint64_t* length,
                           char** mimeType)
{
    if (!given(url, result, length, mimeType))
        return ZARVO_ILLEGAL_PARAMETER;
    return callFacade("zarvoFetchUrl", [&](ZarvoClientFacade& facade) {
        return facade.fetchUrl(session, url, result, length, mimeType);
    });
}

zarvo_status zarvoSubmitPostData(zarvo_opaque_handle session, const char* url, const char* postData,
                                 uint64_t postDataLength, const char* postDataMimeType, char** result,
                                 uint64_t* length, char** mimeType)
{
    // An empty body may come as NULL with length 0, but NULL with length 5 is refused, as there
    // would be nothing to read the 5 bytes from. postDataMimeType is passed on unchecked.
    if (!given(url, result, length, mimeType) || (postData == nullptr && postDataLength != 0))
        return ZARVO_ILLEGAL_PARAMETER;
    return callFacade("zarvoSubmitPostData", [&](ZarvoClientFacade& facade) {
        return facade.submitPostData(session, url, postData, postDataLength, postDataMimeType, result, length,
                                     mimeType);
    });
}

zarvo_status zarvoTunnelOpenTcp(zarvo_opaque_tunnel* tunnel, zarvo_opaque_handle session, int localPort,
                                const char* deviceHost, const char* remoteHost, int remotePort)
{
    // Refused before any tunnel is made, never truncated to some other port.
    if (!given(tunnel, deviceHost) || localPort < 0 || localPort > UINT16_MAX)
        return ZARVO_ILLEGAL_PARAMETER;
    return callTunnel("zarvoTunnelOpenTcp", [&](ZarvoClientTunnel& tunnels) {
        // After the range check the cast loses nothing: 65535 passes and fits in 16 bits, while
        // 65536, which would have become 0 and so meant any free port, has already been refused.
        // remoteHost may still be NULL here and goes through mapRemoteHost first; remotePort is
        // passed on as an int, without a range check at this level.
        return tunnels.tunnelOpenTcp(tunnel, session, static_cast<uint16_t>(localPort), deviceHost,
                                     ZarvoClientTunnel::mapRemoteHost(remoteHost), remotePort);
    });
}

zarvo_status zarvoTunnelClose(zarvo_opaque_tunnel tunnel)
{
    return callTunnel("zarvoTunnelClose", [&](ZarvoClientTunnel& tunnels) { return tunnels.tunnelClose(tunnel); });
}

zarvo_status zarvoTunnelInfo(zarvo_opaque_tunnel tunnel, zarvo_tunnel_info_selector selector, size_t bufferSize,
                             void* buffer)
{
    // A C caller may pass any int: it is read as one, never as the enumeration,
    // whose C++ range ends at 3.
    static_assert(sizeof selector == sizeof(int), "the selector travels as an int");
    int selectorValue = 0;
    // Copies the raw bytes instead of converting the enumeration, so an out-of-range value such as
    // 7 reaches tunnelInfo unchanged, to be judged there. The assertion above keeps the two sizes
    // equal, without which the copy would read too much or too little. buffer is not checked,
    // since a NULL one is no error for this function.
    std::memcpy(&selectorValue, &selector, sizeof selectorValue);
    return callTunnel("zarvoTunnelInfo", [&](ZarvoClientTunnel& tunnels) {
        return tunnels.tunnelInfo(tunnel, selectorValue, bufferSize, buffer);
    });
}

zarvo_status zarvoAsyncInit(zarvo_opaque_handle session, zarvo_opaque_async_resource* resource, const char* url)
{
    if (!given(resource, url))
        return ZARVO_ILLEGAL_PARAMETER;
    return callAsync("zarvoAsyncInit", [&](ZarvoClientAsync& async) { return async.asyncInit(session, resource, url); });
}

zarvo_status zarvoAsyncClose(zarvo_opaque_async_resource resource)
{
    return callAsync("zarvoAsyncClose", [&](ZarvoClientAsync& async) { return async.asyncClose(resource); });
}

zarvo_status zarvoAsyncSetPostData(zarvo_opaque_async_resource resource, const char* postDataMimeType,
                                   zarvo_async_post_data_callback callback, void* userData)
{
    // userData is not checked: NULL is a fair value for a caller that needs no context.
    if (!given(postDataMimeType) || callback == nullptr)
        return ZARVO_ILLEGAL_PARAMETER;
    return callAsync("zarvoAsyncSetPostData", [&](ZarvoClientAsync& async) {
        return async.asyncSetPostData(resource, postDataMimeType, callback, userData);
    });
}

zarvo_status zarvoAsyncSetPostDataNoCb(zarvo_opaque_async_resource resource, const char* postDataMimeType)
{
    if (!given(postDataMimeType))
        return ZARVO_ILLEGAL_PARAMETER;
    return callAsync("zarvoAsyncSetPostDataNoCb", [&](ZarvoClientAsync& async) {
        return async.asyncSetPostDataNoCb(resource, postDataMimeType);
    });
}

zarvo_status zarvoAsyncPostData(zarvo_opaque_async_resource resource, const char* data, uint64_t length)
{
    // An empty piece may be NULL with length 0; NULL with any other length is refused.
    if (data == nullptr && length != 0)
        return ZARVO_ILLEGAL_PARAMETER;
    return callAsync("zarvoAsyncPostData",
                     [&](ZarvoClientAsync& async) { return async.asyncPostData(resource, data, length); });
}

zarvo_status zarvoAsyncPostClose(zarvo_opaque_async_resource resource)
{
    return callAsync("zarvoAsyncPostClose", [&](ZarvoClientAsync& async) { return async.asyncPostClose(resource); });
}

zarvo_status zarvoAsyncFetch(zarvo_opaque_async_resource resource, zarvo_async_callback callback, void* userData)
{
    if (callback == nullptr)
        return ZARVO_ILLEGAL_PARAMETER;
    return callAsync("zarvoAsyncFetch",
                     [&](ZarvoClientAsync& async) { return async.asyncFetch(resource, callback, userData); });
}

zarvo_status zarvoAsyncFetchBlocking(zarvo_opaque_async_resource resource, zarvo_async_callback callback,
                                     void* userData)
{
    if (callback == nullptr)
        return ZARVO_ILLEGAL_PARAMETER;
    // The shared lock is held for the whole fetch, callbacks included. API calls made from those
    // callbacks are nested, so they get in even while a shutdown is pending, and the shutdown
    // waits until the fetch has returned.
    return callAsync("zarvoAsyncFetchBlocking",
                     [&](ZarvoClientAsync& async) { return async.asyncFetchBlocking(resource, callback, userData); });
}

zarvo_status zarvoGetAsyncData(zarvo_opaque_async_resource resource, char* buffer, uint64_t bufferSize,
                               uint64_t* length)
{
    // length is always needed, but a buffer of size 0 may be NULL.
    if (!given(length) || (buffer == nullptr && bufferSize != 0))
        return ZARVO_ILLEGAL_PARAMETER;
    return callAsync("zarvoGetAsyncData", [&](ZarvoClientAsync& async) {
        return async.getAsyncData(resource, buffer, bufferSize, length);
    });
}

zarvo_status zarvoAbortAsync(zarvo_opaque_async_resource resource)
{
    return callAsync("zarvoAbortAsync", [&](ZarvoClientAsync& async) { return async.abortAsync(resource); });
}

zarvo_status zarvoStreamOpen(zarvo_opaque_stream* stream, zarvo_opaque_handle session, const char* deviceHost)
{
    if (!given(stream, deviceHost))
        return ZARVO_ILLEGAL_PARAMETER;
    return callStream("zarvoStreamOpen",
                      [&](ZarvoClientStream& streams) { return streams.streamOpen(stream, session, deviceHost); });
}

zarvo_status zarvoStreamClose(zarvo_opaque_stream stream)
{
    return callStream("zarvoStreamClose", [&](ZarvoClientStream& streams) { return streams.streamClose(stream); });
}

zarvo_status zarvoStreamRead(zarvo_opaque_stream stream, char** data, size_t* length)
{
    if (!given(data, length))
        return ZARVO_ILLEGAL_PARAMETER;
    // The lock stays shared while the read waits for data, so zarvoShutdown cannot start clearing
    // before the read returns. The stream's receive timeout thus also bears on how long a shutdown
    // may take.
    return callStream("zarvoStreamRead",
                      [&](ZarvoClientStream& streams) { return streams.streamRead(stream, data, length); });
}

zarvo_status zarvoStreamReadIntoBuf(zarvo_opaque_stream stream, char* buffer, size_t bufferSize, size_t* length)
{
    if (!given(length) || (buffer == nullptr && bufferSize != 0))
        return ZARVO_ILLEGAL_PARAMETER;
    return callStream("zarvoStreamReadIntoBuf", [&](ZarvoClientStream& streams) {
        return streams.streamReadIntoBuf(stream, buffer, bufferSize, length);
    });
}

zarvo_status zarvoStreamWrite(zarvo_opaque_stream stream, const char* data, size_t length)
{
    if (data == nullptr && length != 0)
        return ZARVO_ILLEGAL_PARAMETER;
    return callStream("zarvoStreamWrite",
                      [&](ZarvoClientStream& streams) { return streams.streamWrite(stream, data, length); });
}

zarvo_status zarvoStreamConnectionType(zarvo_opaque_stream stream, zarvo_connection_type* type)
{
    if (!given(type))
        return ZARVO_ILLEGAL_PARAMETER;
    return callStream("zarvoStreamConnectionType",
                      [&](ZarvoClientStream& streams) { return streams.streamConnectionType(stream, type); });
}

zarvo_status zarvoStreamSetOption(zarvo_opaque_stream stream, zarvo_stream_option option, const void* value,
                                  size_t valueSize)
{
    // Has its own status, unlike the NULL checks elsewhere. The option number and valueSize are
    // left for the back end to judge.
    if (value == nullptr)
        return ZARVO_BAD_STREAM_OPTION_ARGUMENT;
    return callStream("zarvoStreamSetOption", [&](ZarvoClientStream& streams) {
        return streams.streamSetOption(stream, option, value, valueSize);
    });
}

zarvo_status zarvoGetSessionToken(zarvo_opaque_handle session, char* buffer, size_t bufferSize, size_t* length)
{
    // Unlike zarvoStreamReadIntoBuf, this refuses a NULL buffer even when bufferSize is 0.
    if (!given(buffer, length))
        return ZARVO_ILLEGAL_PARAMETER;
    return callFacade("zarvoGetSessionToken", [&](ZarvoClientFacade& facade) {
        return facade.getSessionToken(session, buffer, bufferSize, length);
    });
}

zarvo_status zarvoVersion(int* major, int* minor)
{
    if (!given(major, minor))
        return ZARVO_ILLEGAL_PARAMETER;
    zarvo::ClientApiCallTracker tracker("zarvoVersion");
    // acquired() is not asked, because no back end is used below: the version numbers are given
    // even if the lock was refused during a shutdown.
    zarvo::SharedApiLock lock;
    *major = static_cast<int>(zarvo::versionMajor());
    *minor = static_cast<int>(zarvo::versionMinor());
    return ZARVO_OK;
}

zarvo_status zarvoVersionString(char** version)
{
    if (!given(version))
        return ZARVO_ILLEGAL_PARAMETER;
    zarvo::ClientApiCallTracker tracker("zarvoVersionString");
    const std::string text = zarvo::Version().versionString();
    *version = static_cast<char*>(std::malloc(text.size() + 1));
    // The text comes from malloc to match the free in zarvoFree. If that fails, *version has
    // already been set to NULL.
    if (!*version)
        return ZARVO_FAILED;
    // Copies the terminating NUL as well: a text of 5 characters takes 6 bytes.
    std::memcpy(*version, text.c_str(), text.size() + 1);
    return ZARVO_OK;
}

zarvo_status zarvoStartup(const char* homeDirectory)
{
    return callFacade("zarvoStartup", [&](ZarvoClientFacade& facade) {
        // Logging starts before initialize, so that it is already running when the facade does its
        // work. Being inside the lambda, a start that throws is also reported as ZARVO_FAILED.
        zarvo::LogHandle::start();
        return facade.initialize(homeDirectory);
    });
}

zarvo_status zarvoShutdown(void)
{
    using zarvo::ZarvoClientApiSingleton;
    zarvo::ClientApiCallTracker tracker("zarvoShutdown");
    // Released last, after the lock: calls that waited for this shutdown
    // then meet fresh back ends.
    zarvo::ShutdownPending pending;
    // Taken in two steps because upgrade ownership lets shared holders in while it waits for them
    // to leave. A plain exclusive request would hold back new shared takers, including a nested
    // call whose outer call must finish first, and neither side would move. Only one thread can
    // have upgrade ownership, so a second shutdown waits here until the first is done.
    boost::upgrade_lock<boost::shared_mutex> upgrade(zarvo::access_);
    boost::upgrade_to_unique_lock<boost::shared_mutex> exclusive(upgrade);
    ZLOG_TRACE << "zarvoShutdown called";
    // All four back ends are cleared before the first is replaced, so each kind still has its old
    // instance while the others wind down. The facade is cleared first and replaced last.
    ZarvoClientApiSingleton<ZarvoClientFacade>::accessInstance(false)->clear();
    ZarvoClientApiSingleton<ZarvoClientTunnel>::accessInstance(false)->clear();
    ZarvoClientApiSingleton<ZarvoClientAsync>::accessInstance(false)->clear();
    ZarvoClientApiSingleton<ZarvoClientStream>::accessInstance(false)->clear();
    ZarvoClientApiSingleton<ZarvoClientTunnel>::accessInstance(true);
    ZarvoClientApiSingleton<ZarvoClientAsync>::accessInstance(true);
    ZarvoClientApiSingleton<ZarvoClientStream>::accessInstance(true);
    ZarvoClientApiSingleton<ZarvoClientFacade>::accessInstance(true);
    // Comes after the back ends have been cleared and replaced, so the I/O service is still there
    // while they wind down. Logging stops last, to cover the steps before it.
    zarvo::ZarvoIoServiceSingleton::cleanup();
    zarvo::LogHandle::stop();
    return ZARVO_OK;
}

zarvo_status zarvoSetApplicationName(const char* name)
{
    if (!given(name))
        return ZARVO_ILLEGAL_PARAMETER;
    return callFacade("zarvoSetApplicationName",
                      [&](ZarvoClientFacade& facade) { return facade.setApplicationName(name); });
}

zarvo_status zarvoInstallDefaultStaticResources(const char* directory)
{
    return callFacade("zarvoInstallDefaultStaticResources",
                      [&](ZarvoClientFacade& facade) { return facade.installDefaultStaticResources(directory); });
}

zarvo_status zarvoSetStaticResourceDir(const char* directory)
{
    return callFacade("zarvoSetStaticResourceDir",
                      [&](ZarvoClientFacade& facade) { return facade.setStaticResourceDir(directory); });
}

zarvo_status zarvoSetOption(const char* name, const char* value)
{
    if (!given(name, value))
        return ZARVO_ILLEGAL_PARAMETER;
    return callFacade("zarvoSetOption", [&](ZarvoClientFacade& facade) { return facade.setOption(name, value); });
}

} // extern "C"

// Stands between two extern "C" blocks on purpose: moving it into either would change its exported
// name and no longer match its declaration in the header.
zarvo_status zarvoLookupExistingProfile(char** profileId)
{
    if (!given(profileId))
        return ZARVO_ILLEGAL_PARAMETER;
    return callFacade("zarvoLookupExistingProfile",
                      [&](ZarvoClientFacade& facade) { return facade.lookupExistingProfile(profileId); });
}

extern "C" {

zarvo_status zarvoCreateProfile(const char* email, const char* password)
{
    if (!given(email, password))
        return ZARVO_ILLEGAL_PARAMETER;
    return callFacade("zarvoCreateProfile",
                      [&](ZarvoClientFacade& facade) { return facade.createProfile(email, password); });
}

zarvo_status zarvoSignup(const char* email, const char* password)
{
    if (!given(email, password))
        return ZARVO_ILLEGAL_PARAMETER;
    return callFacade("zarvoSignup", [&](ZarvoClientFacade& facade) { return facade.signup(email, password); });
}

zarvo_status zarvoResetAccountPassword(const char* email)
{
    if (!given(email))
        return ZARVO_ILLEGAL_PARAMETER;
    return callFacade("zarvoResetAccountPassword",
                      [&](ZarvoClientFacade& facade) { return facade.resetAccountPassword(email); });
}

zarvo_status zarvoCreateSelfSignedProfile(const char* profileId, const char* password)
{
    if (!given(profileId, password))
        return ZARVO_ILLEGAL_PARAMETER;
    return callFacade("zarvoCreateSelfSignedProfile",
                      [&](ZarvoClientFacade& facade) { return facade.createSelfSignedProfile(profileId, password); });
}

zarvo_status zarvoRemoveProfile(const char* profileId)
{
    if (!given(profileId))
        return ZARVO_ILLEGAL_PARAMETER;
    return callFacade("zarvoRemoveProfile", [&](ZarvoClientFacade& facade) { return facade.removeProfile(profileId); });
}

zarvo_status zarvoGetFingerprint(const char* profileId, uint8_t fingerprint[16])
{
    // The array parameter is really a plain pointer, so it can be tested for NULL, but its size of
    // 16 is not enforced: the caller must provide that much room.
    if (!given(profileId, fingerprint))
        return ZARVO_ILLEGAL_PARAMETER;
    return callFacade("zarvoGetFingerprint",
                      [&](ZarvoClientFacade& facade) { return facade.getFingerprint(profileId, fingerprint); });
}

zarvo_status zarvoRegisterLogCallback(zarvo_log_callback callback)
{
    // Since NULL is refused, this function cannot be used to remove a callback.
    if (!callback)
        return ZARVO_ILLEGAL_PARAMETER;
    return callFacade("zarvoRegisterLogCallback",
                      [&](ZarvoClientFacade& facade) { return facade.registerLogCallback(callback); });
}

zarvo_status zarvoGetProtocolPrefixes(char*** prefixes, int* count)
{
    if (!given(prefixes, count))
        return ZARVO_ILLEGAL_PARAMETER;
    return callFacade("zarvoGetProtocolPrefixes",
                      [&](ZarvoClientFacade& facade) { return facade.getProtocolPrefixes(prefixes, count); });
}

zarvo_status zarvoGetCertificates(char*** profileIds, int* count)
{
    if (!given(profileIds, count))
        return ZARVO_ILLEGAL_PARAMETER;
    return callFacade("zarvoGetCertificates",
                      [&](ZarvoClientFacade& facade) { return facade.getCertificates(profileIds, count); });
}

zarvo_status zarvoGetLocalDevices(char*** deviceIds, int* count)
{
    if (!given(deviceIds, count))
        return ZARVO_ILLEGAL_PARAMETER;
    return callFacade("zarvoGetLocalDevices",
                      [&](ZarvoClientFacade& facade) { return facade.getLocalDevices(deviceIds, count); });
}

zarvo_status zarvoRegisterForProgressEvent(zarvo_progress_event event, zarvo_progress_callback callback)
{
    // callback is passed on unchecked, so NULL reaches the facade.
    return callFacade("zarvoRegisterForProgressEvent",
                      [&](ZarvoClientFacade& facade) { return facade.registerForProgressEvent(event, callback); });
}

zarvo_status zarvoFree(void* memory)
{
    zarvo::ClientApiCallTracker tracker("zarvoFree");
    // Takes no lock, so memory can be released during a shutdown without waiting. The pointer must
    // come from malloc, as this library's results do; free ignores NULL.
    std::free(memory);
    return ZARVO_OK;
}

zarvo_status zarvoProbeNetwork(uint64_t timeoutMs, const char* host)
{
    return callFacade("zarvoProbeNetwork", [&](ZarvoClientFacade& facade) { return facade.probeNetwork(timeoutMs, host); });
}

const char* zarvoStatusStr(zarvo_status status)
{
    const size_t entries = sizeof(zarvo::statusTexts) / sizeof(zarvo::statusTexts[0]);
    // The status is unsigned, so one comparison covers both ends: a negative number converted to
    // it becomes huge and gives "". The table has 28 entries, so 27 is the last index read and 28
    // already falls outside. The result points to static text and must not be given to zarvoFree.
    return status < entries ? zarvo::statusTexts[status] : "";
}

zarvo_status zarvoConnectionType(zarvo_opaque_handle session, const char* deviceHost, zarvo_connection_type* type)
{
    if (!given(deviceHost, type))
        return ZARVO_ILLEGAL_PARAMETER;
    return callFacade("zarvoConnectionType",
                      [&](ZarvoClientFacade& facade) { return facade.connectionType(session, deviceHost, type); });
}

} // extern "C"
