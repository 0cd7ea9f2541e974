/*
 * Checks that selfLogLine puts "SELF_LOG: " before a text and writes line breaks and other control
 * bytes below 0x20 as \x escapes, so one text stays one line.
 */
#include "app/client/impl/magic/commands/self_log_line.h"

#include <gtest/gtest.h>

namespace zarvo {
namespace {

TEST(SelfLogLineTest, ControlBytesCannotStartALine)
{
    // The explicit length of 6 keeps the embedded zero byte.
    const std::pair<std::string, std::string> rows[] = {
        {"page loaded", "SELF_LOG: page loaded"},
        {"", "SELF_LOG: "},
        {"a\nb", "SELF_LOG: a\\x0Ab"},
        {"a\r\n2026-12-12 [APP] error forged", "SELF_LOG: a\\x0D\\x0A2026-12-12 [APP] error forged"},
        {std::string("t\tz\x1f\x00!", 6), "SELF_LOG: t\\x09z\\x1F\\x00!"},
        {"\\x0A stays text, caf\xc3\xa9 \x7f", "SELF_LOG: \\x0A stays text, caf\xc3\xa9 \x7f"},
    };
    for (const auto& [text, line] : rows)
        EXPECT_EQ(selfLogLine(text), line) << text;
}

} // namespace
} // namespace zarvo
