/*
 * Pins down the numbers and texts of the Zarvo error codes and how they compare with Boost error
 * codes. A table pairs each listed name with its number and message, and one loop checks every row
 * both through the implicit conversion from the enum and through a code built from the plain
 * number. The other tests cover values outside the table and equal values in different categories,
 * where the category decides.
 */
#include "util/zarvo_error.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <iterator>

namespace {

using zarvo::ZarvoErrc;
using zarvo::ZarvoErrorCategoryContainer;

// Builds a code from a plain int, which lets the tests use numbers that the table gives no name,
// such as 37 or -1.
boost::system::error_code zarvoCode(int value)
{
    return boost::system::error_code(value, ZarvoErrorCategoryContainer::category());
}

TEST(ZarvoErrorCategory, NamesItself)
{
    EXPECT_STREQ("Zarvo errors", ZarvoErrorCategoryContainer::category().name());
}

// Every named code keeps its number and its text: both reach logs, peers'
// reports and callers. A name that is added or moved shows up here.
TEST(ZarvoErrorCategory, GivesEveryMessageVerbatim)
{
    const struct
    {
        ZarvoErrc code;
        int value;
        const char* message;
    } rows[] = {
        {ZarvoErrc::success, 0, "success"},
        {ZarvoErrc::failed, 1, "failed"},
        {ZarvoErrc::stopped, 2, "stopped"},
        {ZarvoErrc::invalidHeader, 3, "Invalid header"},
        {ZarvoErrc::bufferTooSmall, 4, "Supplied buffer is too small to handle a full packet"},
        {ZarvoErrc::packetTooLarge, 5, "Packet too large"},
        {ZarvoErrc::alreadySending, 6, "Already sending"},
        {ZarvoErrc::connectionClosed, 7, "Connection is closed"},
        {ZarvoErrc::noHandshakePacket, 8, "Cannot create fallback handshake packet"},
        {ZarvoErrc::handshakeRejected, 9, "Handshake verification failed"},
        {ZarvoErrc::proxyConnectFailed, 10, "Could not connect to proxy"},
        {ZarvoErrc::socketClosedInPacket, 11, "Invalid packet received possibly because the socket was closed"},
        {ZarvoErrc::connectFailed, 12, "Connect Failed"},
        {ZarvoErrc::rendezvousFailed, 13, "Rendezvous Connect Failed"},
        {ZarvoErrc::invalidHttpResponse, 14, "Invalid http response"},
        {ZarvoErrc::jsonParseFailed, 15, "Could not parse json"},
        {ZarvoErrc::deviceNotFound, 16, "Device not found"},
        {ZarvoErrc::gspNotFound, 17, "GSP not found"},
        {ZarvoErrc::canceled, 18, "Canceled"},
        {ZarvoErrc::pskWrongLength, 19, "Pre shared key has the wrong length"},
        {ZarvoErrc::domainConfigurationNotFound, 20, "Domain configuration not found"},
        {ZarvoErrc::masterSecretWrongLength, 21, "Master secret has the wrong length"},
        {ZarvoErrc::missingNsi, 22, "Missing ClientPeer NSI"},
        {ZarvoErrc::retransmissionsExhausted, 23, "Maximum number of retransmissions reached"},
        {ZarvoErrc::microserverBusy, 24, "Microserver is busy"},
        {ZarvoErrc::accessDenied, 25, "access denied"},
        {ZarvoErrc::encryptionMismatch, 26, "encryption mismatch"},
        {ZarvoErrc::notImplemented, 27, "operation not implemented"},
        {ZarvoErrc::keyingFailed, 28, "failed initializing crypto context"},
        {ZarvoErrc::noKey, 29, "failed initializing crypto context"},
        {ZarvoErrc::challengeFailed, 30, "Challenge failed"},
        {ZarvoErrc::connectionAborted, 31, "Connection aborted"},
        {ZarvoErrc::badKeyId, 32, "Bad key id"},
        {ZarvoErrc::badKey, 33, "Bad key"},
        {ZarvoErrc::clientLacksCapabilities, 34, "The client is missing required capabilities"},
        {ZarvoErrc::deviceLacksCapabilities, 35, "The device is missing required capabilities"},
        {ZarvoErrc::pskNotSupported, 36, "Device dows not support Psk connect"},
    };
    // The rows run from 0 to 36. A row added or dropped without changing this count ends the test
    // before the loop.
    ASSERT_EQ(37u, std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.message);
        // Position and number must agree, so two swapped rows fail here even though the count is
        // right.
        EXPECT_EQ(static_cast<int>(i), row.value) << "the table lists every number once, in order";
        // This compiles only while the enum is registered with Boost as an error code enum, which
        // is what lets callers assign a named code directly.
        const boost::system::error_code error = row.code;
        EXPECT_EQ(row.value, error.value());
        // Compared by address: the conversion must yield the very object that category() returns.
        EXPECT_EQ(&ZarvoErrorCategoryContainer::category(), &error.category());
        EXPECT_EQ(row.message, error.message());
        EXPECT_EQ(make_error_code(row.code), zarvoCode(row.value));
    }
}

TEST(ZarvoErrorCategory, NamedCodesCompareWithErrorCodes)
{
    const boost::system::error_code stopped = zarvoCode(2);
    EXPECT_TRUE(stopped == ZarvoErrc::stopped);
    EXPECT_FALSE(stopped == ZarvoErrc::failed);
    // The number 2 matches, but the system category makes it a different error.
    EXPECT_FALSE(boost::system::error_code(2, boost::system::system_category()) == ZarvoErrc::stopped);
    EXPECT_FALSE(make_error_code(ZarvoErrc::success)) << "success tests false, as every value 0 does";
}

TEST(ZarvoErrorCategory, GivesTheDefaultTextOutsideTheTable)
{
    // 37 is the first number past the table and -1 the last before it. Once 37 gets a text of its
    // own, this expectation has to move up.
    EXPECT_EQ("default error message 37", zarvoCode(37).message());
    EXPECT_EQ("default error message -1", zarvoCode(-1).message());
    // The ends of the int range must come out in full, sign included.
    EXPECT_EQ("default error message -2147483648", zarvoCode(INT_MIN).message());
    EXPECT_EQ("default error message 2147483647", zarvoCode(INT_MAX).message());
}

TEST(ZarvoErrorCategory, CodesCompareByValueAndCategory)
{
    // 28 and 29 share one text, so a message alone cannot tell them apart; only the codes can.
    EXPECT_EQ(zarvoCode(28).message(), zarvoCode(29).message());
    EXPECT_NE(zarvoCode(28), zarvoCode(29));
    EXPECT_EQ(zarvoCode(2), zarvoCode(2));
    EXPECT_NE(zarvoCode(2), boost::system::error_code(2, boost::system::system_category()));
}

} // namespace
