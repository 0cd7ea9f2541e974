#include "support/template_render.h"

#include <gtest/gtest.h>

namespace {

using zarvo_test::RenderCase;
using zarvo_test::renderTemplate;

TEST(FunctionsTest, BuiltIns)
{
    const std::vector<RenderCase> cases = {
        {"@sum(1, 2, '3')", "6", {}},
        {"@sum(list, 4)", "7", {}},
        {"@sum(h)", "0", {"Error reported by function @sum() at line 1"}},
        {"@avg(1, 2) @avg()", "1 0", {}},
        {"@concat('a', 1, 'b') @eval(2 * 3)", "a1b 6", {}},
        {"@concat('a', h, 'b')", "ab", {"Error reported by function @concat() at line 1"}},
        {"@length('abc')", "3", {}},
        {"@length()@length('a', 'b')", "00",
         {"Error reported by function @length() at line 1", "Error reported by function @length() at line 1"}},
        {"@substr('hello', 1, 3)|@substr('hello', 2)|@substr('hello', 5)|@substr('hello', 1, -1)", "ell|llo||ello", {}},
        {"@substr('hello')", "", {"Error reported by function @substr() at line 1"}},
        {"@substr('hello', 1, 1, 1)", "e", {"Error reported by function @substr() at line 1"}},
        {"@uc('abc-\xc3\xa9')@lc('ABC')", "ABC-\xc3\xa9" "abc", {}},
        {"@uc()@uc('a', 'b')", "A",
         {"Error reported by function @uc() at line 1", "Error reported by function @uc() at line 1"}},
        {"[@lpad('ab', 5)][@rpad('ab', 1)][@rpad('ab', 3)]", "[   ab][ab][ab ]", {}},
        {"@lpad('a')", "", {"Error reported by function @lpad() at line 1"}},
        {"@repeat('ab', 3)|@repeat('ab', 0)|@repeat('ab', -2)", "ababab||", {}},
        {"@set(n, @length(name))${n}", "3", {}},
        {"@set(sparse[2], '5')@sum(sparse, 1)@size(sparse)@foreach (sparse) {${.}}", "615", {}},
    };
    zarvo_test::expectRenderTable(cases, [] {
        TPT::Symbols symbols;
        symbols.set("list", std::vector<std::string>{"1", "2"});
        symbols.set("h", std::map<std::string, std::string>{{"a", "1"}});
        symbols.set("name", "Ann");
        return symbols;
    });
}

TEST(FunctionsTest, SubstrOutOfRangeIsRecordedAsAnException)
{
    for (const char* source : {"@substr('hello', 6)", "@substr('hello', -1)", "@substr('hello', 99999999999)"}) {
        const zarvo_test::RenderResult result = renderTemplate(source);
        ASSERT_EQ(1u, result.errors.size()) << source;
        EXPECT_EQ(0u, result.errors[0].find("EXCEPTION caused by function @substr():")) << result.errors[0];
    }
}

} // namespace
