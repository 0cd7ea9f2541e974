// The cost of one C API call's frame: zarvoGetSessionToken on a valid handle
// pays the trace lines' checks, the shared API lock, the singleton's mutex,
// the facade lock, the session table's lock and the token's text form. The
// baseline does the same work with plain standard primitives: a shared
// lock, a mutex-guarded map lookup, the URL-safe base64 of 32 bytes and a
// 44-byte copy. Target: within 2x on one thread; on 8 threads a total
// throughput of at least half the one-thread figure.
//
// The cost of one RPC through the C API: zarvoRpcInvoke on a session whose
// cached device connection answers at once, against the same query's parse,
// encode, decode and JSON rendering called directly. Target: within 2x.
#include "app/client/api/zarvo_client_api.h"
#include "app/client/api/zarvo_client_api_singleton.h"
#include "app/client/api/zarvo_client_facade.h"
#include "app/client/impl/session/session_interface.h"
#include "app/client/impl/uzarvo/query_model.h"
#include "app/client/impl/uzarvo/query_parser.h"
#include "app/client/impl/uzarvo/uzarvo_connection_manager_interface.h"
#include "app/client/impl/uzarvo/uzarvo_gsp_connection.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "comm/framing/framing.h"
#include "util/base64.h"
#include "util/buffer.h"

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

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

const char* const rpcInterface =
    "<uzarvo_queries><query name='q' id='2'><request><parameter name='a' type='uint8'/></request>"
    "<response format='json'><parameter name='speed' type='uint32'/></response></query></uzarvo_queries>";
const char* const rpcUrl = "zarvo://dev/q?a=5";
const uint8_t rpcReply[] = {0, 0, 0, 42};

// A device link that answers every request at once with the same reply.
class AnsweringFraming : public zarvo::Framing
{
public:
    AnsweringFraming() : Framing("Answering", "bench", true) {}

    connect_t framingType() override { return UDP_LOCAL; }
    bool isTagSupported() override { return true; }
    int framingState() override { return 0; }
    result_t framingClose() override { return CLOSED; }
    result_t send(const zarvo::OBuffer&, uint16_t, bool, PayloadVector&) override { return OK; }
    result_t sendRecvBody(zarvo::Buffer& buffer, uint16_t&, int, int) override
    {
        std::memcpy(buffer.start(), rpcReply, sizeof rpcReply);
        buffer.goTo(buffer.start() + sizeof rpcReply);
        return OK;
    }
};

// The session with the interface set and the device connection cached.
zarvo_opaque_handle rpcSession()
{
    static const zarvo_opaque_handle handle = [] {
        const zarvo_opaque_handle opened = session();
        std::shared_ptr<zarvo::SessionInterface> found;
        zarvo::ZarvoClientApiSingleton<zarvo::ZarvoClientFacade>::accessInstance(false)->lookupSession(opened, found);
        if (!found || zarvoRpcSetInterface(opened, "dev", rpcInterface, nullptr) != ZARVO_OK)
            std::abort();
        found->uzarvoConnectionManager()->addConnection(
            "dev", std::make_shared<zarvo::UZarvoGspConnection>(std::make_shared<zarvo::FramingConnectionAdapter>(
                       boost::make_shared<AnsweringFraming>(), true)));
        return opened;
    }();
    return handle;
}

void BM_RpcInvokeInProcess(benchmark::State& state)
{
    const zarvo_opaque_handle handle = rpcSession();
    for (auto _ : state) {
        char* json = nullptr;
        if (zarvoRpcInvoke(handle, rpcUrl, &json) != ZARVO_OK)
            state.SkipWithError(json ? json : "no answer");
        benchmark::DoNotOptimize(json);
        zarvoFree(json);
    }
}
BENCHMARK(BM_RpcInvokeInProcess);

void BM_RpcInvokeInProcessBaseline(benchmark::State& state)
{
    int event = 0;
    const zarvo::QueryModelPtr model = zarvo::QueryModelFactory(nullptr, rpcInterface).findAll(event)->at("q");
    std::string error;
    for (auto _ : state) {
        zarvo::QueryParser parser;
        const zarvo::QueryInstancePtr query =
            parser.parse("a=5", zarvo::QueryParser::NamedValues(), model, event, error);
        zarvo::OBufferOwner request(1500);
        uint8_t reply[sizeof rpcReply];
        std::memcpy(reply, rpcReply, sizeof reply);
        zarvo::IBuffer response(reply, sizeof reply);
        if (!query || !query->request().encode(&request, event, error) || !query->response().decode(&response))
            state.SkipWithError("query failed");
        char* json = strdup(query->toJSON().c_str());
        benchmark::DoNotOptimize(json);
        std::free(json);
    }
}
BENCHMARK(BM_RpcInvokeInProcessBaseline);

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
