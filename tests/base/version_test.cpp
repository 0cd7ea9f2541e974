/*
 * Checks that a Version turns into text and back without loss. Fixed literals pin the numbers and
 * label of this build, and small tables pin where parsing stops early and where it gives up. The
 * tests meet in versionString(): parseSemVer() must read its output back to an equal Version, and
 * the constructor that takes three numbers and a text must do the same with the tail alone.
 */
#include "base/version.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace zarvo {
namespace {

TEST(Version, ThisBuildPrintsAsItsNumbersAndBuildLabel)
{
    const Version version;
    std::ostringstream printed;
    printed << version;
    // The literals repeat this build's numbers and label, so they have to be edited whenever
    // either changes.
    EXPECT_EQ("4.3.0+24671", printed.str());
    EXPECT_EQ("4.3.0+24671", version.versionString());
    EXPECT_EQ("+24671", version.prereleaseAndBuildInfo());
    EXPECT_FALSE(version.getPrerelease());
    EXPECT_EQ("Zarvo", versionDesc());
}

// The library's file name and SONAME and the packages carry the version that
// project() names: the program's own must be the same.
TEST(Version, ThisBuildsNumbersAreTheProjectsVersion)
{
    const Version version;
    EXPECT_EQ(ZARVO_PROJECT_VERSION, std::to_string(version.getMajor()) + "." + std::to_string(version.getMinor()) +
                                         "." + std::to_string(version.getPatch()));
}

TEST(Version, PrintsOnlyTheLabelsThatArePresent)
{
    EXPECT_EQ("4.3.0-beta.1", Version(4, 3, 0, std::string("beta.1"), std::nullopt).versionString());
    EXPECT_EQ("1.2.3", Version(1, 2, 3, std::nullopt, std::nullopt).versionString());
    EXPECT_EQ("", Version(1, 2, 3, std::nullopt, std::nullopt).prereleaseAndBuildInfo());
    // 4294967295 is the largest 32-bit unsigned value; printed through a signed int it would come
    // out as -1.
    EXPECT_EQ("4294967295.0.7-a+b",
              Version(4294967295u, 0, 7, std::string("a"), std::string("b")).versionString());
}

TEST(Version, ParsesTheGrammarAndIgnoresTheRest)
{
    struct Case
    {
        const char* text;
        std::optional<Version> expected;
    };
    const std::nullopt_t none = std::nullopt;
    // In these rows, text after a complete number triple does not fail the parse, it only ends the
    // labels: b-1.x_y keeps b-1.x, and in 4.3.0-+b the empty label stops the reading, so the build
    // is dropped too. A number out of range does fail: 4294967295 fits, 4294967296 is refused
    // instead of wrapping to 0.
    const Case cases[] = {
        {"4.3.0+24671", Version(4, 3, 0, none, std::string("24671"))},
        {"4.3.0+24671\n", Version(4, 3, 0, none, std::string("24671"))},
        {"4.3.0-rc-1.2+b.7", Version(4, 3, 0, std::string("rc-1.2"), std::string("b.7"))},
        {"1.2.3xyz", Version(1, 2, 3, none, none)},
        {"4.3.0-", Version(4, 3, 0, none, none)},
        {"4.3.0-+b", Version(4, 3, 0, none, none)},
        {"4.3.0+", Version(4, 3, 0, none, none)},
        {"4.3.0+b-1.x_y", Version(4, 3, 0, none, std::string("b-1.x"))},
        {"0.0.4294967295", Version(0, 0, 4294967295u, none, none)},
        {"4.3", none},
        {" 4.3.0", none},
        {"", none},
        {"4.3.99999999999", none},
        {"4.3.4294967296", none},
        {"-4.3.0", none},
        {"4..0", none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<Version> parsed = Version::parseSemVer(c.text);
        // Has to be an ASSERT: it leaves the test before *parsed could read an empty optional.
        ASSERT_EQ(c.expected.has_value(), parsed.has_value());
        if (c.expected) {
            EXPECT_EQ(*c.expected, *parsed) << parsed->versionString();
        }
    }
}

TEST(Version, PrintingAndParsingAreInverse)
{
    const Version versions[] = {
        Version(),
        Version(0, 0, 0, std::nullopt, std::nullopt),
        Version(10, 20, 30, std::string("alpha-2.x"), std::nullopt),
        Version(1, 0, 0, std::string("rc.1"), std::string("build.5-z")),
    };
    for (const Version& version : versions) {
        SCOPED_TRACE(version.versionString());
        const std::optional<Version> parsed = Version::parseSemVer(version.versionString());
        ASSERT_TRUE(parsed);
        EXPECT_EQ(version, *parsed);
        EXPECT_EQ(version, Version(version.getMajor(), version.getMinor(), version.getPatch(),
                                   version.prereleaseAndBuildInfo()));
    }
}

TEST(Version, TailConstructorReadsTheLabels)
{
    struct Case
    {
        const char* tail;
        std::optional<std::string> prerelease;
        std::optional<std::string> build;
    };
    // A tail has labels only if it begins with a sign, so x-1 gives none. In "-a-b+c.d rest" the
    // first hyphen opens the prerelease, the second belongs to it, the plus opens the build and
    // the space ends it.
    const Case cases[] = {
        {"", std::nullopt, std::nullopt},
        {"x-1", std::nullopt, std::nullopt},
        {"-rc.1", std::string("rc.1"), std::nullopt},
        {"+24671", std::nullopt, std::string("24671")},
        {"-a-b+c.d rest", std::string("a-b"), std::string("c.d")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        const Version version(4, 3, 0, c.tail);
        EXPECT_EQ(c.prerelease, version.getPrerelease());
        EXPECT_EQ(c.build, version.getBuild());
    }
}

} // namespace
} // namespace zarvo
