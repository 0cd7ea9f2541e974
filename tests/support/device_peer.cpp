/*
 * Plays the device's part in data phase tests: it makes the crypto helpers for both ends, turns
 * packets into raw bytes and back, and builds data packets, exceptions and bare notifications. The
 * builders report a failed step as an empty byte vector, so callers have to check for that before
 * using the bytes.
 */
#include "support/device_peer.h"

#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadnonce.h"

#include <gsl/span>

namespace zarvo {

namespace {

const NSI sessionId{7, 9, 0};
const uint8_t protocolVersion = 2;
// After the two session id parts, the type, the version and the
// retransmission count.
const size_t headerFlagsOffset = 11;

Bytes encodedBytes(Packet& packet)
{
    if (!packet.encode())
        return {};
    const auto& out = packet.getOBuffer();
    return Bytes(out->start(), out->start() + out->used());
}

} // namespace

DataPhaseEnds dataPhaseEnds(CryptoContext::code_t dataCode)
{
    // Only CRYPT_W_NULL_DATA selects the null contexts; every other code gets the AES pair. Both
    // helpers share one session id and version, and each takes its own half of the pair.
    auto contexts = dataCode == CryptoContext::CRYPT_W_NULL_DATA
                        ? std::make_pair(CryptoContext::createNullCrypto(),
                                         CryptoContext::createNullCrypto())
                        : aesContextPair();
    return {CryptoHelper::createHelper(contexts.first, sessionId, protocolVersion),
            CryptoHelper::createHelper(contexts.second, sessionId, protocolVersion)};
}

Bytes wireBytes(const std::shared_ptr<Packet>& packet)
{
    // Does not encode, unlike encodedBytes: the packet must have been encoded already for its
    // buffer to hold the wire form.
    if (!packet)
        return {};
    const auto& out = packet->getOBuffer();
    return Bytes(out->start(), out->start() + out->used());
}

std::shared_ptr<Packet> receivedPacket(const Bytes& datagram)
{
    return std::make_shared<Packet>(gsl::span<const uint8_t>(datagram), Endpoint());
}

Bytes deviceDataPacket(const CryptoHelper& sender, const NSI& nsi, const DeviceHeader& header, const Bytes& data)
{
    const auto& context = sender.cryptoContext();
    Packet packet(sender.protocolVersion(), Header::DATA, nsi, header.sequence, header.tag);
    packet.setHeaderRetrans(header.retrans);
    packet.insertPayload(std::make_shared<PayloadCrypto>(
        context->dataCode_, context, std::make_shared<IBufferOwner>(data.data(), data.size())));
    Bytes bytes = encodedBytes(packet);
    if (bytes.empty())
        return {};
    // The flags are or-ed into the encoded bytes, which keeps bits already set there. This has to
    // come before the integrity step, which works on the finished buffer.
    bytes[headerFlagsOffset] |= header.flags;
    if (context->insertSharedIntegrity(context->dataCode_, bytes.data(), bytes.size()) < 0)
        return {};
    return bytes;
}

Bytes deviceException(const CryptoHelper& sender, uint16_t tag, uint16_t sequence,
                      const Bytes& data)
{
    // Fields not set here, such as the retransmission count, keep the defaults of DeviceHeader.
    DeviceHeader header;
    header.tag = tag;
    header.sequence = sequence;
    header.flags = Header::exceptionFlag;
    return deviceDataPacket(sender, sender.nsi(), header, data);
}

Bytes bareNotification(const NSI& nsi, uint32_t code, uint16_t tag, const Bytes& data)
{
    // Uses no crypto context: the notification goes in as a plain payload with sequence 0, and no
    // integrity step follows the encoding.
    Packet packet(protocolVersion, Header::DATA, nsi, 0, tag);
    packet.insertPayload(std::make_shared<PayloadNotify>(code, data.size(), data.data()));
    return encodedBytes(packet);
}

} // namespace zarvo
