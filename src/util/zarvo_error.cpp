/*
 * Turns the numeric codes of ZarvoErrc into boost error codes and their numbers back into text.
 * make_error_code pairs a number with the single category instance, and boost calls message() on
 * that instance when text is wanted.
 */
#include "util/zarvo_error.h"

#include <cstddef>
#include <iterator>

namespace zarvo {

namespace {

// Indexed by the code's number, so a new message goes at the end together with its code. The
// assertion below checks only the count; two swapped entries would still compile.
const char* const kZarvoErrorMessages[] = {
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

// One message per code, in the order of the codes' numbers.
static_assert(std::size(kZarvoErrorMessages) == static_cast<std::size_t>(ZarvoErrc::pskNotSupported) + 1,
              "every code of ZarvoErrc has its message");

} // namespace

const char* ZarvoError::name() const noexcept { return "Zarvo errors"; }

std::string ZarvoError::message(int value) const
{
    // Any int can arrive here, so both ends are checked: 36 gives the last entry, 37 gives
    // "default error message 37".
    if (value >= 0 && value < static_cast<int>(std::size(kZarvoErrorMessages)))
        return kZarvoErrorMessages[value];
    return "default error message " + std::to_string(value);
}

const boost::system::error_category& ZarvoErrorCategoryContainer::category()
{
    // Built on first use, so codes made during static initialization already find it. An
    // error_code refers to its category without copying it, hence the static lifetime.
    static const ZarvoError instance;
    return instance;
}

boost::system::error_code make_error_code(ZarvoErrc code)
{
    return boost::system::error_code(static_cast<int>(code), ZarvoErrorCategoryContainer::category());
}

} // namespace zarvo
