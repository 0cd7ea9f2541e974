// Parsing and printing of the configuration item classes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/config_item.h"
#include "base/configuration.h"
#include "support/configuration_test_dir.h"

namespace zarvo {
namespace {

// One row of the tables below; printed is compared only when accepted is true.
struct ParseCase
{
    const char* text;
    bool accepted;
    const char* printed; // the value's text after a successful parse
};

// Runs the rows in order against one item that is never reset, so each row starts from the value
// the last accepted row left behind. An accepted text must print as given in the row, a refused
// one must leave the item printing what it printed before. Reordering rows therefore changes which
// old value a refusal is checked against.
template <class Item>
void expectParses(Item& item, const std::vector<ParseCase>& cases)
{
    for (const ParseCase& c : cases) {
        // Taken anew for every row and before the parse, since an accepted row moves the value
        // that the next refusal has to preserve.
        const std::string before = item.toString(false);
        EXPECT_EQ(item.setFromString(c.text), c.accepted) << "text '" << c.text << "'";
        if (c.accepted)
            EXPECT_EQ(item.toString(false), c.printed) << "text '" << c.text << "'";
        else
            EXPECT_EQ(item.toString(false), before) << "refused text '" << c.text << "' changed the value";
    }
}

// A leading blank or plus sign is read over and does not show up when printed, but anything behind
// the digits refuses the text, even a blank or a carriage return. 2147483647 and -2147483648 are
// the two ends of the range; 2147483648 lies one above it and must not wrap to a negative number.
TEST(ConfigurationValues, IntReadsTheWholeTextAsA32BitNumber)
{
    ConfigInt item(8, true);
    expectParses(item, {
                                               {" 42", true, "42"},
                                               {"+42", true, "42"},
                                               {"-7", true, "-7"},
                                               {"2147483647", true, "2147483647"},
                                               {"-2147483648", true, "-2147483648"},
                                               {"42 ", false, ""},
                                               {"42x", false, ""},
                                               {"0x10", false, ""},
                                               {"", false, ""},
                                               {"2147483648", false, ""},
                                               {"4\r", false, ""},
                                           });
}

// Each type is tried at its largest value and one above it. 18446744073709551616 is 2 to the power
// of 64, too large even for a 64-bit intermediate, so it shows that such an overflow is noticed
// before the narrower range check. -1 must be refused and not wrap round to the largest value.
TEST(ConfigurationValues, UnsignedItemsRefuseOutOfRangeAndNegativeNumbers)
{
    ConfigWord word(5566, true);
    expectParses(word, {
                                                 {"65535", true, "65535"},
                                                 {"0", true, "0"},
                                                 {"65536", false, ""},
                                                 {"-1", false, ""},
                                                 {"18446744073709551616", false, ""},
                                             });
    ConfigByte byte(0, true);
    expectParses(byte, {
                                                {"255", true, "255"},
                                                {"65", true, "65"}, // printed as a number, not 'A'
                                                {"256", false, ""},
                                                {"-1", false, ""},
                                            });
    // Here the type's limit is that of 64 bits itself, so no wider integer is left to compare with
    // and the overflow has to be detected while parsing. 1e3 is refused because exponents are not
    // part of the accepted form.
    ConfigSize size(10000, true);
    expectParses(size, {
                                                 {"18446744073709551615", true, "18446744073709551615"},
                                                 {"18446744073709551616", false, ""},
                                                 {"-1", false, ""},
                                                 {"1e3", false, ""},
                                             });
}

// Words match in upper, lower or mixed case but only as a whole, so y is refused although Yes is
// accepted. Numbers count as false when zero and as true otherwise: 00 prints as 0 and 2 prints as
// 1, so the original spelling is lost.
TEST(ConfigurationValues, BoolAcceptsWordsAndNumbers)
{
    ConfigBool item(false, true);
    expectParses(item, {
                                             {"TRUE", true, "1"},
                                             {"off", true, "0"},
                                             {"Yes", true, "1"},
                                             {"no", true, "0"},
                                             {"on", true, "1"},
                                             {"00", true, "0"},
                                             {"2", true, "1"},
                                             {"False", true, "0"},
                                             {"y", false, ""},
                                             {"enabled", false, ""},
                                             {"1.0", false, ""},
                                             {"", false, ""},
                                         });
}

// Runs of separators produce no extra elements, and printing joins the numbers with single commas
// whatever separated them. The minus sign separates as well, which is why -5 becomes 5 and the
// list cannot hold negative numbers. A carriage return is also a separator here, whereas ConfigInt
// refuses it. One bad token, such as 55a or a number above 2147483647, refuses the whole text.
TEST(ConfigurationValues, ListIntSplitsAtBlanksAndPunctuation)
{
    ConfigListInt item("5566", true);
    // The argument true selects the default, false the current value.
    EXPECT_EQ(item.toString(true), "5566");
    expectParses(item, {
                                                                {"5566,5567", true, "5566,5567"},
                                                                {"5566 5567", true, "5566,5567"},
                                                                {"5566;;5567", true, "5566,5567"},
                                                                {" ,5566.5567, ", true, "5566,5567"},
                                                                {"-5", true, "5"},
                                                                {"", true, ""},
                                                                {"5566,55a", false, ""},
                                                                {"5566,2147483648", false, ""},
                                                                {"5566\r", true, "5566"},
                                                            });
}

// The list is not filled token by token: 5566 is valid and comes first, yet the bad 55a behind it
// makes the update return 0 with nothing stored.
TEST(ConfigurationValues, ListIntWithABadTokenKeepsItsValue)
{
    ConfigListInt item("5566", true);
    std::string value = "5566,55a";
    EXPECT_EQ(item.updateWithString(value), 0);
    EXPECT_EQ(item.toString(false), "5566");
    EXPECT_TRUE(item.isDefault());
}

// No trimming takes place, so blanks and a carriage return at the ends become part of the value,
// and # does not start a comment at this level.
TEST(ConfigurationValues, StringKeepsTheTextUnchanged)
{
    ConfigString item("plonk", true);
    expectParses(item, {
                                                      {"", true, ""},
                                                      {" a b\r", true, " a b\r"},
                                                      {"x#y", true, "x#y"},
                                                  });
    // The default is kept apart from the value and survives all the sets above.
    EXPECT_EQ(item.toString(true), "plonk");
}

// The result is 1 for an equal value, 2 for a new one and 0 for a refused text. Only the result 2
// overwrites the caller's string.
TEST(ConfigurationValues, UpdateWithStringReportsUnchangedChangedAndInvalid)
{
    ConfigInt item(8, true);
    std::string same = "8";
    EXPECT_EQ(item.updateWithString(same), 1);
    EXPECT_EQ(same, "8");

    // The argument is both input and output: 16 goes in, the old 8 comes back, so a caller that
    // still needs the new text has to copy it first.
    std::string changed = "16";
    EXPECT_EQ(item.updateWithString(changed), 2);
    EXPECT_EQ(changed, "8") << "the previous value's text is handed back";
    EXPECT_EQ(item.toString(false), "16");
    EXPECT_FALSE(item.isDefault());

    std::string invalid = "abc";
    EXPECT_EQ(item.updateWithString(invalid), 0);
    EXPECT_EQ(invalid, "abc");
    EXPECT_EQ(item.toString(false), "16");
    EXPECT_EQ(item.toString(true), "8");
}

// The list 5566,5567 begins with the whole default, so a comparison that stopped at the end of the
// shorter list would wrongly call it default. Setting 5566 again shows that equality counts, not
// whether the item was ever changed.
TEST(ConfigurationValues, ListIsDefaultComparesEveryElementAndTheLength)
{
    ConfigListInt item("5566", true);
    ASSERT_TRUE(item.setFromString("5566,5567"));
    EXPECT_FALSE(item.isDefault());
    ASSERT_TRUE(item.setFromString("5566"));
    EXPECT_TRUE(item.isDefault());
}

// URL items take their host from Configuration::instance, so a configuration has to be loaded
// before the first of them is composed.
class ConfigurationUrlValues : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Being static, the directory outlives this function and stays there for all tests of the
        // suite.
        static ConfigurationTestDir dir;
        Configuration::instance->readConfigFile(dir.path(), true, "");
    }
};

TEST_F(ConfigurationUrlValues, UrlComposesSchemeHostAndPath)
{
    const std::string base = "https://" + Configuration::instance->urlPortalHost(false);
    struct Case
    {
        const char* path;
        std::string url;
    };
    // A slash is put between host and path only where the path does not bring its own: both
    // service/support/submit and /path end up with exactly one.
    for (const Case& c : std::vector<Case>{{"service/support/submit", base + "/service/support/submit"},
                                           {"/path", base + "/path"},
                                           {"", base}}) {
        ConfigUrlStr item(c.path, false, true);
        EXPECT_EQ(item.getValue(false), c.url) << "path '" << c.path << "'";
        EXPECT_EQ(item.toString(false), c.url);
        // Saving keeps the path as it was given, with or without its leading slash, so a later
        // change of host still takes effect.
        EXPECT_EQ(item.asSaveString(false), c.path) << "the file holds only the path";
    }
}

// The text handed back is the full URL, not the stored path, so it cannot be passed on as if it
// were the value that asSaveString writes.
TEST_F(ConfigurationUrlValues, UrlUpdateHandsBackThePreviousComposedUrl)
{
    ConfigUrlStr item("a", false, true);
    std::string value = "b";
    EXPECT_EQ(item.updateWithString(value), 2);
    EXPECT_EQ(value, "https://" + Configuration::instance->urlPortalHost(false) + "/a");
    EXPECT_EQ(item.asSaveString(false), "b");
    EXPECT_EQ(item.asSaveString(true), "a");
}

} // namespace
} // namespace zarvo
