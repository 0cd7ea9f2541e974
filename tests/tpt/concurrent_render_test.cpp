// Separate parsers with separate tables may render on separate threads: the
// limits of a rendering are per thread, and nothing else is shared.
#include "support/template_render.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(ConcurrentRenderTest, ParallelRenderingsKeepTheirOwnLimitsAndOutput)
{
    const int kThreads = 4;
    const int kRenderings = 50;
    std::vector<std::string> outputs(kThreads);
    std::vector<size_t> errorCounts(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &outputs, &errorCounts] {
            for (int i = 0; i < kRenderings; ++i) {
                TPT::Symbols symbols;
                symbols.set("list", std::vector<std::string>{"a", std::to_string(t)});
                // Odd threads also hit the nesting limit, which must not leak
                // into the renderings of the others.
                const std::string source = t % 2 ? "@macro(f) {@f()}@f()@foreach (list) {${.}}"
                                                 : "@foreach (list) {${.}}";
                const zarvo_test::RenderResult result = zarvo_test::renderTemplate(source, symbols);
                outputs[t] = result.output;
                errorCounts[t] = result.errors.size();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ("a" + std::to_string(t), outputs[t]) << t;
        EXPECT_EQ(t % 2 ? 1u : 0u, errorCounts[t]) << t;
    }
}

} // namespace
