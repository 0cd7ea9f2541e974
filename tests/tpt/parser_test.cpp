/*
 * Renders short templates and compares both the output and the error list, since a faulty template
 * still gives output beside its errors. The directives run as a table through expectRenderTable
 * with the symbols of loopTable; the other tests use a TPT::Parser, TPT::eval or the random
 * generator directly. A parser renders its source once, and a second run gives an empty string.
 */
#include "tpt/parser.h"
#include "tpt/random32.h"

#include "support/template_render.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using zarvo_test::RenderCase;
using zarvo_test::renderTemplate;

// One case counts n down to 0 with @set, and the next still expects n to be 3. The cases thus need
// a fresh table, which is why this is handed over as a function and not as one shared table.
TPT::Symbols loopTable()
{
    TPT::Symbols symbols;
    symbols.set("list", std::vector<std::string>{"1", "2", "3"});
    symbols.set("letters", std::vector<std::string>{"a", "b"});
    symbols.set("h", std::map<std::string, std::string>{{"k1", "v"}, {"k2", "w"}});
    symbols.set("n", "3");
    symbols.set("a", "x");
    symbols.set("name", "Ann");
    return symbols;
}

// A condition that fails to parse does not take its block along: @if () {a} reports the condition,
// writes a as plain text and reports each brace, three errors in all. A missing name alone is an
// empty list for @foreach, but two of them count as two elements, hence xx.
TEST(ParserTest, ControlDirectivesAndText)
{
    // Inside an @if, @next lets the rest of that block through: for v = 2 the blank and x are
    // written and ${v} is skipped, giving "1 x3". The loop variable keeps its last value after the
    // loop, hence 1233. A random value has no fixed text to compare, so the @rand(6) case prints
    // bad only outside 0 to 5.
    const std::vector<RenderCase> cases = {
        {"Hello ${name}!", "Hello Ann!", {}},
        {"$name costs $5", "$name costs $5", {}},
        {"#!shebang\nbody", "body", {}},
        {"a\\{b\\}", "a{b}", {}},
        {"x @# note\ny", "x\ny", {}},
        {"@# note\ny", "y", {}},
        {"  @# note\ny", "\ny", {}},
        {"a\\\nb", "ab", {}},
        {"x   @<y", "xy", {}},
        {"x@>   \n  y", "xy", {}},
        {"@ignoreindent\n  x\n    y", "\nx\ny", {}},
        {"@ignoreblankline\na\n\nb", "\na\nb", {}},
        {"@@x()", "@", {"Undefined macro: x at line 1"}},
        {"user@ host", "user@ host", {}},
        {"@if (1) {a} @else {b}", "a", {}},
        {"@if (0) {a} x", "x", {}},
        {"@if (0) {a} @elsif (1) {b} @else {c}", "b", {}},
        {"@if (0) {a}\n@elsif (0) {b}\n@else {c}\nd", "cd", {}},
        {"@if () {a}", " a",
         {"Syntax error, expected expression at line 1", "Syntax error at line 1 near <openbrace> '{'",
          "Syntax error at line 1 near <closebrace> '}'"}},
        {"@if (1, 2) {a}", "a", {"Warning: extra parameters ignored at line 1"}},
        {"@if (list) {a}", " a",
         {"Error: Excpected scalar expression at line 1", "Syntax error at line 1 near <openbrace> '{'",
          "Syntax error at line 1 near <closebrace> '}'"}},
        {"@if (1) a", "", {"Expected open brace '{' at line 1 near <id> 'a'", "Unexpected end of file at line 1"}},
        {"@if (0) a", "a", {"Error, expected { block } at line 1"}},
        {"@foreach (letters) {${.}}", "ab", {}},
        {"@foreach v (1, 2, 3) {${v}}", "123", {}},
        {"<ul>\n@foreach item (letters) {\n  <li>${item}</li>\n}\n</ul>\n", "<ul>\n  <li>a</li>\n  <li>b</li>\n</ul>\n",
         {}},
        {"@foreach v (missing) {x}", "", {}},
        {"@foreach v (missing, missing) {x}", "xx", {}},
        {"@foreach v (h) {${v}}", "[HASH]", {}},
        {"@foreach v (list) {@if (v == 2) {@last}${v}}", "1", {}},
        {"@foreach v (list) {@if (v == 2) {@next x}${v}}", "1 x3", {}},
        {"@foreach v (list) {${v}@next x}", "123", {}},
        {"@foreach v (list) {${v}}${v}", "1233", {}},
        {"@foreach v[70000] (list) {x}", "", {"Invalid identifier at line 1"}},
        {"@while (n) {${n}@set(n, n - 1)}", "321", {}},
        {"@while (n) {${n}@last x}y", "3y", {}},
        {"@while (n) {@if (1) {@last}${n}}y", "y", {}},
        {"@while () {x}", " x",
         {"Syntax error, expected expression at line 1", "Syntax error at line 1 near <openbrace> '{'",
          "Syntax error at line 1 near <closebrace> '}'"}},
        {"a\n\n@next", "a\n\n", {"Syntax error at line 3 near <next> '@next'"}},
        {"{\nx", "x", {"Syntax error at line 1 near <openbrace> '{\n'"}},
        {"@else", "", {"Syntax error at line 1 near <else> '@else'"}},
        {"${a b}", "b", {"Syntax error at line 1 near <error> '${a'", "Syntax error at line 1 near <closebrace> '}'"}},
        {"@size(a, h)", "5", {}},
        {"@size(list, '')", "3", {}},
        {"@empty(list)", "", {"Error: Expected scalar expression at line 1"}},
        {"@empty(), @empty(''), @empty(a), @empty(a, a)", "1, 1, 0, 0",
         {"Warning: @empty takes one argument at line 1"}},
        {"@compare('a', 'b') @compare('b', 'b') @compare('a')", "-1 0 -1",
         {"Error: @compare takes two parameters at line 1"}},
        {"@compare('a', 'a', 'c')@compare(list, 'a')@compare()", "0",
         {"Warning: @compare ignoring extra parameter(s) at line 1", "Error: Expected scalar expression at line 1",
          "Error: @compare takes two parameters at line 1"}},
        {"@isscalar(a)@isarray(list)@ishash(h)@ishash(a)@isscalar()", "11100", {}},
        {"@isarray(list, a)", "1", {"Warning: @isarray ignoring extra parameters at line 1"}},
        {"@rand(0)", "0", {}},
        {"@rand(1, 2)", "0", {"Warning: @rand takes zero or one arguments at line 1"}},
        {"@set(r, @rand(6))@if (r < 0 || r > 5) {bad}", "", {}},
        {"@set(r, @rand(list))@empty(r)", "0", {"Error: Expected scalar expression at line 1"}},
        {"}", "", {"Syntax error at line 1 near <closebrace> '}'"}},
    };
    zarvo_test::expectRenderTable(cases, loopTable);
}

TEST(ParserTest, RunSyntaxAndErrorList)
{
    const std::string source = "@unset(a, 1)x";
    TPT::Parser parser(source.data(), unsigned(source.size()));
    std::ostringstream out;
    EXPECT_TRUE(parser.run(out)) << "warnings count as errors";
    EXPECT_EQ("x", out.str());
    EXPECT_EQ(1u, parser.geterrorcount());
    EXPECT_EQ("", parser.run()) << "a second run renders nothing";
    std::vector<std::string> errors{"stale"};
    // The warning of the first run is no longer listed after the second, and the vector passed in
    // is emptied, not added to.
    EXPECT_FALSE(parser.geterrorlist(errors));
    EXPECT_TRUE(errors.empty());

    const std::string broken = "@if () {a}@f(1)";
    TPT::Parser checker(broken.data(), unsigned(broken.size()));
    EXPECT_TRUE(checker.syntax());
    // Three errors come from the empty condition and its two braces, the fourth from the call of
    // @f, which is not defined.
    EXPECT_EQ(4u, checker.geterrorcount());
}

TEST(ParserTest, EvalIgnoresErrors)
{
    TPT::Symbols symbols;
    symbols.set("x", "5");
    // The second closing brace is a syntax error, but eval has no way to report it and returns the
    // value alone.
    EXPECT_EQ("5", TPT::eval("${x}}", &symbols));
    EXPECT_EQ("", TPT::eval("${x}"));
}

// The generator of the parser, computed independently from its definition.
TEST(ParserTest, RandomGeneratorKnownAnswer)
{
    // y must not start at 0, as the three shift steps would keep it there. With these seeds the
    // first round gives x = 69070, y = 540738 and w = 20, so the first number is 609828.
    uint32_t x = 1, y = 2, z = 4, w = 8, carry = 0;
    TPT::Random32 generator;
    generator.setstate(x, y, z, w, carry);
    for (int i = 0; i < 1000; ++i) {
        x = 69069u * x + 1;
        y ^= y << 13;
        y ^= y >> 17;
        y ^= y << 5;
        // k and m both need the old z, w and carry, so they are worked out before these are
        // replaced. In the first round k is 1 + 1 + 0 = 2, which leaves the carry at 0.
        const uint32_t k = (z >> 2) + (w >> 3) + (carry >> 1);
        const uint32_t m = 2 * w + z + carry;
        z = w;
        w = m;
        carry = k >> 30;
        ASSERT_EQ(x + y + w, generator.random32()) << i;
    }
}

TEST(ParserTest, TwoParsersInTheSameSecondGiveTheSameSequence)
{
    const std::string source = "@rand() @rand() @rand()";
    // The clock may reach the next second between the two renderings, so one mismatch proves
    // nothing. A second attempt right after it has nearly a full second left, and one match is
    // enough to pass.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::string first = renderTemplate(source).output;
        const std::string second = renderTemplate(source).output;
        if (first == second)
            return;
    }
    FAIL() << "two parsers in the same second differ";
}

} // namespace
