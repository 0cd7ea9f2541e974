/*
 * Compares the percent-encoded names that encodeFilename and encodeFilenamePart return with tables
 * of expected text, without touching the disk.
 */
#include "base/encode_filename.h"

#include <gtest/gtest.h>

namespace zarvo {
namespace {

// A device name gets its first letter encoded only if it is upper case and makes up everything
// before the dot: CON.txt becomes %43ON.txt, while con.txt, COM12 and NULL stay.
TEST(EncodeFilename, KeepsNamesInsideTheirDirectoryAndValidEverywhere)
{
    const std::pair<const char*, const char*> cases[] = {
        {"zarvo-api-log", "zarvo-api-log"},
        {"a:b", "a%3Ab"},
        {"name.", "name%2E"},
        {"report 1 ", "report 1%20"},
        {"CON.txt", "%43ON.txt"},
        {"con.txt", "con.txt"},
        {"COM1", "%43OM1"},
        {"COM0", "COM0"},
        {"COM12", "COM12"},
        {"LPT9.log", "%4CPT9.log"},
        {"NULL", "NULL"},
        {"caf\xC3\xA9", "caf%C3%A9"},
        {"100%", "100%25"},
        {"../up", "..%2Fup"},
        {"..", ".%2E"},
        {".", "%2E"},
        {"a\\b/c|d?e*f<g>h\"i", "a%5Cb%2Fc%7Cd%3Fe%2Af%3Cg%3Eh%22i"},
        {"tab\there", "tab%09here"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, encodeFilename(c.first)) << c.first;
    // Built by length, because a C string would end at the zero byte and pass no character.
    EXPECT_EQ(std::string("%00"), encodeFilename(std::string(1, '\0')));
}

TEST(EncodeFilename, PartEncodesOnlyAfterTheLastSlash)
{
    EXPECT_EQ("/data/logs/a%3Ab", encodeFilenamePart("/data/logs/a:b"));
    EXPECT_EQ("dir/name%2E", encodeFilenamePart("dir/name."));
    EXPECT_EQ("a%3Ab", encodeFilenamePart("a:b"));
    EXPECT_EQ("dir/", encodeFilenamePart("dir/"));
}

} // namespace
} // namespace zarvo
