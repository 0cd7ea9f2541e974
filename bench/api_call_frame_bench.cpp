// The cost of one C API call's frame: zarvoGetSessionToken on a valid handle
// pays the trace lines' checks, the shared API lock, the singleton's mutex,
// the facade lock, the session table's lock and the token's text form. The
// baseline does the same work with plain standard primitives: a shared
// lock, a mutex-guarded map lookup, the URL-safe base64 of 32 bytes and a
// 44-byte copy. Target: within 2x on one thread; on 8 threads a total
// throughput of at least half the one-thread figure.
#include "app/client/api/zarvo_client_api.h"
#include "util/base64.h"

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace {

char dataDir[] = "/tmp/zarvo-bench-XXXXXX";

// Started once, on a temporary data directory, for the whole program.
zarvo_opaque_handle session()
{
    static const zarvo_opaque_handle handle = [] {
        zarvo_opaque_handle opened = nullptr;
        if (!::mkdtemp(dataDir) || zarvoStartup(dataDir) != ZARVO_OK || zarvoOpenSessionBare(&opened) != ZARVO_OK)
            std::abort();
        return opened;
    }();
    return handle;
}

void BM_ApiCallFrame(benchmark::State& state)
{
    const zarvo_opaque_handle handle = session();
    char token[44];
    size_t length = 0;
    for (auto _ : state) {
        if (zarvoGetSessionToken(handle, token, sizeof token, &length) != ZARVO_OK)
            state.SkipWithError("no token");
        benchmark::DoNotOptimize(token);
    }
}
BENCHMARK(BM_ApiCallFrame)->Threads(1)->Threads(8);

std::shared_mutex baselineAccess;
std::mutex baselineTableMutex;
const std::map<const void*, std::array<unsigned char, 32>> baselineTable = {{&baselineTable, {1, 2, 3}}};

void BM_ApiCallFrameBaseline(benchmark::State& state)
{
    char token[44];
    for (auto _ : state) {
        std::shared_lock<std::shared_mutex> shared(baselineAccess);
        std::array<unsigned char, 32> key;
        {
            std::lock_guard<std::mutex> lock(baselineTableMutex);
            key = baselineTable.find(&baselineTable)->second;
        }
        const std::string text = base64_urlsafe_encode(key.data(), key.size());
        std::memcpy(token, text.data(), sizeof token);
        benchmark::DoNotOptimize(token);
    }
}
BENCHMARK(BM_ApiCallFrameBaseline)->Threads(1)->Threads(8);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // The client's threads end before the process does.
    zarvoShutdown();
    boost::system::error_code ignored;
    boost::filesystem::remove_all(dataDir, ignored);
    return 0;
}
