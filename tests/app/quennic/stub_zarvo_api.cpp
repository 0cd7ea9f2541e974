/*
 * Replaces the C API with functions that do no real work: apart from zarvoFree and zarvoStatusStr,
 * they record a call in the one StubZarvoApi and return the status scripted for it, or ZARVO_OK. A
 * test resets the stub, scripts statuses, results, reads or tunnel states, runs the code under
 * test and then reads the recorded calls. The modes call in from several threads, so the shared
 * state is reached only under mutex_. Memory handed out comes from malloc and is the caller's to
 * release with zarvoFree.
 */
#include "app/quennic/stub_zarvo_api.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>

namespace zarvo {
namespace test {

// The local static is created on first use, which the language makes safe with several threads,
// and it lives until the process ends. The C functions have no object argument, so this is how
// they reach the test's script.
StubZarvoApi& StubZarvoApi::instance()
{
    static StubZarvoApi stub;
    return stub;
}

// Clears the scripts as well as the record, so it has to run before scripting, not after. The
// handle counters are left alone, and handles go on rising across tests.
void StubZarvoApi::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
    statuses_.clear();
    results_.clear();
    reads_.clear();
    tunnelStates_.clear();
    // The size has to stay 16, as zarvoGetFingerprint copies that many bytes.
    fingerprint_.assign(16, 0);
    delays_.clear();
    written_ = 0;
}

// Replaces what was queued for this function. One status is used per call and later calls return
// ZARVO_OK: {0, 0, 13} makes only the third call fail. The name is given without parentheses.
void StubZarvoApi::scriptStatus(const std::string& function, std::vector<zarvo_status> statuses)
{
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_[function].assign(statuses.begin(), statuses.end());
}

// A result stays in place, so repeated fetches of a URL get the same bytes, unlike reads, which
// are used up.
void StubZarvoApi::scriptResult(const std::string& url, const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    results_[url] = bytes;
}

void StubZarvoApi::scriptReads(std::vector<std::string> reads)
{
    std::lock_guard<std::mutex> lock(mutex_);
    reads_.assign(reads.begin(), reads.end());
}

// The last state is not used up, so a script of one element describes a tunnel that stays in that
// state.
void StubZarvoApi::scriptTunnelStates(std::vector<int> states)
{
    std::lock_guard<std::mutex> lock(mutex_);
    tunnelStates_.assign(states.begin(), states.end());
}

// Holds for each call of the function until reset, not just for the next one.
void StubZarvoApi::scriptDelay(const std::string& function, int milliseconds)
{
    std::lock_guard<std::mutex> lock(mutex_);
    delays_[function] = milliseconds;
}

// Needs at least 16 bytes, because zarvoGetFingerprint copies 16 without looking at the size.
void StubZarvoApi::scriptFingerprint(const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    fingerprint_ = bytes;
}

// Returns a copy, so the caller can walk through it while other threads go on recording.
std::vector<std::string> StubZarvoApi::calls()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

// Takes no lock of its own: calls() does, and locking the non-recursive mutex_ twice in one thread
// would be an error.
std::vector<std::string> StubZarvoApi::callsOf(const std::string& function)
{
    std::vector<std::string> matching;
    // Comparing the name together with its "(" keeps "zarvoOpenSession" from also matching
    // "zarvoOpenSessionBare()".
    for (const auto& call : calls())
        if (call.compare(0, function.size() + 1, function + "(") == 0)
            matching.push_back(call);
    return matching;
}

size_t StubZarvoApi::bytesWritten()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

// The common path of the recording functions: wait for the scripted delay, record
// "name(arguments)", then take the next status.
zarvo_status StubZarvoApi::call(const std::string& function, const std::string& arguments)
{
    int delay = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A function without a scripted delay gets a new entry with the value 0.
        delay = delays_[function];
    }
    // Sleeps with the mutex released, so that calls from other threads go on meanwhile. The call
    // is recorded only after the delay and is not yet visible in calls() while it waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(function + "(" + arguments + ")");
    // The lookup creates an empty queue for a function without a script, which then means
    // ZARVO_OK.
    auto& statuses = statuses_[function];
    if (statuses.empty())
        return ZARVO_OK;
    const zarvo_status status = statuses.front();
    statuses.pop_front();
    return status;
}

// Returns false and leaves bytes as it was when the URL has no result. zarvoFetchUrl turns that
// into an empty document, while zarvoRpcInvoke then does not set its output.
bool StubZarvoApi::result(const std::string& url, std::string& bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = results_.find(url);
    if (found == results_.end())
        return false;
    bytes = found->second;
    return true;
}

// Returns false and leaves bytes alone once the reads are used up, so the stream read that follows
// delivers length 0.
bool StubZarvoApi::nextRead(std::string& bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (reads_.empty())
        return false;
    bytes = reads_.front();
    reads_.pop_front();
    return true;
}

// Gives -1, the closed state, when nothing is scripted. The last element is kept: {0, 3} yields 0,
// 3, 3, 3 and so on.
int StubZarvoApi::nextTunnelState()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (tunnelStates_.empty())
        return -1;
    const int state = tunnelStates_.front();
    if (tunnelStates_.size() > 1)
        tunnelStates_.pop_front();
    return state;
}

void StubZarvoApi::addWritten(size_t count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    written_ += count;
}

std::vector<uint8_t> StubZarvoApi::fingerprint()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return fingerprint_;
}

} // namespace test
} // namespace zarvo

namespace {

using zarvo::test::StubZarvoApi;

StubZarvoApi& stub() { return StubZarvoApi::instance(); }

// Building a std::string from a null pointer is undefined, so null is recorded as "(null)".
std::string text(const char* value) { return value ? value : "(null)"; }

// The values are mere numbers that point to no object: they may be compared or printed, but not
// dereferenced.
template <typename Handle> Handle newHandle()
{
    // Atomic because several threads may open sessions at once. It starts above zero, so a handle
    // is not null: 0x1000, then 0x1010. Each Handle type has its own counter, so handles of two
    // types may be equal.
    static std::atomic<uintptr_t> next{0x1000};
    return reinterpret_cast<Handle>(next.fetch_add(0x10));
}

char* copyBytes(const std::string& bytes)
{
    // malloc(0) may return null, so an empty text still gets one byte. No terminating zero is
    // added; the caller has to go by the length.
    char* memory = static_cast<char*>(std::malloc(bytes.size() ? bytes.size() : 1));
    std::memcpy(memory, bytes.data(), bytes.size());
    return memory;
}

// Copies one byte more than the size to include the terminator that c_str() guarantees: "ab" takes
// 3 bytes.
char* copyString(const std::string& value) { return copyBytes(std::string(value.c_str(), value.size() + 1)); }

// Delivers two made-up entries named after the function, such as "zarvoGetProtocolPrefixes-a",
// which tests look for in the output. On failure items and count are not written. On success there
// are three blocks to release: the array and its two strings.
zarvo_status list(const char* function, char*** items, int* count)
{
    const zarvo_status status = stub().call(function);
    if (status != ZARVO_OK)
        return status;
    *count = 2;
    *items = static_cast<char**>(std::malloc(2 * sizeof(char*)));
    (*items)[0] = copyString(std::string(function) + "-a");
    (*items)[1] = copyString(std::string(function) + "-b");
    return status;
}

} // namespace

extern "C" {

zarvo_status zarvoOpenSession(zarvo_opaque_handle* session, const char* email, const char* password)
{
    // The handle is written only on success, so a caller must not use it after a failure.
    const zarvo_status status = stub().call("zarvoOpenSession", text(email) + "," + text(password));
    if (status == ZARVO_OK)
        *session = newHandle<zarvo_opaque_handle>();
    return status;
}

zarvo_status zarvoOpenSessionBare(zarvo_opaque_handle* session)
{
    *session = newHandle<zarvo_opaque_handle>();
    return stub().call("zarvoOpenSessionBare");
}

zarvo_status zarvoCloseSession(zarvo_opaque_handle) { return stub().call("zarvoCloseSession"); }

zarvo_status zarvoSetBasestationAuthJson(zarvo_opaque_handle, const char* json)
{
    return stub().call("zarvoSetBasestationAuthJson", text(json));
}

// The key arguments are not recorded; a test can see only that the call was made.
zarvo_status zarvoSetLocalConnectionPsk(zarvo_opaque_handle, const char*, const uint8_t*, const uint8_t*)
{
    return stub().call("zarvoSetLocalConnectionPsk");
}

zarvo_status zarvoRpcSetDefaultInterface(zarvo_opaque_handle, const char*, char**)
{
    return stub().call("zarvoRpcSetDefaultInterface");
}

zarvo_status zarvoRpcSetInterface(zarvo_opaque_handle, const char* deviceHost, const char*, char** error)
{
    const zarvo_status status = stub().call("zarvoRpcSetInterface", text(deviceHost));
    // The error text is produced for this one status, and only if the caller passed a place for
    // it. The caller then owns the string.
    if (status == ZARVO_FAILED_WITH_JSON_ERROR && error)
        *error = copyString("{\"error\":\"bad model\"}");
    return status;
}

zarvo_status zarvoRpcInvoke(zarvo_opaque_handle, const char* url, char** json)
{
    const zarvo_status status = stub().call("zarvoRpcInvoke", text(url));
    std::string bytes;
    // Depends on the scripted result alone, not on the status, so a failing call can still deliver
    // a JSON text.
    if (stub().result(text(url), bytes))
        *json = copyString(bytes);
    return status;
}

zarvo_status zarvoFetchUrl(zarvo_opaque_handle, const char* url, char** result, uint64_t* length, char** mimeType)
{
    const zarvo_status status = stub().call("zarvoFetchUrl", text(url));
    if (status != ZARVO_OK)
        return status;
    std::string bytes;
    // The return value is ignored on purpose: an unscripted URL is a successful fetch of zero
    // bytes.
    stub().result(text(url), bytes);
    *result = copyBytes(bytes);
    *length = bytes.size();
    *mimeType = copyString("text/html");
    return status;
}

zarvo_status zarvoSubmitPostData(zarvo_opaque_handle, const char*, const char*, uint64_t, const char*, char**,
                                 uint64_t*, char**)
{
    return stub().call("zarvoSubmitPostData");
}

zarvo_status zarvoGetSessionToken(zarvo_opaque_handle, char*, size_t, size_t*)
{
    return stub().call("zarvoGetSessionToken");
}

zarvo_status zarvoStreamOpen(zarvo_opaque_stream* stream, zarvo_opaque_handle, const char* deviceHost)
{
    const zarvo_status status = stub().call("zarvoStreamOpen", text(deviceHost));
    if (status == ZARVO_OK)
        *stream = newHandle<zarvo_opaque_stream>();
    return status;
}

zarvo_status zarvoStreamClose(zarvo_opaque_stream) { return stub().call("zarvoStreamClose"); }

zarvo_status zarvoStreamRead(zarvo_opaque_stream, char** data, size_t* length)
{
    const zarvo_status status = stub().call("zarvoStreamRead");
    std::string bytes;
    // Once the script is used up, bytes stays empty and the read delivers length 0. The data is
    // allocated whatever the status is, so the caller has a block to release in any case.
    stub().nextRead(bytes);
    // Exactly the bytes read, without a terminating zero, as the real API.
    *data = copyBytes(bytes);
    *length = bytes.size();
    return status;
}

zarvo_status zarvoStreamReadIntoBuf(zarvo_opaque_stream, char*, size_t, size_t*)
{
    return stub().call("zarvoStreamReadIntoBuf");
}

zarvo_status zarvoStreamWrite(zarvo_opaque_stream, const char* data, size_t length)
{
    // Records the length, not the content. Only writes that succeed add to bytesWritten().
    const zarvo_status status = stub().call("zarvoStreamWrite", std::to_string(length));
    if (status == ZARVO_OK)
        stub().addWritten(length);
    return status;
}

zarvo_status zarvoStreamConnectionType(zarvo_opaque_stream, zarvo_connection_type*)
{
    return stub().call("zarvoStreamConnectionType");
}

zarvo_status zarvoStreamSetOption(zarvo_opaque_stream, zarvo_stream_option, const void*, size_t)
{
    return stub().call("zarvoStreamSetOption");
}

zarvo_status zarvoTunnelOpenTcp(zarvo_opaque_tunnel* tunnel, zarvo_opaque_handle, int localPort,
                                const char* deviceHost, const char* remoteHost, int remotePort)
{
    // The call is recorded before the port is checked, so a refused open still shows up in the
    // list.
    zarvo_status status = stub().call("zarvoTunnelOpenTcp", std::to_string(localPort) + "," + text(deviceHost) +
                                                                "," + text(remoteHost) + "," +
                                                                std::to_string(remotePort));
    // A scripted failure takes precedence over the range check. Port 65535 passes and 65536 is
    // refused, which the mass-tunnel test uses to lose one of its two tunnels.
    if (status == ZARVO_OK && (localPort < 0 || localPort > 65535))
        status = ZARVO_ILLEGAL_PARAMETER;
    if (status == ZARVO_OK)
        *tunnel = newHandle<zarvo_opaque_tunnel>();
    return status;
}

zarvo_status zarvoTunnelClose(zarvo_opaque_tunnel) { return stub().call("zarvoTunnelClose"); }

zarvo_status zarvoTunnelInfo(zarvo_opaque_tunnel tunnel, zarvo_tunnel_info_selector selector, size_t bufferSize,
                             void* buffer)
{
    // Comes before the handle check, so a query on a null tunnel is recorded and uses up a
    // scripted status too.
    zarvo_status status = stub().call("zarvoTunnelInfo", std::to_string(selector));
    if (!tunnel)
        return ZARVO_BAD_TUNNEL_HANDLE;
    if (status != ZARVO_OK)
        return status;
    if (selector == ZARVO_TUNNEL_INFO_PORT)
    {
        // The port is delivered in 16 bits, the other values below in 32. It is the same number
        // whatever port the tunnel was opened with.
        const uint16_t port = 8080;
        // The smaller of both sizes is copied, so a short buffer is not overrun.
        std::memcpy(buffer, &port, std::min(bufferSize, sizeof(port)));
        return status;
    }
    // Each state query moves the script on by one, so the number of queries a mode makes decides
    // which state it sees. The version is 1, and any other selector gives 42.
    const int32_t value = selector == ZARVO_TUNNEL_INFO_STATE ? stub().nextTunnelState()
                          : selector == ZARVO_TUNNEL_INFO_VERSION ? 1
                                                                  : 42;
    std::memcpy(buffer, &value, std::min(bufferSize, sizeof(value)));
    return status;
}

// The async functions from here to zarvoAbortAsync only record the call: they write no output
// argument and run no callback.
zarvo_status zarvoAsyncInit(zarvo_opaque_handle, zarvo_opaque_async_resource*, const char*)
{
    return stub().call("zarvoAsyncInit");
}
zarvo_status zarvoAsyncClose(zarvo_opaque_async_resource) { return stub().call("zarvoAsyncClose"); }
zarvo_status zarvoAsyncSetPostData(zarvo_opaque_async_resource, const char*, zarvo_async_post_data_callback, void*)
{
    return stub().call("zarvoAsyncSetPostData");
}
zarvo_status zarvoAsyncSetPostDataNoCb(zarvo_opaque_async_resource, const char*)
{
    return stub().call("zarvoAsyncSetPostDataNoCb");
}
zarvo_status zarvoAsyncPostData(zarvo_opaque_async_resource, const char*, uint64_t)
{
    return stub().call("zarvoAsyncPostData");
}
zarvo_status zarvoAsyncPostClose(zarvo_opaque_async_resource) { return stub().call("zarvoAsyncPostClose"); }
zarvo_status zarvoAsyncFetch(zarvo_opaque_async_resource, zarvo_async_callback, void*)
{
    return stub().call("zarvoAsyncFetch");
}
zarvo_status zarvoAsyncFetchBlocking(zarvo_opaque_async_resource, zarvo_async_callback, void*)
{
    return stub().call("zarvoAsyncFetchBlocking");
}
zarvo_status zarvoGetAsyncData(zarvo_opaque_async_resource, char*, uint64_t, uint64_t*)
{
    return stub().call("zarvoGetAsyncData");
}
zarvo_status zarvoAbortAsync(zarvo_opaque_async_resource) { return stub().call("zarvoAbortAsync"); }

zarvo_status zarvoVersion(int* major, int* minor)
{
    *major = 4;
    *minor = 3;
    return stub().call("zarvoVersion");
}
// The string is allocated even when a failing status is scripted, and it belongs to the caller.
zarvo_status zarvoVersionString(char** version)
{
    *version = copyString("4.3.0");
    return stub().call("zarvoVersionString");
}
zarvo_status zarvoStartup(const char* homeDirectory) { return stub().call("zarvoStartup", text(homeDirectory)); }
zarvo_status zarvoShutdown(void) { return stub().call("zarvoShutdown"); }
zarvo_status zarvoSetApplicationName(const char*) { return stub().call("zarvoSetApplicationName"); }
zarvo_status zarvoInstallDefaultStaticResources(const char* directory)
{
    return stub().call("zarvoInstallDefaultStaticResources", text(directory));
}
zarvo_status zarvoSetStaticResourceDir(const char*) { return stub().call("zarvoSetStaticResourceDir"); }
zarvo_status zarvoSetOption(const char* name, const char* value)
{
    return stub().call("zarvoSetOption", text(name) + "," + text(value));
}
zarvo_status zarvoCreateProfile(const char* email, const char*) { return stub().call("zarvoCreateProfile", text(email)); }
zarvo_status zarvoCreateSelfSignedProfile(const char* profileId, const char*)
{
    return stub().call("zarvoCreateSelfSignedProfile", text(profileId));
}
zarvo_status zarvoRemoveProfile(const char*) { return stub().call("zarvoRemoveProfile"); }
zarvo_status zarvoGetFingerprint(const char* profileId, uint8_t fingerprint[16])
{
    // Works on a copy, so the mutex is not held during the memcpy or the call that follows. The
    // bytes are written even if the status is a failure.
    const std::vector<uint8_t> bytes = stub().fingerprint();
    std::memcpy(fingerprint, bytes.data(), 16);
    return stub().call("zarvoGetFingerprint", text(profileId));
}
zarvo_status zarvoSignup(const char* email, const char*) { return stub().call("zarvoSignup", text(email)); }
zarvo_status zarvoResetAccountPassword(const char* email)
{
    return stub().call("zarvoResetAccountPassword", text(email));
}
// Runs the callback at once, on the caller's thread and whatever the status is, so it must not be
// null and has to be ready before it is registered.
zarvo_status zarvoRegisterLogCallback(zarvo_log_callback callback)
{
    const zarvo_status status = stub().call("zarvoRegisterLogCallback");
    const char line[] = "a log line";
    // The length leaves out the terminating zero: 10 for an array of 11.
    callback(line, sizeof(line) - 1);
    return status;
}
zarvo_status zarvoGetProtocolPrefixes(char*** prefixes, int* count)
{
    return list("zarvoGetProtocolPrefixes", prefixes, count);
}
zarvo_status zarvoGetCertificates(char*** profileIds, int* count)
{
    return list("zarvoGetCertificates", profileIds, count);
}
zarvo_status zarvoGetLocalDevices(char*** deviceIds, int* count)
{
    return list("zarvoGetLocalDevices", deviceIds, count);
}
zarvo_status zarvoRegisterForProgressEvent(zarvo_progress_event, zarvo_progress_callback)
{
    return stub().call("zarvoRegisterForProgressEvent");
}
// The counterpart of the malloc in copyBytes and list. It is not recorded, so the call lists that
// tests compare do not depend on how often memory is released.
zarvo_status zarvoFree(void* memory)
{
    std::free(memory);
    return ZARVO_OK;
}
zarvo_status zarvoProbeNetwork(uint64_t, const char*) { return stub().call("zarvoProbeNetwork"); }
// The texts are literals and must not be passed to zarvoFree. The number printed beside them is
// what tells two failures apart.
const char* zarvoStatusStr(zarvo_status status) { return status == ZARVO_OK ? "OK" : "stub failure"; }
zarvo_status zarvoConnectionType(zarvo_opaque_handle, const char*, zarvo_connection_type*)
{
    return stub().call("zarvoConnectionType");
}

} // extern "C"

// Writes nothing through its argument, even with ZARVO_OK, so the caller's pointer keeps the value
// it had.
zarvo_status zarvoLookupExistingProfile(char**) { return stub().call("zarvoLookupExistingProfile"); }
