/*
 * Pins what template directives print and which errors they record, from symbol changes and macros
 * to registered functions and includes. Most checks render a source string and compare both the
 * output and the error list, since an error does not end a rendering. The include tests build a
 * small file tree in a temporary directory and pass parts of it as include paths. The last test
 * checks the path functions on their own, without files.
 */
#include "tpt/include_path.h"
#include "tpt/parser.h"

#include "support/configuration_test_dir.h"
#include "support/template_render.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace {

using zarvo_test::RenderCase;
using zarvo_test::renderTemplate;

TEST(DirectivesTest, SymbolDirectivesAndMacros)
{
    // Each row holds a template, its expected output and its expected errors. @pop takes from the
    // end: with list 1, 2, 3 it yields 3 and leaves two, hence "32". @push with two values adds
    // one element that is itself an array, hence size 1 and @isarray 1. @setif fills the empty m
    // but leaves y, hence "xold". A macro parameter hides a symbol of the same name during the
    // call and gives it back afterwards, while a @set inside a macro stays visible. Missing
    // arguments are empty and surplus ones are dropped.
    const std::vector<RenderCase> cases = {
        {"@set(a, 1, 2)${a}", "[ARRAY]", {}},
        {"@set(a)[${a}]", "[]", {}},
        {"@set(a.b, 1)${a.b}", "1", {}},
        {"@set(s, 'x')@set(s.b, 1)", "", {"Invalid symbol at line 1"}},
        {"@setif(m, 'x')@setif(y, 'z')${m}${y}", "xold", {}},
        {"@setif(m)[${m}]", "[]", {}},
        {"@unset(y)[${y}]@isscalar(y)", "[]1", {}},
        {"@unset(y, 1)", "", {"Warning: @unset takes only an id parameter at line 1"}},
        {"@push(p, 1, 2)@size(p)@isarray(p[0])", "11", {}},
        {"@push(p)@push(p, 'x')@size(p)${p[1]}", "2x", {}},
        {"@pop(x, list)${x}@size(list)", "32", {}},
        {"@pop(x, y)[${x}]", "[]", {"Second parameter must be an array at line 1"}},
        {"@pop(x, none)[${x}]@isscalar(none)", "[]1", {"Second parameter must be an array at line 1"}},
        {"@set(e)@push(e)@pop(e, e)@pop(x, empty)@push(empty)@pop(x, empty)@pop(x, empty)[${x}]", "[]",
         {"Second parameter must be an array at line 1"}},
        {"@pop(x)", "", {"@pop takes destination and array parameters at line 1"}},
        {"@pop(s.b.c, list)", "", {}},
        {"@set(g.x, 1)@set(g.x.y.z, g)@set(c.x, 1)@set(c.x, c)@set(p.q, 1)@push(p.q, p)[${g.x.y.z}]", "[]",
         {"Invalid symbol at line 1", "Invalid symbol at line 1", "Invalid symbol at line 1"}},
        {"@set(g.a.b, 1)@foreach g.a.b (g) {x}", "", {"Invalid identifier at line 1"}},
        {"@set(k[0].a, 1)@push(k[0].a.b, k)@pop(k[0].a.b, k)", "", {"Invalid symbol in first parameter at line 1"}},
        {"@keys(k, h)@foreach (k) {${.}}", "ab", {}},
        {"@keys(k, y)@size(k)", "0", {"Expected hash as second argument at line 1"}},
        {"@keys(k)", "", {"@keys takes two arguments at line 1"}},
        {"@using('x')@using(1, 2)@using(list)", "",
         {"Error: @using takes exactly 1 parameter at line 1", "Error: @using excpects string at line 1"}},
        {"@macro(greet, who) {Hello ${who}}@greet('Ann')|${who}", "Hello Ann|", {}},
        {"@macro(greet, y) {Hello ${y}}@greet('Ann')|${y}", "Hello Ann|old", {}},
        {"@macro(greet, who) {[${who}]}@greet()@greet('a', 'b')", "[][a]", {}},
        {"@macro(greet, who) {x}@greet x", "",
         {"Syntax error, parameters must be enclosed in parenthesis at line 1 near <id> 'x'"}},
        {"\n@nosuch()", "\n", {"Undefined macro: nosuch at line 2"}},
        {"@if (1) {@macro}", "", {"Macro may not be defined in sub-block at line 1"}},
        {"@macro(m) {@else x}@m()", " x", {}},
        {"@macro(m) {@set(g, 1)}@m()${g}", "1", {}},
        {"@macro(m) {@next}@foreach (list) {@m()}", "", {}},
        {"@macro(m, a{)", ")", {"Syntax error, expected comma or close parenthesis at line 1 near <openbrace> '{'"}},
        {"@macro(m, ${a})", ")", {"Syntax error, invalid parameter name at line 1 near <id> '${a}'"}},
        {"@macro(m, 1)", ")", {"Syntax error, expected identifier at line 1 near <integer> '1'"}},
        {"@macro(m x)", ")", {"Expected close parenthesis at line 1 near <id> 'x'"}},
        {"@macro(m, a b)", ")", {"Syntax error, expected comma or close parenthesis at line 1 near <id> 'b'"}},
        {"@macro x", "", {"Expected macro declaration at line 1"}},
        {"@macro(1)", ")", {"Macro requires name parameter at line 1"}},
        {"@macro(m", "", {"Unexpected end of file at line 1"}},
        {"@macro(m) x", "x", {"Expected macro body {} at line 1"}},
    };
    // The table is given as a builder because rows change their symbols: one unsets y, and a later
    // one still expects "old" in it.
    zarvo_test::expectRenderTable(cases, [] {
        TPT::Symbols symbols;
        symbols.set("list", std::vector<std::string>{"1", "2", "3"});
        symbols.set("h", std::map<std::string, std::string>{{"b", "1"}, {"a", "2"}});
        symbols.set("y", "old");
        // Present but empty, which @setif treats as not set.
        symbols.set("m", "");
        return symbols;
    });
}

// Writes before it throws, to show that output made before the exception is kept. The thrown int
// is not a std::exception, so a handler for that type alone would miss it.
bool throwingFunction(std::ostream& os, TPT::Object&)
{
    os << "partial";
    throw 1;
}

// Returning true is how a function reports an error. The number of parameters it prints shows that
// its output is kept as well.
bool failingFunction(std::ostream& os, TPT::Object& params)
{
    os << params.array().size();
    return true;
}

TEST(DirectivesTest, FunctionErrorsAreRecorded)
{
    const std::string source = "@t()@f(1, 2)";
    TPT::Parser parser(source.data(), unsigned(source.size()));
    parser.addfunction("t", throwingFunction);
    parser.addfunction("f", failingFunction);
    // "partial" comes from the function that throws and 2 from the parameter count of the next
    // one, so the run goes on after the exception.
    EXPECT_EQ("partial2", parser.run());
    std::vector<std::string> errors;
    parser.geterrorlist(errors);
    // The two kinds of failure have different texts, and they are listed in call order.
    EXPECT_EQ((std::vector<std::string>{"EXCEPTION caused by function @t() at line 1",
                                        "Error reported by function @f() at line 1"}),
              errors);
}

// Gives each test its own directory. Names are relative to it, both for writing files and for
// building include paths.
class IncludeTest : public ::testing::Test
{
protected:
    void write(const std::string& relative, const std::string& content)
    {
        const boost::filesystem::path path = boost::filesystem::path(dir_.path()) / relative;
        // Creates the missing parents, so a test can write "skin/templates/page.tpt" without
        // preparing the folders.
        boost::filesystem::create_directories(path.parent_path());
        // The stream is a temporary and is closed here, so a rendering that follows reads the full
        // content.
        std::ofstream(path.string(), std::ios::binary) << content;
    }
    std::string path(const std::string& relative) const { return dir_.file(relative); }

    zarvo::ConfigurationTestDir dir_;
};

TEST_F(IncludeTest, SearchOrderAndEmptyFiles)
{
    // An empty file does not end the search: x.tpt is empty in a, so the one in b is used. y.tpt
    // has content in both, and the first path wins.
    write("a/x.tpt", "");
    write("b/x.tpt", "from b ${v}");
    write("a/y.tpt", "from a");
    write("b/y.tpt", "from b");
    TPT::Symbols symbols;
    symbols.set("v", "1");
    EXPECT_EQ("from b 1|from a", renderTemplate("@include('x.tpt')|@include('y.tpt')", symbols,
                                                {path("a"), path("b")})
                                     .output);
    // @includetext inserts the file as it is, so ${v} is not replaced.
    EXPECT_EQ("from b ${v}", renderTemplate("@includetext('x.tpt')", symbols, {path("a"), path("b")}).output);
}

TEST_F(IncludeTest, ErrorsOfIncludedFilesAreAppendedAndMacrosShared)
{
    write("inc/bad.tpt", "ok\n@if () {}\n@macro(shared) {S}");
    const zarvo_test::RenderResult result =
        renderTemplate("\n\n@if (1) {@include('bad.tpt')}@shared()@macro(m) {@if () {}}@m()", TPT::Symbols(),
                       {path("inc")});
    // The blank before each failed condition's braces stays in the output.
    EXPECT_EQ("\n\nok\n S ", result.output);
    // All three entries come from the included file, as the newline in the last token shows. The
    // same mistake inside @m() adds its blank to the output but no entry here.
    EXPECT_EQ((std::vector<std::string>{"Syntax error, expected expression at line 2",
                                        "Syntax error at line 2 near <openbrace> '{'",
                                        "Syntax error at line 2 near <closebrace> '}\n'"}),
              result.errors);
}

TEST_F(IncludeTest, NamesOutsideTheIncludePathsAreRefused)
{
    write("skin/templates/page.tpt", "");
    write("skin/static/x.tpt", "static x");
    write("secret.key", "SECRET");
    write("skin/templates/inner/y.tpt", "inner y");
    // A name may climb out of one include path as long as it ends up inside one of them. From
    // skin/templates, "../static/x.tpt" leads to skin/static and is accepted, while
    // "../../secret.key" leads to the root of the tree and is refused. The error text repeats the
    // name as the template wrote it.
    const std::vector<std::string> paths = {path("skin/templates"), path("skin/static")};
    const std::vector<RenderCase> cases = {
        {"@include('../static/x.tpt')", "static x", {}},
        {"@include('inner/../inner/y.tpt')", "inner y", {}},
        {"@includetext('../../secret.key')", "", {"File Error: Could not read ../../secret.key at line 1"}},
        {"@include('../../secret.key')", "", {"File Error: Could not read ../../secret.key at line 1"}},
        {"@include('inner/../../../secret.key')", "",
         {"File Error: Could not read inner/../../../secret.key at line 1"}},
    };
    zarvo_test::expectRenderTable(cases, [] { return TPT::Symbols(); }, paths);
    const std::string absolute = "@includetext('" + path("secret.key") + "')";
    // An absolute name gives nothing, even though the file lies below the include path passed
    // here.
    EXPECT_EQ("", renderTemplate(absolute, TPT::Symbols(), {path("")}).output);
}

TEST_F(IncludeTest, TheWorkingDirectoryIsNotSearched)
{
    write("cwd/only_here.tpt", "found");
    write("inc/other.tpt", "x");
    const boost::filesystem::path previous = boost::filesystem::current_path();
    // With this as the working directory, opening the bare name would succeed, so an empty output
    // proves that only the include path was searched.
    boost::filesystem::current_path(path("cwd"));
    const zarvo_test::RenderResult result = renderTemplate("@include('only_here.tpt')", TPT::Symbols(), {path("inc")});
    // The working directory belongs to the whole process, so it is put back before the checks and
    // before other tests run.
    boost::filesystem::current_path(previous);
    EXPECT_EQ("", result.output);
    EXPECT_EQ(std::vector<std::string>{"File Error: Could not read only_here.tpt at line 1"}, result.errors);
}

TEST(IncludePathTest, LexicalNormalisation)
{
    // Works on the text of the path: "b/.." cancels out. A leading ".." is kept in a relative path
    // but dropped at the root, and "." alone becomes empty.
    EXPECT_EQ("a/c", TPT::lexicallyNormal("a/./b/../c"));
    EXPECT_EQ("../x", TPT::lexicallyNormal("a/../../x"));
    EXPECT_EQ("/x", TPT::lexicallyNormal("/../x"));
    EXPECT_EQ("", TPT::lexicallyNormal("."));
    // The arguments are the directory to search, the name, and the allowed directories; an empty
    // result means refused.
    EXPECT_EQ("", TPT::includeCandidate("a", "/etc/passwd", {"a"}));
    EXPECT_EQ("a/b/x", TPT::includeCandidate("a/b", "x", {"a/b"}));
    // "a/b/../x" becomes "a/x", which is accepted because a is on the list. The next line leaves a
    // out and the same name is refused.
    EXPECT_EQ("a/x", TPT::includeCandidate("a/b", "../x", {"a/b", "a"}));
    EXPECT_EQ("", TPT::includeCandidate("a/b", "../x", {"a/b"}));
    // The result would be "ab/x", which begins with the letter a but is not inside directory a, so
    // a plain prefix comparison would be wrong.
    EXPECT_EQ("", TPT::includeCandidate("a", "../ab/x", {"a"}));
    // "." normalises to an empty path, yet it must still accept names below it and refuse those
    // that climb out.
    EXPECT_EQ("x", TPT::includeCandidate(".", "x", {"."}));
    EXPECT_EQ("", TPT::includeCandidate(".", "../x", {"."}));
}

} // namespace
