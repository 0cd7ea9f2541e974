// Renders a template text the way the engine's callers do and gives back the
// output and the error list, for table-driven template tests.
#pragma once

#include "tpt/parser.h"
#include "tpt/symbols.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zarvo_test {

// A row of a render table: template text, expected output and error list.
struct RenderCase
{
    const char* source;
    std::string output;
    std::vector<std::string> errors;
};

struct RenderResult
{
    std::string output;
    std::vector<std::string> errors;
};

inline RenderResult renderTemplate(const std::string& text, const TPT::Symbols& symbols = TPT::Symbols(),
                                   const std::vector<std::string>& includePaths = {},
                                   const TPT::RenderLimits& limits = TPT::RenderLimits())
{
    TPT::Parser parser(text.data(), unsigned(text.size()), symbols);
    parser.setlimits(limits);
    for (const std::string& path : includePaths)
        parser.addincludepath(path);
    RenderResult result;
    result.output = parser.run();
    parser.geterrorlist(result.errors);
    return result;
}

// Renders every row with a fresh table from `makeTable` (templates change the
// values they share with the caller's table) and checks output and errors.
inline void expectRenderTable(const std::vector<RenderCase>& cases, const std::function<TPT::Symbols()>& makeTable,
                              const std::vector<std::string>& includePaths = {})
{
    for (const RenderCase& c : cases) {
        const RenderResult result = renderTemplate(c.source, makeTable(), includePaths);
        EXPECT_EQ(c.output, result.output) << c.source;
        EXPECT_EQ(c.errors, result.errors) << c.source;
    }
}

} // namespace zarvo_test
