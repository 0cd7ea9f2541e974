// The query modes: fetch device URLs (or invoke RPC queries) through
// sessions shared or opened per query, and count the fetches that succeed.
#pragma once

#include "app/client/api/zarvo_client_api.h"

#include <string>
#include <vector>

namespace zarvo {
namespace quennic {

// One planned query run; written by one thread, read after the join.
struct TestContext
{
    zarvo_opaque_handle session = nullptr;
    std::string url;
    bool success = false;
    std::string rpcFile;
};

struct QueryRun
{
    std::string email;
    std::string password;
    std::vector<std::string> queries;
    int times = 1;
    int sleepMs = 0;
    bool quiet = false;
};

// True when a fetched text is an error page or a JSON error document,
// although the fetch itself succeeded.
bool isErrorResult(const std::string& text);

bool demoSessionQuery(zarvo_opaque_handle session, const std::string& url, bool quiet, bool useRpc);
// Ends the process with exit code 1 when the interface cannot be set.
void setRpcInterface(const TestContext& context);
void querySessionThreadFunc(TestContext* context, int times, int sleepMs, bool quiet);
void queryThreadFunc(const std::string& email, const std::string& password, TestContext* context, int times,
                     int sleepMs, bool quiet);

bool testQuery(const QueryRun& run, bool nologin, bool parallel, bool waitForEver, const std::string& rpcFile);
bool testMultiQuery(const QueryRun& run, bool nologin, int multi, bool waitForEver);
bool testQueryMultiSessionPreCreate(const QueryRun& run);
bool testQueryMultiSession(const QueryRun& run);

// "zarvo://" + n + base for n from start while below end.
std::vector<std::string> generateQueries(int start, int end, const std::string& base);

// Fetches path from every host for ever, pausing periodSeconds per round.
[[noreturn]] void dataAcquisition(const std::string& email, const std::string& password,
                                  const std::vector<std::string>& hosts, const std::string& path,
                                  int periodSeconds);

} // namespace quennic
} // namespace zarvo
