// The device-information map: lookups, the printed form and copies.
#include "util/microinfo.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zarvo {
namespace {

// The caller supplies the stream so that it can set format flags beforehand and inspect them
// afterwards.
std::string printed(const MicroInfo& info, std::ostringstream& os)
{
    info.print(os);
    return os.str();
}

TEST(MicroInfo, GetInfoLeavesTheValueAloneForAnAbsentKey)
{
    MicroInfo info;
    // An empty value is still an entry: the lookup below succeeds and overwrites "kept" with "",
    // while an absent key leaves the string untouched.
    info[MicroInfo::microURL] = "";
    std::string value = "kept";
    EXPECT_FALSE(info.getInfo(MicroInfo::microVERSION, value));
    EXPECT_EQ("kept", value);
    EXPECT_FALSE(info.hasInfo(MicroInfo::microVERSION));
    EXPECT_TRUE(info.getInfo(MicroInfo::microURL, value));
    EXPECT_EQ("", value);
    EXPECT_TRUE(info.hasInfo(MicroInfo::microURL));
}

TEST(MicroInfo, PrintsLabelsInKeyOrder)
{
    struct Row
    {
        MicroInfo info;
        const char* expected;
    };
    // Keys 1 to 6 print with a label and key 200 as a number. Entries are inserted out of order, 4
    // before 1, to show that output follows the key. Every entry starts with a comma, the first
    // included.
    const Row rows[] = {
        {MicroInfo(), ""},
        {[] {
             MicroInfo info;
             info[4] = "1";
             info[1] = "2.1";
             return info;
         }(),
         ",microVERSION:2.1,microLOCAL_CONNECTION:1"},
        {[] {
             MicroInfo info;
             info[200] = "y";
             info[3] = "x";
             return info;
         }(),
         ",microATTACH_PORT:x,200:y"},
        {[] {
             MicroInfo info;
             // The value is the letter at distance key from 'a', so key 1 holds "b" and key 6
             // holds "g".
             for (unsigned char key = 1; key <= 6; ++key)
                 info[key] = std::string(1, char('a' + key));
             return info;
         }(),
         ",microVERSION:b,microURL:c,microATTACH_PORT:d,microLOCAL_CONNECTION:e,microFP:f"
         ",microLOCAL_CONNECTION_PSK:g"},
    };
    for (const Row& row : rows) {
        std::ostringstream os;
        EXPECT_EQ(row.expected, printed(row.info, os));
    }
}

TEST(MicroInfo, PrintUsesButKeepsTheStreamFormatting)
{
    MicroInfo info;
    info[200] = "y";
    std::ostringstream os;
    // The key is printed in the base the stream is set to: 200 is 12 * 16 + 8, hence "c8".
    os << std::hex;
    const auto flags = os.flags();
    EXPECT_EQ(",c8:y", printed(info, os));
    EXPECT_EQ(flags, os.flags());
}

TEST(MicroInfo, ACopyOwnsItsMap)
{
    MicroInfo original;
    original[1] = "1.0";
    MicroInfo copy = original;
    copy[1] = "2.0";
    // A key added to the copy alone would show up in the original if the two shared one map.
    copy[5] = "";
    EXPECT_EQ("1.0", original.at(1));
    EXPECT_FALSE(original.hasInfo(5));
}

} // namespace
} // namespace zarvo
