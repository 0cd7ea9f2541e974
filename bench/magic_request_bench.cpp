// What the web UI adds around the template engine for one page: dispatch,
// the request context with its magic session, the skin lookup, the symbol
// table and the response. The baseline renders the same template file with
// the same symbols in the same run; compare the ratio (target: at most 2).
#include "app/client/impl/magic/magic_command.h"
#include "app/client/impl/magic/magic_command_registry.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_document.h"
#include "app/client/impl/magic/magic_handler.h"
#include "app/client/impl/tpt/tpt_template.h"
#include "base/environment.h"
#include "bench_configuration.h"
#include "util/data_chunk.h"

#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <fstream>

namespace {

const int kParameters = 20;
const char* const kUrl = "zarvo://self/bench?a=1&b=2&_session_id=abcdefghijklmnopqrstuvwxyzabcdef";

// About 1 KiB: every parameter shown in a table row.
std::string benchTemplate()
{
    std::string text = "<html><head><title>Bench</title></head><body><h1>${_host}</h1><table>\n";
    for (int i = 0; i < kParameters; ++i) {
        const std::string name = i < 2 ? std::string(1, char('a' + i)) : "p" + std::to_string(i);
        text += "<tr><td class=\"n\">" + name + "</td><td>${" + name + "}</td></tr>\n";
    }
    return text + "</table><p>${_version_major}.${_version_minor}</p></body></html>\n";
}

// The installed default skin of a fresh user data directory.
std::string installBenchSkin()
{
    static std::string path;
    if (!path.empty())
        return path;
    readConfiguration();
    char pattern[] = "/tmp/zarvo-bench-XXXXXX";
    if (!::mkdtemp(pattern))
        std::abort();
    zarvo::Environment::accessInstance()->setZarvoUserDataDir(pattern);
    const std::string templates = std::string(pattern) + "/skins/zarvo/templates";
    boost::filesystem::create_directories(templates);
    std::ofstream(templates + "/version.tpt") << "1";
    path = templates + "/bench.tpt";
    std::ofstream(path) << benchTemplate();
    return path;
}

// The request's own two parameters and 18 of the command's.
class BenchCommand : public zarvo::MagicCommand
{
public:
    BenchCommand() : MagicCommand("/bench", "", "bench.tpt", true) {}
    bool execute(zarvo::MagicContext& context) override
    {
        for (int i = 2; i < kParameters; ++i)
            context.params().set("p" + std::to_string(i), "value " + std::to_string(i), false);
        return render(context);
    }
};

void BM_MagicRequest(benchmark::State& state)
{
    installBenchSkin();
    zarvo::MagicCommandRegistry::cleanup();
    zarvo::MagicCommandRegistry::instance().add(std::unique_ptr<zarvo::MagicCommand>(new BenchCommand));
    for (auto _ : state) {
        std::shared_ptr<DataChunk> response;
        std::string mimeType;
        const int result = zarvo::MagicHandler(kUrl, response, nullptr, nullptr).handleRequest(mimeType);
        if (result != zarvo::MagicHandler::ANSWERED)
            state.SkipWithError("the request was not answered");
        benchmark::DoNotOptimize(response);
    }
}
BENCHMARK(BM_MagicRequest);

// The same file and the same symbol table as the request's page.
void BM_MagicRequestBaselineRender(benchmark::State& state)
{
    const std::string path = installBenchSkin();
    std::shared_ptr<DataChunk> unused;
    zarvo::MagicContext context(kUrl, unused, nullptr, nullptr, false);
    for (int i = 2; i < kParameters; ++i)
        context.params().set("p" + std::to_string(i), "value " + std::to_string(i), false);
    TPT::Symbols symbols(true);
    zarvo::MagicDocument(context, path, "").populateTemplateSymTable(symbols);
    const zarvo::TptTemplate page(path);
    for (auto _ : state) {
        std::string output;
        page.render(symbols, output, "");
        benchmark::DoNotOptimize(output);
    }
}
BENCHMARK(BM_MagicRequestBaselineRender);

} // namespace

BENCHMARK_MAIN();
