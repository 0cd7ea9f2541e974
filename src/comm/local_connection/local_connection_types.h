// The values that travel into and out of a LAN connect attempt: the options
// the connect race fills, a device's pre-shared key, and the results of
// discovery and of the two connect exchanges. Copies of a result share its
// socket and crypto context.
#pragma once

#include "comm/packet/nsi.h"
#include "comm/packet/peercapability.h"
#include "crypto/cryptocontext.h"
#include "util/microinfo.h"
#include "util/udp_socket.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace zarvo {

struct LocalConnectionPsk
{
    std::array<uint8_t, 16> keyId{};
    // Never sent: both sides derive their keys from it.
    std::array<uint8_t, 16> key{};
};

struct LocalConnectionOptions
{
    std::string deviceId;
    std::optional<std::array<uint8_t, 32>> fingerprint;
    std::optional<std::string> clientId;
    std::optional<uint32_t> nsi;
    std::optional<LocalConnectionPsk> psk;
    int64_t resendInterval = 1000;
    int32_t resendCount = 3;
    // Absent: the configured device discovery port.
    std::optional<uint16_t> port;
};

// The device answered discovery but offers neither LAN connect kind.
struct LocalLegacyResult
{
    boost::asio::ip::udp::endpoint endpoint;
    MicroInfo deviceInfo;
};

struct LocalUnencryptedResult
{
    std::shared_ptr<udp::socket> socket;
    NSI nsi;
    boost::asio::ip::udp::endpoint endpoint;
    PeerCapability capabilities;
    MicroInfo deviceInfo;
};

struct LocalPskResult
{
    std::shared_ptr<udp::socket> socket;
    NSI nsi;
    boost::asio::ip::udp::endpoint endpoint;
    PeerCapability capabilities;
    MicroInfo deviceInfo;
    boost::shared_ptr<CryptoContext> cryptoContext;
};

typedef std::variant<boost::system::error_code, LocalLegacyResult, LocalUnencryptedResult,
                     LocalPskResult>
    LocalConnectionResult;
typedef std::variant<boost::system::error_code, LocalUnencryptedResult> LocalUnencryptedOutcome;
typedef std::variant<boost::system::error_code, LocalPskResult> LocalPskOutcome;

} // namespace zarvo
