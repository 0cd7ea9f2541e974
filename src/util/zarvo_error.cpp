#include "util/zarvo_error.h"

#include <iterator>

namespace zarvo {

namespace {

const char* const kMessages[] = {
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

} // namespace

const char* ZarvoError::name() const noexcept { return "Zarvo errors"; }

std::string ZarvoError::message(int value) const
{
    if (value >= 0 && value < static_cast<int>(std::size(kMessages)))
        return kMessages[value];
    return "default error message " + std::to_string(value);
}

const boost::system::error_category& ZarvoErrorCategoryContainer::category()
{
    static const ZarvoError instance;
    return instance;
}

} // namespace zarvo
