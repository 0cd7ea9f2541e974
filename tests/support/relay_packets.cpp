/*
 * Builds relay packets from the inside out: the identity goes into a nonce body, the body into a
 * payload with its head, and the payloads into a packet. Numbers are written big-endian, high byte
 * first.
 */
#include "support/relay_packets.h"

namespace zarvo {

namespace {

void put16(RelayBytes& out, uint16_t value)
{
    out.push_back(uint8_t(value >> 8));
    out.push_back(uint8_t(value));
}

void put32(RelayBytes& out, uint32_t value)
{
    put16(out, uint16_t(value >> 16));
    put16(out, uint16_t(value));
}

void put64(RelayBytes& out, uint64_t value)
{
    put32(out, uint32_t(value >> 32));
    put32(out, uint32_t(value));
}

void append(RelayBytes& out, const RelayBytes& more) { out.insert(out.end(), more.begin(), more.end()); }

} // namespace

RelayBytes relayIdentity(const NSI& nsi, const GatewayConnectionId& id)
{
    RelayBytes out;
    put32(out, nsi.cp);
    put32(out, nsi.sp);
    put64(out, nsi.co);
    append(out, id.id());
    return out;
}

RelayBytes gwConnUNonce(uint8_t kind, uint8_t flags, const NSI& nsi, const GatewayConnectionId& id)
{
    RelayBytes out{kind, flags};
    append(out, relayIdentity(nsi, id));
    return out;
}

RelayBytes relayPayload(uint8_t type, const RelayBytes& body)
{
    // The length counts the 4-byte head: a 38-byte GW_CONN_U nonce gives 42, written as 0x00 0x2A.
    // It has 16 bits, so the body may be at most 65531 bytes.
    RelayBytes out{type, 0};
    put16(out, uint16_t(body.size() + 4));
    append(out, body);
    return out;
}

RelayBytes relayCryptoPayload(uint16_t code, const RelayBytes& sealed)
{
    RelayBytes body;
    put16(body, code);
    append(body, sealed);
    return relayPayload(relayCryptoType, body);
}

RelayBytes relayPacket(uint8_t type, const NSI& nsi, const std::vector<RelayBytes>& payloads)
{
    // Starts from the header, so one 42-byte payload gives 66.
    std::size_t length = 24;
    for (const RelayBytes& payload : payloads)
        length += payload.size();
    RelayBytes out;
    put32(out, nsi.cp);
    put32(out, nsi.sp);
    out.insert(out.end(), {type, 2, 0, 0x80});
    put16(out, 0);
    put16(out, uint16_t(length));
    put64(out, nsi.co);
    for (const RelayBytes& payload : payloads)
        append(out, payload);
    return out;
}

RelayBytes plainPacket(uint16_t totalLength, uint8_t fill)
{
    // A totalLength of 5 gives 16 bytes whose length field still says 5.
    RelayBytes out(totalLength < 16 ? 16 : totalLength, fill);
    out[8] = 22; // DATA
    out[9] = 2;
    // Clears the flag byte whatever the fill, so 0x80 never announces a controller part here.
    out[11] = 0;
    out[14] = uint8_t(totalLength >> 8);
    out[15] = uint8_t(totalLength);
    return out;
}

} // namespace zarvo
