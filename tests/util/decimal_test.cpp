/*
 * Runs parseInt32 over a table of texts and checks both the returned flag and what happens to the
 * output argument.
 */
#include "util/decimal.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseInt32, SignedDecimalWithin32BitsAndNothingElse)
{
    struct Row
    {
        const char* text;
        bool valid;
        // Not used for rejected rows. The lowest value is spelled as a subtraction because
        // 2147483648 does not fit a 32-bit int literal.
        int32_t value;
    } rows[] = {
        {"0", true, 0},
        {"+5", true, 5},
        {"-1", true, -1},
        {"007", true, 7},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"99999999999999999999", false, 0},
        {"0\r", false, 0},
        {" 0", false, 0},
        {"0 ", false, 0},
        {"+", false, 0},
        {"-", false, 0},
        {"+-1", false, 0},
        {"0x1", false, 0},
        {"1.5", false, 0},
        {"zero", false, 0},
        {"", false, 0},
    };
    for (const Row& row : rows) {
        // No row expects 12345, so a rejected "2147483648" must leave it untouched, while an
        // accepted "0" must overwrite it.
        int32_t value = 12345;
        EXPECT_EQ(zarvo::parseInt32(row.text, value), row.valid) << '"' << row.text << '"';
        EXPECT_EQ(value, row.valid ? row.value : 12345) << '"' << row.text << '"';
    }
}

} // namespace
