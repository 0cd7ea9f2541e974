/*
 * Builds the payloads that the LAN connect requests carry and turns the device's answers into
 * checked values. A packet check tests the type and the response flag and then reads the payloads.
 * The PSK exchange runs such a check before it asks a getter for a value, and an absent or
 * odd-sized value comes back as an empty optional. Nonces and randoms, whether at the top level of
 * a packet or inside its CRYPTO payload, pass through the same 32-byte length test. Nothing is
 * kept between calls.
 */
#include "comm/local_connection/lc_packet_util.h"

#include "base/log.h"
#include "comm/packet/header.h"
#include "comm/packet/payloadcapability.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadipx.h"
#include "comm/packet/payloadnonce.h"
#include "comm/packet/payloadtypedbuf.h"
#include "util/buffer.h"
#include "util/ipxdata.h"
#include "util/zarvo_error.h"

#include <algorithm>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {

// No rendezvous, asynchronous connect, NAT type nibble 0.
constexpr uint8_t lanIpxFlags = 0xA0;
// Direct, tags, framing connect, asynchronous and fingerprint.
constexpr uint32_t proposedCapabilityBits = 0x961;
// Both offered in createProposedCapabilityPayload and demanded by verifyCapabilities, so the two
// uses have to stay in step.
constexpr uint16_t aesCbcHmacSha256 = 0x230A;
// The codes a device refuses a LAN connect with that have no name in the
// NOTIFY payload.
constexpr uint32_t notifyBadKeyId = 0x800F;
constexpr uint32_t notifyMissingCapabilities = 0x8010;
constexpr uint32_t notifyBadKey = 0x8011;

// An empty result means a code without a mapping, which differs from ZarvoErrc::success, the
// mapping of ATTACH_OK.
std::optional<ZarvoErrc> zarvoCodeForNotify(uint32_t code)
{
    switch (code) {
    case PayloadNotify::ATTACH_OK:
        return ZarvoErrc::success;
    case PayloadNotify::ERROR_CP_ACCESS:
        return ZarvoErrc::accessDenied;
    case PayloadNotify::ERROR_ENCR_MISMATCH:
        return ZarvoErrc::encryptionMismatch;
    case PayloadNotify::ERROR_BUSY_MICRO:
        return ZarvoErrc::microserverBusy;
    case notifyBadKeyId:
        return ZarvoErrc::badKeyId;
    case notifyMissingCapabilities:
        return ZarvoErrc::clientLacksCapabilities;
    case notifyBadKey:
        return ZarvoErrc::badKey;
    default:
        return std::nullopt;
    }
}

// A null packet answers false, so the checks can dereference the packet in whatever follows the &&
// operator.
bool isResponseOfType(const std::shared_ptr<Packet>& packet, Header::type_t type)
{
    return packet && packet->type() == type && packet->isResponse();
}

// Has no null test of its own and therefore runs only behind isResponseOfType. The payloads are
// read first, and isValid then judges the packet including what was read.
bool readsValid(const std::shared_ptr<Packet>& packet)
{
    return packet->readPayloads() && packet->isValid();
}

// A NOTIFY payload's code and the bytes that follow it; they live as long
// as the packet.
struct LanNotification
{
    uint32_t code = 0;
    size_t extraLength = 0;
    const uint8_t* extra = nullptr;
};

// A null packet and a packet without a NOTIFY payload take the same path and give none.
std::optional<LanNotification> readNotification(const std::shared_ptr<Packet>& packet)
{
    std::shared_ptr<Payload> notify =
        packet ? packet->payloads().getPayloadTyped<PayloadNotify>(Payload::NOTIFY) : nullptr;
    if (!notify) {
        ZLOG_ERROR << "Could not parse the response.";
        return std::nullopt;
    }
    LanNotification notification;
    if (!notify->getNotification(&notification.code, &notification.extraLength, &notification.extra))
        return std::nullopt;
    return notification;
}

// Works on the Payload base through getNonce, so it serves NONCE and RANDOM payloads alike. A null
// payload gives none, which lets callers pass on a failed lookup directly.
std::optional<LCPacketUtil::Bytes32> exactly32(const std::shared_ptr<Payload>& payload)
{
    size_t n = 0;
    const uint8_t* bytes = nullptr;
    // The output array is fixed at 32 bytes, so the length is settled before the copy: 16 bytes
    // would leave it partly filled and 33 would write past its end.
    if (!payload || !payload->getNonce(&n, &bytes) || n != 32)
        return std::nullopt;
    LCPacketUtil::Bytes32 out;
    std::copy(bytes, bytes + n, out.begin());
    return out;
}

// Looks for the value inside the packet's CRYPTO payload, not among the top-level payloads. A
// missing inner payload is left for exactly32 to turn into none.
std::optional<LCPacketUtil::Bytes32> embeddedIn32(const std::shared_ptr<Packet>& packet,
                                                  Payload::type_t type)
{
    if (!packet)
        return std::nullopt;
    std::shared_ptr<PayloadCrypto> crypto =
        packet->payloads().getPayloadTyped<PayloadCrypto>(Payload::CRYPTO);
    if (!crypto)
        return std::nullopt;
    int count = 0;
    return exactly32(crypto->getPayload(type, 0, count));
}

} // namespace

std::shared_ptr<Payload> LCPacketUtil::createIpxPayload()
{
    IPXdata data;
    data.setType(lanIpxFlags);
    return std::make_shared<PayloadIPX>(data, nullptr, 0);
}

// Null stands for an absent client id. createUConnectPskPacket hands the result straight to
// insertPayload, which therefore has to accept null.
std::shared_ptr<Payload> LCPacketUtil::createCpIdPayload(const std::optional<std::string>& clientId)
{
    if (!clientId)
        return nullptr;
    return std::make_shared<PayloadCPId>(PayloadCPId::MAIL, *clientId);
}

std::shared_ptr<Payload> LCPacketUtil::createNoncePayload(gsl::span<const uint8_t> nonce)
{
    return std::make_shared<PayloadNonce>(nonce.size(), nonce.data());
}

std::shared_ptr<Payload> LCPacketUtil::createNotifyPayload(uint32_t code)
{
    return std::make_shared<PayloadNotify>(code, 0, nullptr);
}

// Two conditions must hold: the peer asks for a fingerprint and the options contain one. Otherwise
// the result is null, as for an absent client id.
std::shared_ptr<Payload> LCPacketUtil::createFingerprintPayload(
    bool requested, const std::optional<Bytes32>& fingerprint)
{
    if (!requested || !fingerprint)
        return nullptr;
    return std::make_shared<PayloadFingerprint>(*fingerprint);
}

std::shared_ptr<Payload> LCPacketUtil::createKeyIdPayload(
    const std::optional<std::array<uint8_t, 16>>& keyId)
{
    if (!keyId)
        return nullptr;
    return std::make_shared<PayloadKeyId>(keyId->size(), keyId->data());
}

std::shared_ptr<Payload> LCPacketUtil::createProposedCapabilityPayload()
{
    PeerCapability capabilities;
    capabilities.set(0, proposedCapabilityBits, proposedCapabilityBits);
    capabilities.addEncryptionCode(aesCbcHmacSha256);
    auto payload = std::make_shared<PayloadCapability>();
    // The capability goes in before the head is set, because the head takes its length from the
    // filled payload.
    payload->setCapability(capabilities);
    // The LAN requests carry it as a required payload: head flags 0.
    payload->setHead(Payload::CAPABILITY, 0, static_cast<uint16_t>(payload->length()));
    return payload;
}

// Carries the sender's own random together with the peer's nonce, which answers the peer's
// challenge. The context is dereferenced for its data code and must not be null.
std::shared_ptr<Payload> LCPacketUtil::createVerifyCryptoPayload(
    const boost::shared_ptr<CryptoContext>& context, const Bytes32& random, const Bytes32& nonce)
{
    auto crypto = std::make_shared<PayloadCrypto>(context->dataCode_, context);
    crypto->insertPayload(std::make_shared<PayloadRandom>(random.size(), random.data()));
    crypto->insertPayload(std::make_shared<PayloadNonce>(nonce.size(), nonce.data()));
    return crypto;
}

// The body has zero bytes, but the payload is still needed: the shared integrity tag is later
// written into the space it reserves in the encoded packet.
std::shared_ptr<Payload> LCPacketUtil::createEmptyCryptoPayload(
    const boost::shared_ptr<CryptoContext>& context)
{
    return std::make_shared<PayloadCrypto>(context->dataCode_, context,
                                           std::make_shared<OBufferOwner>(0));
}

bool LCPacketUtil::verifyUConnectResponse(const std::shared_ptr<Packet>& packet)
{
    return isResponseOfType(packet, Header::U_CONNECT) && readsValid(packet);
}

// The order matters: the integrity tag is checked with the context before the payloads are read
// with it, so a packet whose tag does not match is dropped before its contents are parsed.
bool LCPacketUtil::verifyUConnectPskResponse(const std::shared_ptr<Packet>& packet,
                                             const boost::shared_ptr<CryptoContext>& context)
{
    return isResponseOfType(packet, Header::U_CONNECT_PSK) &&
           packet->verifySharedIntegrity(context) && packet->readPayloads(context) &&
           packet->isValid();
}

bool LCPacketUtil::verifyUVerifyPskResponse(const std::shared_ptr<Packet>& packet)
{
    return isResponseOfType(packet, Header::U_VERIFY_PSK) && readsValid(packet);
}

// Demands less than the client proposes: the direct and fingerprint bits are offered but not
// required of the device.
bool LCPacketUtil::verifyCapabilities(const PeerCapability& capabilities)
{
    return capabilities.hasEncryptionCode(aesCbcHmacSha256) &&
           capabilities.hasCapability(PeerCapability::TAGS) &&
           capabilities.hasCapability(PeerCapability::FRAMING_CONNECT) &&
           capabilities.hasCapability(PeerCapability::ASYNC);
}

// Has three outcomes: none for a missing, unreadable or unmapped notification, an error code that
// tests false for ATTACH_OK, and one that tests true for a refusal, such as badKeyId for 0x800F.
// Callers have to test both the optional and the code inside it.
std::optional<boost::system::error_code> LCPacketUtil::getNotification(
    const std::shared_ptr<Packet>& packet)
{
    std::optional<LanNotification> notification = readNotification(packet);
    if (!notification)
        return std::nullopt;
    std::optional<ZarvoErrc> mapped = zarvoCodeForNotify(notification->code);
    if (!mapped) {
        ZLOG_ERROR << "Unhandled Notification type in local connect " << notification->code;
        return std::nullopt;
    }
    return make_error_code(*mapped);
}

std::optional<PeerCapability> LCPacketUtil::getCapability(const std::shared_ptr<Packet>& packet)
{
    std::shared_ptr<PayloadCapability> payload =
        packet ? packet->payloads().getPayloadTyped<PayloadCapability>(Payload::CAPABILITY)
               : nullptr;
    PeerCapability capabilities;
    if (!payload || !payload->getCapabilities(capabilities)) {
        ZLOG_ERROR << "Failed to read peer capabilities from packet";
        return std::nullopt;
    }
    return capabilities;
}

// The notification's code is not looked at here; only its extra bytes count, and there must be
// exactly four.
std::optional<uint32_t> LCPacketUtil::getNotificationNSI(const std::shared_ptr<Packet>& packet)
{
    std::optional<LanNotification> notification = readNotification(packet);
    if (!notification)
        return std::nullopt;
    if (notification->extraLength != 4) {
        ZLOG_ERROR << "Bad response";
        return std::nullopt;
    }
    const uint8_t* extra = notification->extra;
    // The bytes are in big-endian order: 00 01 02 03 gives 0x00010203, or 66051. Widening before
    // the shift keeps a first byte of 0x80 or more out of the sign bit of an int.
    return (uint32_t(extra[0]) << 24) | (uint32_t(extra[1]) << 16) | (uint32_t(extra[2]) << 8) |
           uint32_t(extra[3]);
}

// Reads the top-level NONCE payload, which holds the device's own nonce. The NONCE inside the
// CRYPTO payload is a different value, read by getEncryptedInitiatorNonce.
std::optional<LCPacketUtil::Bytes32> LCPacketUtil::getResponderNonce(
    const std::shared_ptr<Packet>& packet)
{
    if (!packet)
        return std::nullopt;
    return exactly32(packet->payloads().getPayloadTyped<PayloadNonce>(Payload::NONCE));
}

std::optional<LCPacketUtil::Bytes32> LCPacketUtil::getEncryptedResponderRandom(
    const std::shared_ptr<Packet>& packet)
{
    return embeddedIn32(packet, Payload::RANDOM);
}

// This is the client's nonce as echoed by the device, and the PSK exchange uses it to validate the
// challenge.
std::optional<LCPacketUtil::Bytes32> LCPacketUtil::getEncryptedInitiatorNonce(
    const std::shared_ptr<Packet>& packet)
{
    return embeddedIn32(packet, Payload::NONCE);
}

} // namespace zarvo
