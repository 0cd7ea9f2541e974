/*
 * Pins the arithmetic of template expressions, first in the conversion functions and then through
 * rendered @eval calls. Numbers are 64-bit and wrap, and text that is not a number still converts
 * to a fixed value. The last test registers a counting function with a parser to show which
 * operands and conditions are evaluated.
 */
#include "tpt/numbers.h"
#include "tpt/parser.h"

#include "support/template_render.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using zarvo_test::RenderCase;
using zarvo_test::renderTemplate;

// Builds the symbols for the operator table: an array and a scalar. Other names used there, such
// as missing, are undefined on purpose.
TPT::Symbols tableWithList()
{
    TPT::Symbols symbols;
    symbols.set("list", std::vector<std::string>{"1", "2"});
    symbols.set("x", "yes");
    return symbols;
}

TEST(ExpressionsTest, Conversions)
{
    EXPECT_EQ(42, TPT::str2num("42"));
    EXPECT_EQ(0, TPT::str2num(""));
    EXPECT_EQ(0, TPT::str2num("-"));
    // Each character counts as its code minus that of '0', digit or not. For "abc" that is 49, 50
    // and 51, so 4900 + 500 + 51 = 5451. A blank is -16, so " 7" gives -160 + 7 = -153, and in
    // "1.5" the dot is -2, so 10 - 2 = 8 and then 80 + 5 = 85.
    EXPECT_EQ(5451, TPT::str2num("abc"));
    EXPECT_EQ(-153, TPT::str2num(" 7"));
    EXPECT_EQ(-45, TPT::str2num("+5"));
    EXPECT_EQ(85, TPT::str2num("1.5"));
    EXPECT_EQ(-7, TPT::str2num("-7"));
    // Wraps instead of overflowing.
    EXPECT_EQ(std::numeric_limits<int64_t>::min(), TPT::str2num("-9223372036854775808"));
    // The results of this call and the next are not compared; the calls just have to cope with
    // long input and with bytes above 127.
    TPT::str2num(std::string(100, '9'));
    TPT::str2num("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff");
    EXPECT_EQ("-9223372036854775808", TPT::num2str(std::numeric_limits<int64_t>::min()));
    EXPECT_EQ("0", TPT::num2str(0));
    // Unlike str2num, this one stops at the first non-digit, skips leading blanks and clamps to
    // the int range.
    EXPECT_EQ(2147483647, TPT::atoiSaturated("99999999999"));
    EXPECT_EQ(-2147483647 - 1, TPT::atoiSaturated(" -99999999999"));
    EXPECT_EQ(12, TPT::atoiSaturated(" +12ab"));
    EXPECT_EQ(0, TPT::atoiSaturated("ab"));
}

TEST(ExpressionsTest, OperatorsPrecedenceAndErrors)
{
    // Division truncates towards zero, so -7 / 2 is -3 and -7 % 3 is -1. Dividing by zero gives 0,
    // and so does the smallest number divided by -1, whose true result does not fit. '1.5' == '85'
    // holds because both convert to 85. ^^ is a logical exclusive or: 0 ^^ 3 is 1 and 2 ^^ 3 is 0.
    // After most syntax errors the unread rest, often just ")", appears as plain text.
    const std::vector<RenderCase> cases = {
        {"@eval(2 + 3 * 4)", "14", {}},
        {"@eval((2 + 3) * 4)", "20", {}},
        {"@eval(10 - 4 - 3)", "3", {}},
        {"@eval(7 / 2, ' ', -7 / 2, ' ', -7 % 3)", "3 -3 -1", {}},
        {"@eval(1 < 2 == 1)", "1", {}},
        {"@eval(1 && 0 || 1, 0 ^^ 3, 2 ^^ 3)", "110", {}},
        {"@eval(5 = 6)", "5", {}},
        {"@eval('abc' == 'abc', '1.5' == '85', x == 'yes')", "111", {}},
        {"@eval(!0, !5, -'abc', -abc)", "10-54510", {}},
        {"@eval(-(-1))", "1", {}},
        {"@eval(--1)", "1)", {"Syntax error, expected comma or close parenthesis at line 1 near <operator> '-'"}},
        {"@eval(1 + list)", "1", {}},
        {"@eval(list + 1)", " 1)", {"Syntax error, expected comma or close parenthesis at line 1 near <operator> '+'"}},
        {"@eval(5 / 0, 5 % 0, -9223372036854775807 - 1)", "00-9223372036854775808", {}},
        {"@eval((-9223372036854775807 - 1) / -1, (-9223372036854775807 - 1) % -1)", "00", {}},
        {"@eval(-(-9223372036854775807 - 1))", "-9223372036854775808", {}},
        {"@eval(9223372036854775807 + 1)", "-9223372036854775808", {}},
        {"@eval(count > 1 ;)", ")", {"Syntax error, expected comma or close parenthesis at line 1 near <error> ';'"}},
        {"@eval((1 + 2)",
         "",
         {"Syntax error, expected comma or close parenthesis at line 1 near <eof> ''"}},
        {"@eval((1 + 2 3)", ")", {"Syntax error, expected ) at line 1",
                                  "Syntax error, expected comma or close parenthesis at line 1 near <integer> '3'"}},
        {"@eval(1,)", "1", {}},
        {"@eval", "", {"Syntax error, parameters must be enclosed in parenthesis at line 1 near <eof> ''"}},
        {"@set(1)", ")", {"Syntax error, expected id at line 1 near <integer> '1'"}},
        {"@pop(a b)", ")", {"Syntax error, expected comma or close parenthesis at line 1 near <id> 'b'"}},
        {"@eval(missing)", "", {}},
        {"@eval(1 +", "", {"Syntax error, expected comma or close parenthesis at line 1 near <eof> ''"}},
        {"@eval(", "", {}},
    };
    zarvo_test::expectRenderTable(cases, tableWithList);
}

// At namespace scope because the registered function is a plain function pointer and cannot
// capture a local.
int calls = 0;

bool countingFunction(std::ostream& os, TPT::Object&)
{
    ++calls;
    os << "1";
    return false;
}

TEST(ExpressionsTest, NoShortCircuit)
{
    // Reset so that the count also holds when the test is repeated in one process.
    calls = 0;
    const std::string source = "@eval(0 && @f(x))@if (1) {a} @elsif (@f()) {b}";
    TPT::Parser parser(source.data(), unsigned(source.size()));
    // addfunction returns false on success. A name with the "@" in front is refused, as is that of
    // a built-in.
    EXPECT_FALSE(parser.addfunction("f", countingFunction));
    EXPECT_TRUE(parser.addfunction("@f", countingFunction));
    EXPECT_TRUE(parser.addfunction("sum", countingFunction)) << "built-ins cannot be replaced";
    EXPECT_EQ("0a", parser.run());
    // One call comes from the right side of &&, although the left is 0, and one from the @elsif
    // condition, although the first branch was taken.
    EXPECT_EQ(2, calls);
    EXPECT_EQ(0u, parser.geterrorcount());
}

} // namespace
