/*
 * Checks how a reply body is cut at line feeds and how its first line becomes a status number. The
 * status test builds on the rule of the first test: empty pieces are dropped before lines are
 * counted, so leading line feeds do not hide the status.
 */
#include "app/client/impl/http_client/portal_reply.h"

#include <gtest/gtest.h>

namespace zarvo {
namespace {

TEST(PortalReplyTest, SplitsAtLineFeedsAndDropsEmptyPieces)
{
    const PortalReply reply("\n0\n\n\nWelcome\r\nthird");
    EXPECT_EQ(reply.lines(), (std::vector<std::string>{"0", "Welcome\r", "third"}));
    EXPECT_EQ(reply.line(1), "Welcome\r");
    EXPECT_EQ(reply.line(3), "") << "a line that is not there reads as empty";
    EXPECT_TRUE(PortalReply("\n\n").lines().empty());
}

TEST(PortalReplyTest, StatusIsTheFirstLineAsAWholeNumber)
{
    struct Row
    {
        const char* body;
        bool valid;
        int32_t status;
    } rows[] = {
        {"0\nhi", true, 0},
        {"\n\n-3\nhi", true, -3},
        {"0\r\nhi", false, 0},
        {"hi\n0", false, 0},
        {"\n\n", false, 0},
        {"", false, 0},
    };
    for (const Row& row : rows) {
        // 12345 marks the variable as unwritten: a failed parse must leave it alone.
        int32_t status = 12345;
        EXPECT_EQ(PortalReply(row.body).status(status), row.valid) << '"' << row.body << '"';
        EXPECT_EQ(status, row.valid ? row.status : 12345) << '"' << row.body << '"';
    }
}

} // namespace
} // namespace zarvo
