/*
 * Pins down the edge cases of the string, path and group name helpers, mostly as pairs of input
 * and expected result. The cases are independent of each other and share no state. They matter
 * most where similar helpers differ, for instance in how an empty suffix or a null pointer is
 * treated.
 */
#include "util/util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zarvo;

namespace {

TEST(Replace, ReplacesLeftToRightWithoutRescanning)
{
    struct Row
    {
        std::string text, from, to, expected;
        bool replaced;
    };
    // The first row would never finish if replaced text were searched again. In the fourth, "abab"
    // becomes "baab" and the search goes on behind the new "ba", giving "baba". An empty search
    // string changes nothing and returns false.
    const Row rows[] = {
        {"aaa", "a", "aa", "aaaaaa", true},
        {"aaa", "b", "x", "aaa", false},
        {"abcabc", "bc", "", "aa", true},
        {"abab", "ab", "ba", "baba", true},
        {"", "a", "b", "", false},
        {"aaa", "", "x", "aaa", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text + " / " + row.from + " -> " + row.to);
        std::string text = row.text;
        EXPECT_EQ(row.replaced, replace(text, row.from, row.to));
        EXPECT_EQ(row.expected, text);
    }
}

TEST(EndsWith, OnlyProperSuffixes)
{
    // The suffix has to be shorter than the text, so equal strings fail, even two empty ones,
    // while an empty suffix fits any non-empty text.
    EXPECT_FALSE(endsWith("abc", "abc"));
    EXPECT_TRUE(endsWith("abc", ""));
    EXPECT_FALSE(endsWith("", ""));
    EXPECT_TRUE(endsWith("abc", "bc"));
    EXPECT_FALSE(endsWith("abc", "ab"));
    EXPECT_FALSE(endsWith("bc", "abc"));
}

TEST(Strip, RemovesTheCharactersAtBothEnds)
{
    EXPECT_EQ("x", strip("  x  ", " "));
    // The second argument is a set of characters, not a prefix or suffix; with an empty set the
    // text stays as it is.
    EXPECT_EQ("y", strip("xyx", "x"));
    EXPECT_EQ("", strip("xxx", "x"));
    EXPECT_EQ("a", strip("a", ""));
    EXPECT_EQ("", strip("", " "));
    EXPECT_EQ("a b", strip("\t a b\n", " \t\n"));
}

TEST(Tokenize, DropsEmptyTokensAndAppends)
{
    std::vector<std::string> tokens{"kept"};
    tokenize(",a,,b,", ",", tokens);
    EXPECT_EQ((std::vector<std::string>{"kept", "a", "b"}), tokens);

    std::vector<std::string> several;
    tokenize("a b;c", " ;", several);
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), several);

    std::vector<std::string> none;
    tokenize("", ",", none);
    tokenize(",,,", ",", none);
    EXPECT_TRUE(none.empty());

    // Separators count only up to their first NUL.
    std::vector<std::string> nul;
    // The length of 3 keeps the NUL and the semicolon in the argument. Only the comma separates,
    // so "b;c" stays whole.
    tokenize("a,b;c", std::string(",\0;", 3), nul);
    EXPECT_EQ((std::vector<std::string>{"a", "b;c"}), nul);
}

TEST(ExtractExtension, LastComponentWithoutTheDot)
{
    EXPECT_EQ("gz", extractExtension("dir/file.tar.gz"));
    EXPECT_EQ("", extractExtension("file."));
    EXPECT_EQ("", extractExtension("file"));
    // A dot in a directory name does not count, only one in the last component.
    EXPECT_EQ("", extractExtension("dir.d/file"));
    EXPECT_EQ("", extractExtension(".."));
    EXPECT_EQ("", extractExtension(""));
    EXPECT_EQ("txt", extractExtension("/a/b.txt"));
}

TEST(GroupName, GroupsAndSuffixes)
{
    EXPECT_TRUE(GroupName::isGroup("*.b"));
    EXPECT_FALSE(GroupName::isGroup("a.b"));
    EXPECT_FALSE(GroupName::isGroup(""));
    EXPECT_FALSE(GroupName::isGroup(nullptr));

    EXPECT_TRUE(GroupName::hasSuffix("x.b", ".b"));
    EXPECT_FALSE(GroupName::hasSuffix(".b", ".b"));
    // Unlike endsWith(), an empty suffix is rejected here.
    EXPECT_FALSE(GroupName::hasSuffix("x.b", ""));
    EXPECT_FALSE(GroupName::hasSuffix(nullptr, ".b"));
    EXPECT_FALSE(GroupName::hasSuffix("x.b", nullptr));
}

TEST(GroupName, MatchNeedsAStarAndALongerName)
{
    // The text after the star must be a non-empty suffix, and the star must stand for at least one
    // character: "*" alone matches nothing, and ".b" does not match "*.b".
    EXPECT_FALSE(GroupName::match("a.b", "*"));
    EXPECT_TRUE(GroupName::match("x.b", "*.b"));
    EXPECT_FALSE(GroupName::match(".b", "*.b"));
    EXPECT_FALSE(GroupName::match("x.b", ".b"));
    EXPECT_FALSE(GroupName::match("x.c", "*.b"));
    EXPECT_FALSE(GroupName::match(nullptr, "*.b"));
    EXPECT_FALSE(GroupName::match("x.b", nullptr));
}

TEST(GroupName, UnencryptedDevicesAreInTheBuiltInDomains)
{
    EXPECT_TRUE(GroupName::isUnencryptedDevice("device.plain-a.invalid"));
    EXPECT_TRUE(GroupName::isUnencryptedDevice("x.plain-z.invalid"));
    EXPECT_FALSE(GroupName::isUnencryptedDevice(".plain-a.invalid"));
    EXPECT_FALSE(GroupName::isUnencryptedDevice("device.example.invalid"));
    EXPECT_FALSE(GroupName::isUnencryptedDevice(""));
    EXPECT_FALSE(GroupName::isUnencryptedDevice(nullptr));
}

TEST(HasParentComponentTest, FindsDotDotBetweenEitherSeparator)
{
    // A component counts only if it is exactly two dots; "..." or "a..b" is an ordinary name.
    for (const char* path : {"..", "../a", "a/..", "a/../b", "a\\..\\b", "/..", "a//../"})
        EXPECT_TRUE(zarvo::hasParentComponent(path)) << path;
    for (const char* path : {"", "a", "a..b", "...", "a/.../b", "..a/b..", "./a", "/a/b/"})
        EXPECT_FALSE(zarvo::hasParentComponent(path)) << path;
}

TEST(HtmlEscape, WritesMarkupCharactersAsReferences)
{
    EXPECT_EQ("", htmlEscape(""));
    EXPECT_EQ("plain text, \xc3\xa9\n\t", htmlEscape("plain text, \xc3\xa9\n\t"));
    // Existing references get no special treatment: "&amp;" becomes "&amp;amp;", so escaping a
    // text twice changes it again.
    EXPECT_EQ("&lt;/textarea&gt;&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;amp;",
              htmlEscape("</textarea><a href=\"x\" title='y'>&amp;"));
}

} // namespace
