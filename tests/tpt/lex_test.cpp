/*
 * Feeds template text to TPT::Lex and compares the tokens that come out with tables of expected
 * ones. Two helpers read a source to its end, one with getloosetoken and one with getstricttoken,
 * and print each token as a string, so a whole run is compared as one vector. Each table case gets
 * its own buffer and lexer. The block tests instead read on with the same lexer after getblock or
 * ignoreblock, which return false on success, because the position they leave behind is part of
 * what is checked.
 */
#include "tpt/lex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// "kind 'text' line:column" for every loose token up to the end.
std::vector<std::string> looseTokens(const std::string& source)
{
    TPT::Buffer buffer(source.data(), unsigned(source.size()));
    TPT::Lex lex(buffer);
    std::vector<std::string> tokens;
    // The cap stops a lexer that never reports its end: the list is then cut at 100 tokens and
    // fails the comparison instead of hanging the test.
    for (int i = 0; i < 100; ++i) {
        const TPT::Token token = lex.getloosetoken();
        if (token.type == TPT::token_eof)
            break;
        tokens.push_back(std::string(TPT::toktypestr(token.type)) + " '" + token.value + "' " +
                         std::to_string(token.line) + ":" + std::to_string(token.column));
    }
    return tokens;
}

// Leaves out the positions that looseTokens prints. A source of more than 100 tokens is cut
// without a sign.
std::vector<std::string> strictTokens(const std::string& source)
{
    TPT::Buffer buffer(source.data(), unsigned(source.size()));
    TPT::Lex lex(buffer);
    std::vector<std::string> tokens;
    for (int i = 0; i < 100; ++i) {
        const TPT::Token token = lex.getstricttoken();
        if (token.type == TPT::token_eof)
            break;
        tokens.push_back(std::string(TPT::toktypestr(token.type)) + " '" + token.value + "'");
    }
    return tokens;
}

struct LexCase
{
    const char* name;
    // A std::string built with an explicit length can hold a zero byte, and the buffer is given
    // that length too; from the bare literal the source would end at the zero.
    std::string source;
    std::vector<std::string> tokens;
};

TEST(LexTest, LooseTokensOfTheEdgeCases)
{
    // Positions count source bytes, not the text returned. In "x   @<y" the blanks fill columns 2
    // to 4 and @< columns 5 and 6, so the emptied white space stands at 1:2 and y at 1:7. A line
    // end swallowed by @>, or by a run that begins with a blank, does not raise the line number: y
    // in the @> case is at 1:10.
    const std::vector<LexCase> cases = {
        {"first line skipped", "#!run\nx", {"comment '' 1:1", "text 'x' 2:1"}},
        {"#! on a later line is text", "a\n#!b", {"text 'a' 1:1", "whitespace '\n' 1:2", "text '#!b' 2:1"}},
        {"#! after a blank is text", " #!b", {"whitespace ' ' 1:1", "text '#!b' 1:2"}},
        {"braced name", "Hello ${name}!",
         {"text 'Hello' 1:1", "whitespace ' ' 1:6", "id '${name}' 1:7", "text '!' 1:14"}},
        {"dollar without braces", "$name", {"text '$' 1:1", "text 'name' 1:2"}},
        {"escaped braces", "a\\{b\\}",
         {"text 'a' 1:1", "escape '{' 1:2", "text 'b' 1:4", "escape '}' 1:5"}},
        {"comment in column 1 takes its line end", "@# note\nx", {"comment '@# note' 1:1", "text 'x' 2:1"}},
        {"comment after text keeps the line end", "x @# note\ny",
         {"text 'x' 1:1", "comment '@# note' 1:3", "whitespace '\n' 1:10", "text 'y' 2:1"}},
        {"indented comment", "  @# c\n", {"comment '@# c' 1:3", "whitespace '\n' 1:7"}},
        {"join-line", "a\\\nb", {"text 'a' 1:1", "joinline '\n' 1:2", "text 'b' 2:1"}},
        {"ignore-indent", "@ignoreindent\n  x",
         {"comment '@ignoreindent' 1:1", "whitespace '\n' 1:14", "whitespace '' 2:1", "text 'x' 2:3"}},
        {"indent kept without the switch", "\n  x", {"whitespace '\n' 1:1", "whitespace '  ' 2:1", "text 'x' 2:3"}},
        {"ignore-blank-line", "@ignoreblankline\n\nx",
         {"comment '@ignoreblankline' 1:1", "whitespace '\n' 1:17", "whitespace '' 2:1", "text 'x' 3:1"}},
        {"blank line kept without the switch", "a\n\nx",
         {"text 'a' 1:1", "whitespace '\n' 1:2", "whitespace '\n' 2:1", "text 'x' 3:1"}},
        {"@< removes the blanks before it", "x   @<y", {"text 'x' 1:1", "whitespace '' 1:2", "text 'y' 1:7"}},
        {"@> removes the blanks after it", "x@>   \n  y", {"text 'x' 1:1", "whitespace '' 1:2", "text 'y' 1:10"}},
        {"brace swallows blanks and line end", "{  \nx", {"openbrace '{  \n' 1:1", "text 'x' 2:1"}},
        {"brace swallows a comment", "{ @# c\nx", {"openbrace '{ @# c\n' 1:1", "text 'x' 2:1"}},
        {"brace swallows blanks only", "{ x", {"openbrace '{ ' 1:1", "text 'x' 1:3"}},
        {"double at sign", "@@x", {"text '@' 1:1", "usermacro '@x' 1:2"}},
        {"at sign before a blank", "user@ host",
         {"text 'user' 1:1", "text '@' 1:5", "whitespace ' ' 1:6", "text 'host' 1:7"}},
        {"reserved words", "@if@foreach@push@strcmp",
         {"if '@if' 1:1", "foreach '@foreach' 1:4", "undefined '@push' 1:12", "undefined '@strcmp' 1:17"}},
        {"lines not counted in a run begun by a blank", " \n\nx", {"whitespace ' \n\n' 1:1", "text 'x' 1:4"}},
        {"backslash as the last byte", "a\\", {"text 'a' 1:1", "escape '' 1:2"}},
        {"bad braced name", "${a b}", {"error '${a' 1:1", "text 'b' 1:5", "closebrace '}' 1:6"}},
        {"indexed name", "${rows[i + 1].x}", {"id '${rows[i + 1].x}' 1:1"}},
        {"missing close bracket", "${a[1}", {"error '${a[1}' 1:1"}},
        {"zero byte ends a text run and is dropped", std::string("a\0b", 3), {"text 'a' 1:1", "text 'b' 1:3"}},
        {"zero byte ends the source", std::string("\0b", 2), {}},
    };
    for (const LexCase& c : cases)
        EXPECT_EQ(c.tokens, looseTokens(c.source)) << c.name;
}

TEST(LexTest, StrictTokens)
{
    // String values come without their quotes and with escapes resolved; the unknown escape \x
    // just loses its backslash. An unterminated string ends at the line end, so cd on the next
    // line is read as a name again.
    const std::vector<LexCase> cases = {
        {"digits then a name", "12ab", {"integer '12'", "id 'ab'"}},
        {"single ampersand is an error", "a & b", {"id 'a'", "error '&'", "id 'b'"}},
        {"double ampersand", "a&&b", {"id 'a'", "operator '&&'", "id 'b'"}},
        {"relations", "<= = != !", {"relop '<='", "relop '='", "relop '!='", "operator '!'"}},
        {"string escapes", "'a\\tb\\'c\\x'", {"string 'a\tb'c" "x'"}},
        {"unterminated string", "'ab\ncd", {"error 'ab'", "id 'cd'"}},
        {"backslash at the end of a string", "'ab\\", {"error 'ab'"}},
        {"comments and blanks skipped", "( @# c\n x )", {"openparen '('", "id 'x'", "closeparen ')'"}},
        {"a high byte is an error", "\xe9", {"error '\xe9'"}},
    };
    for (const LexCase& c : cases)
        EXPECT_EQ(c.tokens, strictTokens(c.source)) << c.name;
}

TEST(LexTest, KindNames)
{
    EXPECT_STREQ("error", TPT::toktypestr(0));
    EXPECT_STREQ("openbrace", TPT::toktypestr(12));
    EXPECT_STREQ("undefined", TPT::toktypestr(26));
    EXPECT_STREQ("rand", TPT::toktypestr(41));
    EXPECT_STREQ("undefined", TPT::toktypestr(42));
    // Too large for a signed 32-bit int: held in one, it would turn negative and pass a check of
    // the upper bound alone.
    EXPECT_STREQ("undefined", TPT::toktypestr(4000000000u));
}

TEST(LexTest, GetblockCapturesTheBlockAndGoesBackOnFailure)
{
    // The depth goes to 1 at the first brace, to 2 at {b and back to 1. The escaped brace does not
    // count, so the brace after c closes the block.
    const std::string source = " {a {b} \\{ \\\nc}rest";
    TPT::Buffer buffer(source.data(), unsigned(source.size()));
    TPT::Lex lex(buffer);
    std::string text;
    unsigned line = 0;
    ASSERT_FALSE(lex.getblock(text, line));
    // The text keeps both outer braces and leaves the escape and the joined line as written.
    EXPECT_EQ("{a {b} \\{ \\\nc}", text);
    EXPECT_EQ(1u, line);
    EXPECT_EQ("rest", lex.getloosetoken().value);

    const std::string noBlock = " \nx {y}";
    TPT::Buffer other(noBlock.data(), unsigned(noBlock.size()));
    TPT::Lex otherLex(other);
    EXPECT_TRUE(otherLex.getblock(text, line));
    // Back to just after the first token read (the white space).
    EXPECT_EQ(2u, otherLex.index());
    EXPECT_EQ("x", otherLex.getloosetoken().value);
}

// Quotes do not hide a brace here: the one inside '}' already closes the block, so the next token
// is the quote that follows it.
TEST(LexTest, IgnoreblockCountsBracesAsTokens)
{
    const std::string source = "{ '}' \\} {x} }after";
    TPT::Buffer buffer(source.data(), unsigned(source.size()));
    TPT::Lex lex(buffer);
    ASSERT_FALSE(lex.ignoreblock());
    EXPECT_EQ("'", lex.getloosetoken().value);

    const std::string unterminated = "{ {x}";
    TPT::Buffer other(unterminated.data(), unsigned(unterminated.size()));
    TPT::Lex otherLex(other);
    EXPECT_TRUE(otherLex.ignoreblock());
}

TEST(LexTest, DeeplyNestedNamesAreErrorsNotRecursion)
{
    std::string source;
    for (int i = 0; i < 10000; ++i)
        source += "${a[";
    // The helper returns no more than 100 tokens, so only the first is looked at. A reader that
    // called itself for each open bracket would go 10000 levels deep to produce it.
    const std::vector<std::string> tokens = strictTokens(source);
    ASSERT_FALSE(tokens.empty());
    EXPECT_EQ(0u, tokens[0].find("error"));
}

} // namespace
