#include "util/zarvo_error.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

using zarvo::ZarvoErrorCategoryContainer;

boost::system::error_code zarvoCode(int value)
{
    return boost::system::error_code(value, ZarvoErrorCategoryContainer::category());
}

TEST(ZarvoErrorCategory, NamesItself)
{
    EXPECT_STREQ("Zarvo errors", ZarvoErrorCategoryContainer::category().name());
}

TEST(ZarvoErrorCategory, GivesEveryMessageVerbatim)
{
    const std::vector<std::string> expected = {
        "success",
        "failed",
        "stopped",
        "Invalid header",
        "Supplied buffer is too small to handle a full packet",
        "Packet too large",
        "Already sending",
        "Connection is closed",
        "Cannot create fallback handshake packet",
        "Handshake verification failed",
        "Could not connect to proxy",
        "Invalid packet received possibly because the socket was closed",
        "Connect Failed",
        "Rendezvous Connect Failed",
        "Invalid http response",
        "Could not parse json",
        "Device not found",
        "GSP not found",
        "Canceled",
        "Pre shared key has the wrong length",
        "Domain configuration not found",
        "Master secret has the wrong length",
        "Missing ClientPeer NSI",
        "Maximum number of retransmissions reached",
        "Microserver is busy",
        "access denied",
        "encryption mismatch",
        "operation not implemented",
        "failed initializing crypto context",
        "failed initializing crypto context",
        "Challenge failed",
        "Connection aborted",
        "Bad key id",
        "Bad key",
        "The client is missing required capabilities",
        "The device is missing required capabilities",
        "Device dows not support Psk connect",
    };
    ASSERT_EQ(37u, expected.size());
    for (int value = 0; value < 37; ++value)
        EXPECT_EQ(expected[value], zarvoCode(value).message()) << "value " << value;
}

TEST(ZarvoErrorCategory, GivesTheDefaultTextOutsideTheTable)
{
    EXPECT_EQ("default error message 37", zarvoCode(37).message());
    EXPECT_EQ("default error message -1", zarvoCode(-1).message());
    EXPECT_EQ("default error message -2147483648", zarvoCode(INT_MIN).message());
    EXPECT_EQ("default error message 2147483647", zarvoCode(INT_MAX).message());
}

TEST(ZarvoErrorCategory, CodesCompareByValueAndCategory)
{
    EXPECT_EQ(zarvoCode(28).message(), zarvoCode(29).message());
    EXPECT_NE(zarvoCode(28), zarvoCode(29));
    EXPECT_EQ(zarvoCode(2), zarvoCode(2));
    EXPECT_NE(zarvoCode(2), boost::system::error_code(2, boost::system::system_category()));
}

} // namespace
