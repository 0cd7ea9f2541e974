// The "Zarvo errors" category: the error codes that the communication layers
// report through boost::system::error_code, with their messages.
#pragma once

#include <boost/system/error_code.hpp>

#include <string>

namespace zarvo {

// The codes of the category, by name. Their numbers reach peers' logs and
// callers as they are: never renumber one. A ZarvoErrc converts to an
// error_code of this category (make_error_code below).
enum class ZarvoErrc : int {
    success = 0,
    failed = 1,
    stopped = 2,
    invalidHeader = 3,
    bufferTooSmall = 4,
    packetTooLarge = 5,
    alreadySending = 6,
    connectionClosed = 7,
    noHandshakePacket = 8,
    handshakeRejected = 9,
    proxyConnectFailed = 10,
    socketClosedInPacket = 11,
    connectFailed = 12,
    rendezvousFailed = 13,
    invalidHttpResponse = 14,
    jsonParseFailed = 15,
    deviceNotFound = 16,
    gspNotFound = 17,
    canceled = 18,
    pskWrongLength = 19,
    domainConfigurationNotFound = 20,
    masterSecretWrongLength = 21,
    missingNsi = 22,
    retransmissionsExhausted = 23,
    microserverBusy = 24,
    accessDenied = 25,
    encryptionMismatch = 26,
    notImplemented = 27,
    // 28 and 29 share their message but stay distinct codes.
    keyingFailed = 28,
    noKey = 29,
    challengeFailed = 30,
    connectionAborted = 31,
    badKeyId = 32,
    badKey = 33,
    clientLacksCapabilities = 34,
    deviceLacksCapabilities = 35,
    pskNotSupported = 36,
};

class ZarvoError : public boost::system::error_category
{
public:
    const char* name() const noexcept override;
    std::string message(int value) const override;
};

// Every code of this category is built with the one instance returned here:
// categories compare by identity.
class ZarvoErrorCategoryContainer
{
public:
    static const boost::system::error_category& category();
};

// Found by argument-dependent lookup when a ZarvoErrc becomes an error_code.
boost::system::error_code make_error_code(ZarvoErrc code);

} // namespace zarvo

namespace boost {
namespace system {

template<>
struct is_error_code_enum<zarvo::ZarvoErrc>
{
    static const bool value = true;
};

} // namespace system
} // namespace boost
