// What the two LAN connect exchanges build into and read out of their
// packets: request payloads, response checks, single values of a response
// and the mapping of the device's NOTIFY answer to a "Zarvo errors" code.
// Checks answer false and getters none for anything missing or malformed.
#pragma once

#include "comm/packet/packet.h"
#include "comm/packet/payload.h"
#include "comm/packet/peercapability.h"
#include "crypto/cryptocontext.h"

#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <gsl/span>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zarvo {

class LCPacketUtil
{
public:
    typedef std::array<uint8_t, 32> Bytes32;

    static std::shared_ptr<Payload> createIpxPayload();
    static std::shared_ptr<Payload> createCpIdPayload(const std::optional<std::string>& clientId);
    static std::shared_ptr<Payload> createNoncePayload(gsl::span<const uint8_t> nonce);
    static std::shared_ptr<Payload> createNotifyPayload(uint32_t code);
    static std::shared_ptr<Payload> createFingerprintPayload(bool requested,
                                                             const std::optional<Bytes32>& fingerprint);
    static std::shared_ptr<Payload> createKeyIdPayload(
        const std::optional<std::array<uint8_t, 16>>& keyId);
    static std::shared_ptr<Payload> createProposedCapabilityPayload();
    static std::shared_ptr<Payload> createVerifyCryptoPayload(
        const boost::shared_ptr<CryptoContext>& context, const Bytes32& random, const Bytes32& nonce);
    static std::shared_ptr<Payload> createEmptyCryptoPayload(
        const boost::shared_ptr<CryptoContext>& context);

    static bool verifyUConnectResponse(const std::shared_ptr<Packet>& packet);
    static bool verifyUConnectPskResponse(const std::shared_ptr<Packet>& packet,
                                          const boost::shared_ptr<CryptoContext>& context);
    static bool verifyUVerifyPskResponse(const std::shared_ptr<Packet>& packet);
    static bool verifyCapabilities(const PeerCapability& capabilities);

    static std::optional<boost::system::error_code> getNotification(
        const std::shared_ptr<Packet>& packet);
    static std::optional<PeerCapability> getCapability(const std::shared_ptr<Packet>& packet);
    static std::optional<uint32_t> getNotificationNSI(const std::shared_ptr<Packet>& packet);
    static std::optional<Bytes32> getResponderNonce(const std::shared_ptr<Packet>& packet);
    static std::optional<Bytes32> getEncryptedResponderRandom(const std::shared_ptr<Packet>& packet);
    static std::optional<Bytes32> getEncryptedInitiatorNonce(const std::shared_ptr<Packet>& packet);
};

} // namespace zarvo
