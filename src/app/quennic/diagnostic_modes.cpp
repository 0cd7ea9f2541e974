/*
 * Runs the one-off operations of the client and turns their status codes into text and a success
 * flag. The asynchronous ones, the STUN analysis and the name lookup, block the calling thread on
 * a promise that the callback fulfils. resolveDns and showFingerprint end the process through
 * hardExit and do not return to the caller. The two stress loops start and shut down the library
 * themselves, so they have to run where it is not already started. The first ends at its first
 * failing call, the second runs until the process is ended.
 */
#include "app/quennic/diagnostic_modes.h"

#include "app/client/api/zarvo_client_api.h"
#include "app/quennic/quennic_output.h"
#include "app/quennic/signal_watcher.h"
#include "base/configuration.h"
#include "base/log.h"
#include "base/static_resources.h"
#include "util/async_resolve.h"
#include "util/http_client/sync_http_client.h"
#include "util/stun/stun_client.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/ip/udp.hpp>

#include <sys/statvfs.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {
namespace quennic {

namespace {

// An analysis that takes longer is cancelled and its partial result shown.
constexpr auto stunWait = std::chrono::seconds(5);
// Ten minutes, waited by stunAnalysis only when a nice exit was asked for.
constexpr int niceExitWaitSeconds = 600;
// Hosts of the stress loops: never a real device.
const char* const initStressDevice = "stress.zarvo.invalid";
const char* const shutdownStressHost = "localhost";
// The URL that shutdownStress invokes ends in this query name, so the two have to be changed
// together.
const char* const windSpeedModel =
    "<uzarvo_queries><query name='my_wind_speed.json' id='2'><request></request>"
    "<response format='json'><parameter name='speed' type='uint32'/></response></query></uzarvo_queries>";

// A one-shot completion flag for the STUN client's callback.
class AsyncFuture
{
public:
    // A promise can be fulfilled once and hand out its future once; a second call of either method
    // throws. Each analysis therefore needs its own object.
    void setResult() { promise_.set_value(); }
    std::future<void> future() { return promise_.get_future(); }

private:
    std::promise<void> promise_;
};

constexpr unsigned long long bytesPerKiB = 1024;

// Rounds up, so that a partial KiB counts as a whole one: 1024 bytes give 2047 / 1024 = 1, and
// 1025 give 2048 / 1024 = 2.
unsigned long long kibOf(unsigned long long bytes) { return (bytes + bytesPerKiB - 1) / bytesPerKiB; }

// What the C API's status cannot tell after a failed installation: a full
// disk is the cause a user can see from here, anything else the log names.
void explainFailedInstallation(const std::string& directory)
{
    // statvfs fails on an empty path, so an empty directory is looked up and shown as the current
    // one.
    const std::string where = directory.empty() ? "." : directory;
    struct statvfs space;
    if (::statvfs(where.c_str(), &space) == 0)
    {
        // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. Widening
        // before the multiplication keeps the product from overflowing where these types have 32
        // bits.
        const unsigned long long free = static_cast<unsigned long long>(space.f_bavail) * space.f_frsize;
        const unsigned long long needed = StaticResources::spaceNeeded(space.f_frsize);
        if (free < needed)
        {
            std::cerr << "quennic_app: " << where << " has " << kibOf(free) << " KiB free, the built-in resources need "
                      << kibOf(needed) << " KiB" << std::endl;
            return;
        }
    }
    // Reached when there is room enough, and also when statvfs itself failed and the free space is
    // unknown.
    std::cerr << "quennic_app: installing the built-in resources into " << where
              << " failed; the log file has the reason" << std::endl;
}

// Shared by the three list modes, which differ in the API function and in the label for a failure;
// a null label makes the failure silent. The strings and the array that holds them are separate
// allocations, so both are released here. An empty list prints nothing and succeeds.
bool printList(zarvo_status (*list)(char***, int*), const char* failure)
{
    char** items = nullptr;
    int count = 0;
    const zarvo_status status = list(&items, &count);
    if (status != ZARVO_OK)
    {
        if (failure)
            reportStatus(failure, status);
        return false;
    }
    for (int i = 0; i < count; ++i)
    {
        std::cout << items[i] << std::endl;
        // Freed right after printing; the array must stay until the loop is done, as it holds the
        // remaining pointers.
        zarvoFree(items[i]);
    }
    zarvoFree(items);
    return true;
}

} // namespace

bool stunAnalysis(int iterations, int pauseMs)
{
    // With zero iterations this stays true, so no pass counts as success. Otherwise each pass
    // overwrites it and the last one decides.
    bool reached = true;
    for (int i = 0; i < iterations; ++i)
    {
        if (iterations != 1)
        {
            std::cout << "Iteration " << i << std::endl;
            ZLOG_INFO << "Stun test iteration " << i;
        }
        const std::string host = Configuration::instance->stunServerDNS(false);
        // The callback holds a reference to this object, so it must live until the callback has
        // run; the unlimited wait below ensures that.
        AsyncFuture done;
        std::future<void> completion = done.future();
        auto client = stun::StunClient::createSymnatTest(ZarvoIoServiceSingleton::instance(), host,
                                                         [&done] { done.setResult(); });
        // Waits up to five seconds for a full result. The cancel follows in either case, and the
        // second wait has no limit: it returns once the callback has run, so the result is read
        // after the analysis has ended. The cancel must therefore still lead to the callback, or
        // this blocks for good.
        completion.wait_for(stunWait);
        client->cancel();
        completion.wait();
        const stun::StunResult result = client->getStunResult();
        std::cout << result << std::endl;
        reached = result.mappingType != stun::StunMappingType::BLOCKED;
        // The pause also follows the last pass.
        sleepMs(pauseMs);
    }
    if (SignalWatcher::niceExit())
    {
        std::cout << "Waiting for " << niceExitWaitSeconds << " seconds before exiting" << std::endl;
        std::this_thread::sleep_for(std::chrono::seconds(niceExitWaitSeconds));
    }
    return reached;
}

void resolveDns(const std::string& host)
{
    // The promise and the resolver are locals that the handler depends on, and the wait below
    // keeps them alive until it has finished.
    std::promise<void> done;
    boost::asio::ip::udp::resolver resolver(ZarvoIoServiceSingleton::instance());
    asyncResolve(resolver, host, "3478",
                 [&done, &host](const boost::system::error_code& error,
                                const boost::asio::ip::udp::resolver::results_type& results) {
                     std::cout << "Resolved dns: " << host << std::endl;
                     // An error is printed, but the handler still goes on to set_value; returning
                     // early would leave the waiting thread blocked. The process ends with code 0
                     // either way.
                     if (error)
                         std::cerr << "quennic_app: could not resolve " << host << ": " << error.message()
                                   << std::endl;
                     for (const auto& entry : results)
                         std::cout << "endpoint: " << entry.endpoint() << std::endl;
                     done.set_value();
                 });
    done.get_future().wait();
    hardExit(0);
}

std::string formatFingerprintPadded(const unsigned char* fingerprint)
{
    std::string text;
    // Room for two hex digits, a colon and the terminating zero.
    char byte[4];
    for (int i = 0; i < 16; ++i)
    {
        // Index 15 is the last byte and gets no colon, so the text has 15 * 3 + 2 = 47 characters.
        // A byte of value 10 gives "0a:".
        std::snprintf(byte, sizeof(byte), i < 15 ? "%02x:" : "%02x", fingerprint[i]);
        text += byte;
    }
    return text;
}

std::string formatFingerprintShort(const unsigned char* fingerprint)
{
    std::ostringstream text;
    text << std::hex;
    // Without the cast the stream would write the byte as a character instead of a number. Bytes
    // 10 and 255 give "a:ff".
    for (int i = 0; i < 16; ++i)
        text << (i ? ":" : "") << static_cast<unsigned>(fingerprint[i]);
    return text.str();
}

void showFingerprint(const std::string& name)
{
    uint8_t fingerprint[16] = {};
    if (zarvoGetFingerprint(name.c_str(), fingerprint) != ZARVO_OK)
    {
        std::cout << "could not get fingerprint for certificate: " << name << std::endl;
        hardExit(1);
    }
    std::cout << name << " has fingerprint: " << formatFingerprintShort(fingerprint) << std::endl;
    hardExit(0);
}

bool listPrefixes() { return printList(zarvoGetProtocolPrefixes, "zarvoGetProtocolPrefixes"); }

bool listCertificates() { return printList(zarvoGetCertificates, "zarvoGetCertificates"); }

bool listDevices() { return printList(zarvoGetLocalDevices, nullptr); }

bool createSelfSignedProfile(const std::string& name, const std::string& password)
{
    uint8_t fingerprint[16] = {};
    // A successful lookup means a profile of that name exists already. Its fingerprint has to be
    // read and shown before the creation replaces it. A failed lookup is no error here.
    if (zarvoGetFingerprint(name.c_str(), fingerprint) == ZARVO_OK)
        std::cerr << "quennic_app: replacing the profile " << name << " and its key; its old fingerprint was ["
                  << formatFingerprintPadded(fingerprint) << "]" << std::endl;
    zarvo_status status = zarvoCreateSelfSignedProfile(name.c_str(), password.c_str());
    if (status != ZARVO_OK)
    {
        std::cout << "Failed to create self signed certificate " << status << std::endl;
        return false;
    }
    // Read back into the same buffer, so what is printed below is the new fingerprint and not the
    // old one.
    status = zarvoGetFingerprint(name.c_str(), fingerprint);
    if (status != ZARVO_OK)
    {
        std::cout << "Failed to get fingerprint of self signed certificate " << status << std::endl;
        return false;
    }
    std::cout << "Created self signed cert with fingerprint [" << formatFingerprintPadded(fingerprint) << "]"
              << std::endl;
    return true;
}

bool resetPassword(const std::string& email)
{
    const zarvo_status status = zarvoResetAccountPassword(email.c_str());
    if (status != ZARVO_OK)
        reportStatus("zarvoResetAccountPassword(" + email + ")", status);
    return status == ZARVO_OK;
}

bool installStaticResources(const std::string& directory)
{
    const zarvo_status status = zarvoInstallDefaultStaticResources(directory.c_str());
    if (status != ZARVO_OK)
    {
        reportStatus("zarvoInstallDefaultStaticResources(" + directory + ")", status);
        explainFailedInstallation(directory);
    }
    return status == ZARVO_OK;
}

bool httpMode(const std::string& url)
{
    const int status = executeHttpGet(url, false);
    if (status == -1)
        std::cerr << "quennic_app: HTTP GET " << url
                  << " got no response (refused, unreachable or not a URL; the log file has the reason)" << std::endl;
    // The -1 for a missing response falls outside the range as well. A 301 or 404 also fails,
    // although its body was printed.
    return status >= 200 && status <= 299;
}

int executeHttpGet(const std::string& url, bool quiet)
{
    HttpRequest request;
    request.url = url;
    request.method = "GET";
    const std::optional<HttpResponse> response = SyncHttpClient::httpRequest(request);
    // A missing response is told apart from an HTTP error: the caller gets -1 here, but the
    // server's own number, such as 404, below.
    if (!response)
        return -1;
    if (!quiet)
        std::cout << url << ", status: " << response->status << ", Content-Type: " << response->contentType
                  << std::endl
                  << response->body << std::endl;
    return response->status;
}

int initStress()
{
    int major = 0;
    int minor = 0;
    if (zarvoVersion(&major, &minor) == ZARVO_OK)
        std::printf("\nAPI Version %d.%d\n", major, minor);
    std::printf("\nInitialising Zarvo ...");
    // Serves as the loop's end condition and as the format of the final message, so each text must
    // take an int and a string.
    const char* failure = nullptr;
    zarvo_status status = ZARVO_OK;
    for (int n = 1; !failure; ++n)
    {
        // The if chain is the sequence of steps itself: each condition performs one call and
        // stores its status, and the comma expressions first print that the step before it
        // succeeded. The first failing call selects the message and skips the rest, so the calls
        // must keep this order.
        zarvo_opaque_handle session = nullptr;
        zarvo_opaque_tunnel tunnel = nullptr;
        if ((status = zarvoStartup(nullptr)) != ZARVO_OK)
            failure = "\nInitialising failed with : %d = %s !";
        else if ((status = zarvoOpenSession(&session, "guest", "")) != ZARVO_OK)
            failure = "\nError opening session : %d = %s !";
        else if (std::printf("\n%d : session opened", n),
                 (status = zarvoTunnelOpenTcp(&tunnel, session, 60000, initStressDevice, "127.0.0.1", 80)) !=
                     ZARVO_OK)
            failure = "\nError opening tunnel : %d = %s !";
        else if (std::printf("\n%d : tunnel opened", n), sleepMs(50), (status = zarvoTunnelClose(tunnel)) != ZARVO_OK)
            failure = "\nError closing tunnel : %d = %s !";
        else if (std::printf("\n%d : tunnel closed", n), (status = zarvoCloseSession(session)) != ZARVO_OK)
            failure = "\nError closing session : %d = %s !";
        else
        {
            std::printf("\n%d : session closed", n);
            std::fflush(stdout);
            // Ends the pass with a full shutdown, so the next zarvoStartup begins from a stopped
            // library.
            zarvoShutdown();
        }
    }
    // The loop ends only once failure is set, so the format is not null here, and status still
    // belongs to the call that failed. That is also why the result is always 1.
    std::printf(failure, status, zarvoStatusStr(status));
    std::fflush(stdout);
    return 1;
}

void shutdownStress(int delayMs)
{
    for (long long j = 0;; ++j)
    {
        std::cout << "Shutdown test " << j << std::endl;
        zarvoStartup(nullptr);
        zarvo_opaque_handle session = nullptr;
        zarvoOpenSession(&session, "guest", "");
        char* error = nullptr;
        zarvoRpcSetInterface(session, shutdownStressHost, windSpeedModel, &error);
        zarvoFree(error);
        // Closes the session and shuts the library down from a second thread after the delay,
        // while this thread goes on to invoke the query. A different delay moves the shutdown to
        // another point of the call.
        std::thread closer = startThreadOrDie([session, delayMs] {
            sleepMs(delayMs);
            std::cout << "Shutting down ... " << std::flush;
            const long long start = steadyMilliseconds();
            zarvoCloseSession(session);
            zarvoShutdown();
            const long long elapsed = std::max(1LL, steadyMilliseconds() - start);
            std::printf("done (%.2f s)\n", static_cast<double>(elapsed) / 1000);
            std::fflush(stdout);
        });
        char* json = nullptr;
        const std::string url = std::string("zarvo://") + shutdownStressHost + "/my_wind_speed.json";
        // The status is ignored, since the call may be cut short by the shutdown running beside
        // it.
        zarvoRpcInvoke(session, url.c_str(), &json);
        zarvoFree(json);
        // Must come before the next pass, which would otherwise start the library while the closer
        // may still be shutting it down.
        closer.join();
    }
}

} // namespace quennic
} // namespace zarvo
