// Relay handshake packets written byte by byte, as a relay gateway writes
// them, independently of the project's packet code: the 24-byte header of
// types 21 and 23, payload heads, the relay identity and the GW_CONN_U nonce.
#pragma once

#include "comm/packet/nsi.h"
#include "util/gateway_connection_id.h"

#include <cstdint>
#include <vector>

namespace zarvo {

typedef std::vector<uint8_t> RelayBytes;

constexpr uint8_t relayNonceType = 0x32;
constexpr uint8_t relayCryptoType = 0x36;
constexpr uint8_t relayCertType = 0x30;

// NSI client, server and controller part, then the 20 id bytes (36 bytes).
RelayBytes relayIdentity(const NSI& nsi, const GatewayConnectionId& id);
// Relay kind, relay flags and the identity (38 bytes).
RelayBytes gwConnUNonce(uint8_t kind, uint8_t flags, const NSI& nsi, const GatewayConnectionId& id);
// A payload: type, flags 0, u16 length with the head, then the body.
RelayBytes relayPayload(uint8_t type, const RelayBytes& body);
// A CRYPTO payload: the u16 code, then the protected bytes.
RelayBytes relayCryptoPayload(uint16_t code, const RelayBytes& sealed);
// A 24-byte header with the controller part (flag 0x80) and the payloads;
// the total length counts them all.
RelayBytes relayPacket(uint8_t type, const NSI& nsi, const std::vector<RelayBytes>& payloads);
// A DATA packet whose length field says totalLength, filled with `fill`;
// at least 16 bytes long, so that a too-small length field can be written.
RelayBytes plainPacket(uint16_t totalLength, uint8_t fill);

} // namespace zarvo
