// Hostile templates: each ends with its entry and bounded output, within a
// bounded time, instead of overflowing the stack, hanging or exhausting memory.
// The counted limits are checked a thousandfold smaller than in production,
// where reaching each takes up to ten million steps; the nesting depth is the
// real one, as it guards the real stack.
#include "tpt/limits.h"

#include "support/configuration_test_dir.h"
#include "support/template_render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>

namespace {

using zarvo_test::renderTemplate;

bool hasEntry(const zarvo_test::RenderResult& result, const std::string& prefix)
{
    return std::any_of(result.errors.begin(), result.errors.end(),
                       [&prefix](const std::string& error) { return error.compare(0, prefix.size(), prefix) == 0; });
}

std::string repeated(const std::string& text, int count)
{
    std::string result;
    for (int i = 0; i < count; ++i)
        result += text;
    return result;
}

// Each counted limit a thousandth of its production value: reached in a few
// thousand steps, and in the same proportions as in production.
TPT::RenderLimits smallLimits()
{
    const unsigned long kScale = 1000;
    TPT::RenderLimits limits;
    limits.loopPasses /= kScale;
    limits.nestedRuns /= kScale;
    limits.copiedElements /= kScale;
    limits.outputBytes /= kScale;
    return limits;
}

struct HostileCase
{
    const char* name;
    std::string source;
    const char* entry;
};

TEST(LimitsTest, HostileTemplatesEndWithTheirEntry)
{
    const std::vector<HostileCase> cases = {
        {"nested parentheses", "@eval(" + repeated("(", 10000) + "1" + repeated(")", 10000) + ")x",
         "Error: nesting too deep"},
        {"nested blocks", repeated("@if (1) {", 10000) + repeated("}", 10000), "Error: nesting too deep"},
        {"nested calls", repeated("@sum(", 10000) + repeated(")", 10000), "Error: nesting too deep"},
        {"self-recursive macro", "@macro(f) {@f()}@f()", "Error: nesting too deep"},
        {"fanning-out macro", "@macro(f) {@f()@f()@f()}@f()", "Error: nesting too deep"},
        {"wide macro tree",
         "@macro(a) {}@macro(b) {@a()@a()@a()@a()@a()@a()@a()@a()@a()@a()}"
         "@macro(c) {@b()@b()@b()@b()@b()@b()@b()@b()@b()@b()}"
         "@macro(d) {@c()@c()@c()@c()@c()@c()@c()@c()@c()@c()}"
         "@macro(e) {@d()@d()@d()@d()@d()@d()@d()@d()@d()@d()}"
         "@macro(f) {@e()@e()@e()@e()@e()@e()@e()@e()@e()@e()}@f()@f()",
         "Error: call limit reached"},
        {"deeply nested names", repeated("${z", 10000) + repeated("}", 10000), "Syntax error"},
        {"index expression chain", "@set(r[0], 0)${r[" + repeated("r[", 200) + "0" + repeated("]", 200) + "]}",
         "Error: nesting too deep"},
        {"endless while", "@while (1) {}", "Error: loop limit reached"},
        {"nested foreach", "@foreach a (big) {@foreach b (big) {}}@foreach c (big) {x}", "Error: loop limit reached"},
        {"repeat beyond the output", "@repeat('x', 2000000000)", "Error reported by function @repeat()"},
        {"negative pad width", "@lpad('a', -1)", "Error reported by function @lpad()"},
        {"output limit", "@while (1) {@lpad('x', 100)}", "Error: output limit reached"},
        {"huge write index", "@set(rows[99999999999], 1)", "Invalid symbol"},
        {"deep write name", "@set(a" + repeated("[1]", 20000) + ", 1)@set(a, 2)${a}@unset(a, 1)",
         "Warning: @unset takes only an id parameter"},
        {"deep nested values", "@while (1) {@set(v, v, 1)}", "Error: copy limit reached"},
        {"list copied into itself", "@while (1) {@push(x, x)}", "Error: copy limit reached"},
        {"deep value walked on every pass", "@set(n, 0)@while (n < 300) {@set(v, v, 1)@set(n, n + 1)}@while (1) {@set(w, v)}",
         "Error: copy limit reached"},
        {"table copied for every index", "@set(i, 0)@while (1) {${big[i + 0]}}", "Error: copy limit reached"},
    };
    TPT::Symbols symbols;
    symbols.set("big", std::vector<std::string>(100, "v"));
    for (int i = 0; i < 100; ++i)
        symbols.set("key" + std::to_string(i), "v");
    const TPT::RenderLimits limits = smallLimits();
    for (const HostileCase& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const zarvo_test::RenderResult result = renderTemplate(c.source, symbols, {}, limits);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120)) << c.name;
        EXPECT_LE(result.output.size(), limits.outputBytes) << c.name;
        EXPECT_TRUE(hasEntry(result, c.entry)) << c.name << ": " << ::testing::PrintToString(result.errors);
    }
}

TEST(LimitsTest, AnExpansionThatHoldsDollarAgainFailsAtOnce)
{
    TPT::Symbols symbols;
    symbols.set("b", "${b}");
    symbols.set("ax", "found");
    symbols.set("x", "x");
    const zarvo_test::RenderResult result = renderTemplate("[${a${b}}][${a${x}}]", symbols);
    EXPECT_EQ("[][found]", result.output);
    EXPECT_TRUE(result.errors.empty());
}

TEST(LimitsTest, AFileThatIncludesItselfStops)
{
    zarvo::ConfigurationTestDir dir;
    std::ofstream(dir.file("self.tpt")) << "x@include('self.tpt')";
    const zarvo_test::RenderResult result = renderTemplate("@include('self.tpt')", TPT::Symbols(), {dir.path()});
    EXPECT_TRUE(hasEntry(result, "Error: nesting too deep")) << ::testing::PrintToString(result.errors);
    EXPECT_GT(result.output.size(), 10u);
    EXPECT_LT(result.output.size(), 100u);
}

TEST(LimitsTest, LaterLoopsEndOnceTheLimitIsReached)
{
    const zarvo_test::RenderResult result =
        renderTemplate("@while (1) {}@foreach v (1, 2) {x}y", TPT::Symbols(), {}, smallLimits());
    EXPECT_EQ("y", result.output);
    EXPECT_EQ(std::vector<std::string>{"Error: loop limit reached at line 1"}, result.errors);
}

// The one production limit that is cheap to reach: a parser left with its
// default limits writes exactly that many bytes and not one more.
TEST(LimitsTest, TheOutputLimitIsTheProductionOneByDefault)
{
    // Whole kilobytes: written a byte at a time, 16 MiB take a second under
    // the sanitizers.
    const size_t kChunk = 1024;
    const std::string source =
        "@repeat('" + std::string(kChunk, 'x') + "', " + std::to_string(TPT::kMaxOutputBytes / kChunk) + ")y";
    const zarvo_test::RenderResult result = renderTemplate(source);
    EXPECT_EQ(TPT::kMaxOutputBytes, result.output.size());
    EXPECT_EQ(std::string::npos, result.output.find('y'));
    EXPECT_EQ(std::vector<std::string>{"Error: output limit reached at line 1"}, result.errors);
}

} // namespace
