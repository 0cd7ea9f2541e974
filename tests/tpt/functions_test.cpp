/*
 * Pins the built-in template functions: sums, text helpers, and the escaping done by @html and
 * @url. Tables of templates compare output and errors together, because a misused function often
 * still prints something besides recording its error. Exceptions from @substr are checked
 * separately, by the start of their message.
 */
#include "support/template_render.h"

#include <gtest/gtest.h>

namespace {

using zarvo_test::RenderCase;
using zarvo_test::renderTemplate;

TEST(FunctionsTest, BuiltIns)
{
    // For @substr a missing or negative length means up to the end, and a start equal to the
    // length gives an empty text. A surplus argument is reported, but the result is still printed.
    // Padding never shortens: width 1 leaves "ab" as it is. Setting sparse[2] creates a single
    // element, so the last row prints the sum 6, the size 1 and the element 5. The \xc3\xa9
    // literal is split before "abc" because those letters would otherwise be read as part of the
    // hex escape.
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

TEST(FunctionsTest, HtmlAndUrlEscapeTheirValuesForAPage)
{
    // @html does not look for existing entities, so "&amp;" becomes "&amp;amp;". @url works byte
    // by byte: a blank turns into %20 and the two bytes of \xc3\xa9 into %C3%A9, while letters,
    // digits and - _ . ~ stay. A hash among the arguments is left out with one error, and the
    // values around it are still printed. Undefined symbols give empty text without an error.
    const std::vector<RenderCase> cases = {
        {"@html(markup)", "&lt;a href=&quot;x&quot; title=&#39;t&#39;&gt;&amp;amp;&lt;/a&gt;", {}},
        {"<a title=\"@html(quote)\">", "<a title=\"&quot;&gt;&lt;script&gt;\">", {}},
        {"@html('plain text 1.0', '|', name)", "plain text 1.0|Ann", {}},
        {"[@html(missing)][@html()][@url()]", "[][][]", {}},
        {"@html(h)", "", {"Error reported by function @html() at line 1"}},
        {"@html('<', h, '>')", "&lt;&gt;", {"Error reported by function @html() at line 1"}},
        {"@url(markup)", "%3Ca%20href%3D%22x%22%20title%3D%27t%27%3E%26amp%3B%3C%2Fa%3E", {}},
        {"@url('a-b_c.d~e', '/?#&=+ ')", "a-b_c.d~e%2F%3F%23%26%3D%2B%20", {}},
        {"@url('\xc3\xa9')", "%C3%A9", {}},
        {"@url(list)", "", {"Error reported by function @url() at line 1"}},
        {"@set(e, @html(quote))${e}", "&quot;&gt;&lt;script&gt;", {}},
        // The plain form stays as it is.
        {"${quote}", "\"><script>", {}},
    };
    zarvo_test::expectRenderTable(cases, [] {
        TPT::Symbols symbols;
        // Holds the five characters that @html replaces, along with an entity that is already
        // escaped.
        symbols.set("markup", "<a href=\"x\" title='t'>&amp;</a>");
        symbols.set("quote", "\"><script>");
        symbols.set("name", "Ann");
        symbols.set("list", std::vector<std::string>{"1", "2"});
        symbols.set("h", std::map<std::string, std::string>{{"a", "1"}});
        return symbols;
    });
}

TEST(FunctionsTest, SubstrOutOfRangeIsRecordedAsAnException)
{
    // "hello" has five characters, so 6 is the first start beyond the end; 5 is still valid in the
    // table above. The large value does not fit into 32 bits and must not wrap round to a valid
    // start.
    for (const char* source : {"@substr('hello', 6)", "@substr('hello', -1)", "@substr('hello', 99999999999)"}) {
        const zarvo_test::RenderResult result = renderTemplate(source);
        // An assertion rather than an expectation, because the next line reads the first entry.
        ASSERT_EQ(1u, result.errors.size()) << source;
        // Position 0 means the message starts with this text; what follows the colon is left open.
        EXPECT_EQ(0u, result.errors[0].find("EXCEPTION caused by function @substr():")) << result.errors[0];
    }
}

} // namespace
