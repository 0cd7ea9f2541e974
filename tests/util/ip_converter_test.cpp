/*
 * Runs addresses through convertToIpV4 and compares either the resulting text or, for a null
 * entry, the absence of a result.
 */
#include "util/ip_converter.h"

#include <gtest/gtest.h>

using namespace zarvo;
using boost::asio::ip::make_address;

namespace {

TEST(IpConverter, GivesTheIpV4FormWhereOneExists)
{
    struct Row
    {
        const char* address;
        const char* ipV4; // null: none
    };
    const Row rows[] = {
        {"10.0.0.1", "10.0.0.1"},
        {"0.0.0.0", "0.0.0.0"},
        {"::ffff:10.0.0.1", "10.0.0.1"},
        {"::ffff:0.0.0.0", "0.0.0.0"},
        {"::10.0.0.1", "10.0.0.1"},
        {"::0.0.0.2", "0.0.0.2"},
        {"::1", nullptr},
        {"::", nullptr},
        {"2001:db8::1", nullptr},
        {"fe80::1", nullptr},
        {"::1:0:0:1", nullptr},
        {"::fffe:10.0.0.1", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.address);
        boost::optional<boost::asio::ip::address_v4> converted =
            IpConverter::convertToIpV4(make_address(row.address));
        if (row.ipV4 == nullptr) {
            EXPECT_FALSE(converted);
            continue;
        }
        ASSERT_TRUE(converted);
        EXPECT_EQ(row.ipV4, converted->to_string());
    }
}

} // namespace
