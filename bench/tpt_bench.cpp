// The template engine's hot path: loops re-read their bodies on every pass,
// so a list page exercises the loose lexer, name resolution and the
// expression evaluator. Each figure has a baseline doing the same work by
// hand in the same run; compare the ratio, not the times.
#include "tpt/parser.h"
#include "tpt/symbols.h"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Both page benchmarks take their row count from here, so the template and the handwritten loop
// cover the same 200 rows.
const int kRows = 200;
const int kTableEntries = 1000;

const std::string kListPage =
    "<table>\n"
    "@foreach row (rows) {\n"
    "  <tr><td>${row.name}</td><td>${row.value}</td>@if (row.on) {<td>on</td>}</tr>\n"
    "}\n"
    "</table>\n";

// Row 3, for example, is name "device3", value "21" and on "1"; odd rows are on, so 100 of the 200
// get the extra cell.
std::vector<std::map<std::string, std::string>> listRows()
{
    std::vector<std::map<std::string, std::string>> rows;
    for (int i = 0; i < kRows; ++i)
        rows.push_back({{"name", "device" + std::to_string(i)}, {"value", std::to_string(i * 7)}, {"on", i % 2 ? "1" : "0"}});
    return rows;
}

void BM_RenderListPage(benchmark::State& state)
{
    TPT::Symbols symbols(true);
    for (const auto& row : listRows())
        symbols.push("rows", row);
    for (auto _ : state) {
        // Construction sits inside the timed loop, so each iteration pays for setting up a parser
        // as well as for run().
        TPT::Parser parser(kListPage.data(), unsigned(kListPage.size()), symbols);
        std::string page = parser.run();
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_RenderListPage);

// The literals repeat the markup of kListPage; change both together, or the ratio compares
// different pages.
void BM_RenderListPageByHand(benchmark::State& state)
{
    const std::vector<std::map<std::string, std::string>> rows = listRows();
    for (auto _ : state) {
        std::string page = "<table>\n";
        for (const auto& row : rows) {
            page += "  <tr><td>";
            page += row.at("name");
            page += "</td><td>";
            page += row.at("value");
            page += "</td>";
            // The values are strings, so the flag is compared with "0"; a plain emptiness test
            // would treat every row as on.
            if (row.at("on") != "0")
                page += "<td>on</td>";
            page += "</tr>\n";
        }
        page += "</table>\n";
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_RenderListPageByHand);

// Times building and destroying a parser over 1,000 symbols; run() is never called, and the
// one-character text keeps the input negligible.
void BM_SymbolsCopy(benchmark::State& state)
{
    TPT::Symbols symbols(true);
    for (int i = 0; i < kTableEntries; ++i)
        symbols.set("key" + std::to_string(i), "value" + std::to_string(i));
    const std::string text = "x";
    for (auto _ : state) {
        TPT::Parser parser(text.data(), unsigned(text.size()), symbols);
        benchmark::DoNotOptimize(&parser);
    }
}
BENCHMARK(BM_SymbolsCopy);

void BM_SymbolsCopyBaselineMap(benchmark::State& state)
{
    std::map<std::string, std::shared_ptr<std::string>> table;
    for (int i = 0; i < kTableEntries; ++i)
        table["key" + std::to_string(i)] = std::make_shared<std::string>("value" + std::to_string(i));
    for (auto _ : state) {
        // Copying allocates 1,000 nodes with their keys but shares the value strings, raising only
        // their reference counts; the copy's destruction is timed too.
        std::map<std::string, std::shared_ptr<std::string>> copy(table);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_SymbolsCopyBaselineMap);

} // namespace

BENCHMARK_MAIN();
