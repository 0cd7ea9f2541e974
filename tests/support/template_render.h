// Renders a template text the way the engine's callers do and gives back the
// output and the error list, for table-driven template tests.
#pragma once

#include "tpt/parser.h"
#include "tpt/symbols.h"

#include <string>
#include <vector>

namespace zarvo_test {

struct RenderResult
{
    std::string output;
    std::vector<std::string> errors;
};

inline RenderResult renderTemplate(const std::string& text, const TPT::Symbols& symbols = TPT::Symbols(),
                                   const std::vector<std::string>& includePaths = {})
{
    TPT::Parser parser(text.data(), unsigned(text.size()), symbols);
    for (const std::string& path : includePaths)
        parser.addincludepath(path);
    RenderResult result;
    result.output = parser.run();
    parser.geterrorlist(result.errors);
    return result;
}

} // namespace zarvo_test
