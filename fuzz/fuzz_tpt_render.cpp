// Renders arbitrary bytes as a template, with a fixed symbol table and an
// include directory of two files. Every input must end with a page and its
// error list: an exception leaving the run, or output beyond the limit, is a
// finding.
#include "tpt/limits.h"
#include "tpt/parser.h"

#include <boost/filesystem.hpp>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

namespace {

struct RenderFixture
{
    RenderFixture()
    {
        includeDir = (boost::filesystem::temp_directory_path() / "zarvo-fuzz-tpt").string();
        boost::filesystem::create_directories(includeDir);
        std::ofstream(includeDir + "/row.tpt") << "<tr><td>${row.name}</td>@if (row.on) {<td>on</td>}</tr>\n";
        std::ofstream(includeDir + "/self.tpt") << "@macro(part, x) {[${x}]}@include('self.tpt')";
        symbols.set("title", "Devices");
        symbols.set("list", std::vector<std::string>{"1", "2", "3"});
        symbols.set("h", std::map<std::string, std::string>{{"a", "1"}, {"B", "2"}});
        for (int i = 0; i < 3; ++i)
            symbols.push("rows", std::map<std::string, std::string>{{"name", "dev" + std::to_string(i)}, {"on", "1"}});
    }

    std::string includeDir;
    TPT::Symbols symbols{true};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static RenderFixture fixture;
    // Each input works on its own copy: templates change the values they share.
    TPT::Symbols symbols(fixture.symbols);
    try {
        TPT::Parser parser(reinterpret_cast<const char*>(data), unsigned(size), symbols);
        parser.addincludepath(fixture.includeDir);
        const std::string output = parser.run();
        if (output.size() > TPT::kMaxOutputBytes)
            std::abort();
    } catch (const std::exception& e) {
        std::cerr << "exception left the run: " << e.what() << std::endl;
        std::abort();
    }
    return 0;
}
