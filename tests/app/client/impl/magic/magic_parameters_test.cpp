/*
 * Pins down how MagicParameters stores a request's values and reads, decodes, validates and merges
 * them. Some reads change the object: get with one argument and validateAllNonEmpty enter a
 * missing name with an empty value, while get with an output argument and getDecoded do not. The
 * order of calls therefore matters to what isset reports afterwards.
 */
#include "app/client/impl/magic/magic_parameters.h"

#include <gtest/gtest.h>

namespace zarvo {
namespace {

TEST(MagicParametersTest, GetByValueEntersMissingNames)
{
    MagicParameters parameters;
    std::string value = "unchanged";
    EXPECT_FALSE(parameters.get("a", value));
    EXPECT_EQ("unchanged", value);
    // This read enters "a" as empty, which is why the same lookup that failed above succeeds
    // below.
    EXPECT_EQ("", parameters.get("a"));
    EXPECT_TRUE(parameters.isset("a"));
    EXPECT_TRUE(parameters.get("a", value));
    EXPECT_EQ("", value);
    // Names are case-sensitive: setting "A" leaves "a" empty.
    parameters.set("A", "upper", false);
    EXPECT_EQ("", parameters.get("a"));
    parameters.remove("A");
    EXPECT_FALSE(parameters.isset("A"));
}

TEST(MagicParametersTest, DecodedValues)
{
    MagicParameters parameters;
    parameters.set("plus", "a+b", false);
    parameters.set("percent", "x%2fy%2F", false);
    // The escape lacks its second hex digit; the whole value then decodes to nothing, and even the
    // "x" is lost.
    parameters.set("broken", "x%4", false);
    EXPECT_EQ("a b", parameters.getDecoded("plus"));
    EXPECT_EQ("x/y/", parameters.getDecoded("percent"));
    EXPECT_EQ("", parameters.getDecoded("broken"));
    EXPECT_EQ("", parameters.getDecoded("missing"));
    EXPECT_FALSE(parameters.isset("missing"));
}

TEST(MagicParametersTest, ValidationNamesTheFirstFailure)
{
    MagicParameters parameters;
    parameters.set("second", "2", false);
    parameters.set("empty", "", false);
    std::string name;
    EXPECT_TRUE(parameters.validatePresenceOf({}, name));
    // Names are checked in list order and the first failure is reported.
    EXPECT_FALSE(parameters.validatePresenceOf({"first", "second"}, name));
    EXPECT_EQ("first", name);
    // An empty value counts as present, though not as non-empty.
    EXPECT_TRUE(parameters.validatePresenceOf({"second", "empty"}, name));
    EXPECT_FALSE(parameters.validateAllNonEmpty({"second", "empty", "absent"}, name));
    EXPECT_EQ("empty", name);
    EXPECT_FALSE(parameters.validateAllNonEmpty({"absent"}, name));
    EXPECT_EQ("absent", name);
    // The failed check itself entered the name.
    EXPECT_TRUE(parameters.isset("absent"));
}

TEST(MagicParametersTest, MergeKeepsTheRequestsOwnValues)
{
    MagicParameters parameters;
    parameters.set("a", "1", false);
    parameters.merge(std::make_shared<MagicParameters::SimpleParameters>(
        MagicParameters::SimpleParameters{{"a", "2"}, {"b", "3"}}));
    // A null map is accepted and changes nothing.
    parameters.merge(nullptr);
    EXPECT_EQ((MagicParameters::SimpleParameters{{"a", "1"}, {"b", "3"}}), parameters.getSimpleParameters());
}

TEST(MagicParametersTest, ExclusionSticksAndKindsAreSeparate)
{
    MagicParameters parameters;
    parameters.set("secret", "x", true);
    // Passing false replaces the value but does not lift the exclusion.
    parameters.set("secret", "y", false);
    EXPECT_TRUE(parameters.isSessionExcludedParameter("secret"));
    EXPECT_FALSE(parameters.isSessionExcludedParameter("other"));
    parameters.set("h", std::map<std::string, std::string>{{"k", "v"}});
    parameters.set("l", std::list<std::string>{"1", "2"});
    // isset looks at simple values only.
    EXPECT_FALSE(parameters.isset("h"));
    EXPECT_EQ("v", parameters.getHashParameters()["h"]["k"]);
    EXPECT_EQ(2u, parameters.getArrayParameters()["l"].size());
}

} // namespace
} // namespace zarvo
