/*
 * Runs URL queries and RPC calls through the client library in several session patterns and counts
 * how many succeeded. A counted mode turns its URLs into a vector of TestContext, worker functions
 * store each outcome in the context's success member, and the tally is read only after the work
 * has ended. Sessions are either shared by all contexts, opened one per context beforehand, or
 * opened by the worker for a single query. A session must outlive the threads that use it, so
 * shared and pre-opened ones are closed after the join. The polling mode stands apart: it loops
 * without end and counts nothing.
 */
#include "app/quennic/query_modes.h"

#include "app/quennic/demo_session.h"
#include "app/quennic/quennic_output.h"
#include "base/log.h"
#include "base/logstack.h"
#include "util/file_utils.h"
#include "util/http_utils.h"

#include <json/json.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {
namespace quennic {

namespace {

// The web UI's JSON error document: one member "error" that holds "event".
bool isJsonErrorObject(const std::string& text)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors))
        return false;
    // The object test comes first because an array of one element also has size 1, and isMember
    // may only be asked of an object. {"error":{"event":1}} passes; a second root member beside
    // "error" makes it an ordinary result.
    if (!root.isObject() || root.size() != 1 || !root.isMember("error"))
        return false;
    const Json::Value& error = root["error"];
    return error.isObject() && error.isMember("event");
}

// The head of what a page whose template is not there renders as: the
// error page's own, when the skin that holds it could not be installed.
const char* const missingTemplatePage = "<h1>An error occurred</h1><p>Could not find template: ";

struct Tally
{
    int succeeded = 0;
    int failed = 0;
};

Tally tally(const std::vector<TestContext>& contexts)
{
    Tally result;
    // The conditional yields the counter itself, so the increment lands in the chosen member:
    // outcomes true, false, true give 2 succeeded and 1 failed.
    for (const auto& context : contexts)
        (context.success ? result.succeeded : result.failed)++;
    return result;
}

void printSummary(size_t tests, int succeeded, int failed)
{
    std::cout << tests << " tests executed: " << succeeded << " succeeded, " << failed << " failed." << std::endl;
}

// Runs the work for each context on a thread of its own, and waits for all.
void runThreadPerContext(std::vector<TestContext>& contexts, const std::function<void(TestContext&)>& work)
{
    std::vector<std::thread> threads;
    // With the room reserved, push_back never has to reallocate while threads are already running.
    threads.reserve(contexts.size());
    for (auto& context : contexts)
        threads.push_back(startThreadOrDie([&work, &context] { work(context); }));
    for (auto& thread : threads)
        thread.join();
}

// Each thread makes all run.times passes for its own context. The summary counts contexts, not
// passes: 2 contexts with 3 passes make up to 6 queries but count as 2 tests.
void runSessionThreads(std::vector<TestContext>& contexts, const QueryRun& run)
{
    runThreadPerContext(contexts, [&run](TestContext& context) {
        querySessionThreadFunc(&context, run.times, run.sleepMs, run.quiet);
    });
}

// On false the callers return at once without closing anything, so they treat the handle as not
// opened.
bool openSharedSession(zarvo_opaque_handle* session, const QueryRun& run, bool nologin)
{
    if (nologin)
    {
        zarvoOpenSessionBare(session);
        return true;
    }
    return demoOpenSession(session, run.email, run.password);
}

// Call only when no worker uses the session any more. With waitForEver the session is left open on
// return.
bool finishShared(zarvo_opaque_handle session, const std::vector<TestContext>& contexts, bool waitForEver)
{
    const Tally counts = tally(contexts);
    if (!waitForEver)
        zarvoCloseSession(session);
    printSummary(contexts.size(), counts.succeeded, counts.failed);
    return counts.failed == 0;
}

// Ends the whole process even when called from one of several worker threads. As it never returns,
// setRpcInterface needs no return after a failed check.
[[noreturn]] void failRpc(const std::string& line)
{
    std::cerr << line << std::endl;
    hardExit(1);
}

} // namespace

bool isErrorResult(const std::string& text)
{
    return text.find("<h1>Error!</h1>") != std::string::npos || text.find("\"error:\"") != std::string::npos ||
           isJsonErrorObject(text) || text.find(missingTemplatePage) != std::string::npos;
}

bool demoSessionQuery(zarvo_opaque_handle session, const std::string& url, bool quiet, bool useRpc)
{
    char* result = nullptr;
    char* mimeType = nullptr;
    uint64_t length = 0;
    zarvo_status status = useRpc ? zarvoRpcInvoke(session, url.c_str(), &result)
                                 : zarvoFetchUrl(session, url.c_str(), &result, &length, &mimeType);
    // The RPC call reports no length, so it is measured up to the terminating zero; a fetch
    // reports its own, which lets a body hold zero bytes.
    if (useRpc && result)
        length = std::char_traits<char>::length(result);
    // The copy is taken before the buffers are freed, since both the error message and the check
    // of the result still need the text.
    const std::string text = result ? std::string(result, length) : std::string();
    if (status != ZARVO_OK)
    {
        if (status == ZARVO_FAILED_WITH_JSON_ERROR)
            std::fprintf(stderr, "zarvoRpcInvoke(%s) failed with JSON error message: \n%s\n", url.c_str(),
                         text.c_str());
        else
            reportStatus("zarvoFetchUrl/zarvoRpcInvoke(" + url + ")", status);
        zarvoFree(result);
        zarvoFree(mimeType);
        return false;
    }
    zarvoFree(result);
    zarvoFree(mimeType);
    syncLog(text, quiet);
    // A status of ZARVO_OK is not enough: the server can deliver an error page as a normal result,
    // so the content decides.
    return !isErrorResult(text);
}

void setRpcInterface(const TestContext& context)
{
    if (context.rpcFile.empty())
        return;
    // Checked apart from the read below so that a missing file and an unreadable one give
    // different messages.
    struct stat info;
    if (stat(context.rpcFile.c_str(), &info) != 0)
        failRpc("ERROR: no so such interface definition file " + context.rpcFile);
    std::string model;
    if (!readFile(context.rpcFile, model))
        failRpc("Could not read XML model file: " + context.rpcFile);
    // The interface is set per host, so the host is taken from the same URL that is queried
    // afterwards.
    std::string host;
    if (!HttpUtils::extractHostFromUrl(context.url, host) || host.empty())
        failRpc("ERROR: missing host part in url " + context.url);
    char* error = nullptr;
    zarvo_status status = zarvoRpcSetInterface(context.session, host.c_str(), model.c_str(), &error);
    if (status == ZARVO_FAILED_WITH_JSON_ERROR)
        failRpc(std::string("Could not set RPC interface: ") + (error ? error : ""));
    if (status != ZARVO_OK)
        failRpc("Could not set RPC interface - status " + std::to_string(status) + ": " + zarvoStatusStr(status));
    zarvoFree(error);
}

void querySessionThreadFunc(TestContext* context, int times, int sleep, bool quiet)
{
    // Success is assumed until a pass fails, so with times of 0 or less the context counts as
    // succeeded.
    context->success = true;
    const bool useRpc = !context->rpcFile.empty();
    // Done once, before the first pass; a failure in it ends the process instead of marking this
    // context failed.
    if (useRpc)
        setRpcInterface(*context);
    for (int pass = 0; pass < times; ++pass)
    {
        if (!demoSessionQuery(context->session, context->url, quiet, useRpc))
        {
            context->success = false;
            return;
        }
        // Pauses only between passes: 3 passes sleep twice.
        if (pass + 1 < times)
            sleepMs(sleep);
    }
}

void queryThreadFunc(const std::string& email, const std::string& password, TestContext* context, int times,
                     int sleep, bool quiet)
{
    context->success = true;
    for (int remaining = times; remaining > 0; --remaining)
    {
        syncLog("running query " + context->url, quiet);
        zarvo_opaque_handle session = nullptr;
        bool ok = demoOpenSession(&session, email, password);
        if (ok)
        {
            ok = demoSessionQuery(session, context->url, quiet, false);
            // Reached only when the open succeeded; the session is closed whether or not the query
            // did.
            zarvoCloseSession(session);
        }
        syncLog("finishing query " + context->url, quiet);
        if (!ok)
        {
            context->success = false;
            return;
        }
        if (remaining > 1)
            sleepMs(sleep);
    }
}

bool testQuery(const QueryRun& run, bool nologin, bool parallel, bool waitForEver, const std::string& rpcFile)
{
    zarvo_opaque_handle session = nullptr;
    if (!openSharedSession(&session, run, nologin))
        return false;
    std::vector<TestContext> contexts;
    for (const auto& url : run.queries)
        contexts.push_back(TestContext{session, url, false, rpcFile});
    if (parallel)
        runSessionThreads(contexts, run);
    else
        for (auto& context : contexts)
            querySessionThreadFunc(&context, run.times, run.sleepMs, run.quiet);
    return finishShared(session, contexts, waitForEver);
}

bool testMultiQuery(const QueryRun& run, bool nologin, int multi, bool waitForEver)
{
    zarvo_opaque_handle session = nullptr;
    if (!openSharedSession(&session, run, nologin))
        return false;
    std::vector<TestContext> contexts;
    for (const auto& url : run.queries)
        for (int i = 0; i < multi; ++i)
            contexts.push_back(TestContext{session, url, false, ""});
    runSessionThreads(contexts, run);
    return finishShared(session, contexts, waitForEver);
}

bool testQueryMultiSessionPreCreate(const QueryRun& run)
{
    std::vector<TestContext> contexts;
    for (const auto& url : run.queries)
    {
        zarvo_opaque_handle session = nullptr;
        if (!demoOpenSession(&session, run.email, run.password))
        {
            // The vector holds only sessions that opened, so this closes exactly those from
            // earlier rounds of the loop. No query has run yet.
            for (const auto& opened : contexts)
                zarvoCloseSession(opened.session);
            return false;
        }
        contexts.push_back(TestContext{session, url, false, ""});
    }
    runSessionThreads(contexts, run);
    for (const auto& context : contexts)
        zarvoCloseSession(context.session);
    const Tally counts = tally(contexts);
    printSummary(contexts.size(), counts.succeeded, counts.failed);
    return counts.failed == 0;
}

bool testQueryMultiSession(const QueryRun& run)
{
    const size_t urls = run.queries.size();
    int succeeded = 0;
    int failed = 0;
    // Passes run one after another, each with a thread per URL, and the first pass with a failure
    // is the last.
    for (int pass = 0; pass < run.times && failed == 0; ++pass)
    {
        std::vector<TestContext> contexts;
        for (const auto& url : run.queries)
            contexts.push_back(TestContext{nullptr, url, false, ""});
        runThreadPerContext(contexts, [&run](TestContext& context) {
            // The outer loop does the repeating, so each worker makes one pass and the pause
            // inside queryThreadFunc does not occur.
            queryThreadFunc(run.email, run.password, &context, 1, run.sleepMs, run.quiet);
        });
        const Tally counts = tally(contexts);
        succeeded += counts.succeeded;
        // Assigned rather than added, as the loop goes on only while the count is 0.
        failed = counts.failed;
        if (failed == 0)
            std::cout << urls << " queries executed, no errors, continuing; " << (run.times - 1 - pass) * urls
                      << " more to go" << std::endl;
    }
    // The total is the planned number, so after an early stop the two counts can add up to less.
    // The guard keeps a negative times from turning into a huge unsigned product.
    printSummary(run.times > 0 ? run.times * urls : 0, succeeded, failed);
    return failed == 0;
}

std::vector<std::string> generateQueries(int start, int end, const std::string& base)
{
    std::vector<std::string> urls;
    for (int n = start; n < end; ++n)
        urls.push_back("zarvo://" + std::to_string(n) + base);
    return urls;
}

void dataAcquisition(const std::string& email, const std::string& password, const std::vector<std::string>& hosts,
                     const std::string& path, int periodSeconds)
{
    zarvo_opaque_handle session = nullptr;
    if (zarvoOpenSession(&session, email.c_str(), password.c_str()) != ZARVO_OK)
    {
        ZLOG_FATAL << "Could not open session";
        // The stack is logged before hardExit, which ends the process at once.
        logStack(-1, __FILE__, __LINE__);
        hardExit(1);
    }
    if (path.find(".json") == std::string::npos)
        std::cerr << "NOTICE: data acquistion requests should use json format" << std::endl;
    // Nothing in the loop leaves it, so the session stays open for as long as the process polls.
    for (;;)
    {
        for (const auto& host : hosts)
        {
            char* result = nullptr;
            char* mimeType = nullptr;
            uint64_t length = 0;
            const std::string url = "zarvo://" + host + path;
            if (zarvoFetchUrl(session, url.c_str(), &result, &length, &mimeType) != ZARVO_OK)
                continue;
            std::cout << "[" << host << "]" << std::endl;
            // Written by length rather than as a C string, so zero bytes in the body do not cut it
            // short.
            std::cout.write(result, static_cast<std::streamsize>(length));
            std::cout << std::endl;
            zarvoFree(result);
            zarvoFree(mimeType);
        }
        // The pause follows a full round over the hosts, so rounds start further apart than the
        // period by the time the fetches take.
        std::this_thread::sleep_for(std::chrono::seconds(periodSeconds));
    }
}

} // namespace quennic
} // namespace zarvo
