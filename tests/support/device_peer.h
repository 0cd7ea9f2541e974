// The two ends of one data-phase connection, and what a device sends that
// the client's crypto helper cannot build: exception answers and bare
// notifications. For tests of the crypto helper and of the framing's data
// path, where the device end answers the client's packets.
#pragma once

#include "comm/handshake/cryptohelper.h"
#include "comm/packet/packet.h"
#include "crypto/cryptocontext.h"
#include "support/packet_fixtures.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <memory>

namespace zarvo {

// The client's helper on an initiator context and the device's on the
// responder context, with one session id and protocol version 2. Under
// 0x230A each end has its own integrity keys, so neither can open its own
// packets; 0x000A gives each end an unencrypted context of its own.
struct DataPhaseEnds
{
    boost::shared_ptr<CryptoHelper> client;
    boost::shared_ptr<CryptoHelper> device;
};
DataPhaseEnds dataPhaseEnds(CryptoContext::code_t dataCode);

// The bytes an encoded packet goes on the wire as; empty for none.
Bytes wireBytes(const std::shared_ptr<Packet>& packet);
// A packet as the receive path makes it from one datagram.
std::shared_ptr<Packet> receivedPacket(const Bytes& datagram);

// How a device numbers and marks one data packet.
struct DeviceHeader
{
    uint16_t tag = 0;
    uint16_t sequence = 0;
    uint8_t retrans = 0;
    // Header::responseFlag, Header::exceptionFlag.
    uint8_t flags = 0;
};
// A data packet as a device seals it, under the session id given and the
// sender's crypto context: the header, the data in a CRYPTO payload under
// the data code, and the integrity tag over both.
Bytes deviceDataPacket(const CryptoHelper& sender, const NSI& nsi, const DeviceHeader& header, const Bytes& data);
// A device's exception answer: the exception flag, the data in a CRYPTO
// payload under the sender's data code, and its integrity tag.
Bytes deviceException(const CryptoHelper& sender, uint16_t tag, uint16_t sequence,
                      const Bytes& data);
// A DATA packet with only a NOTIFY payload and no integrity tag, as devices
// acknowledge a request they are still working on.
Bytes bareNotification(const NSI& nsi, uint32_t code, uint16_t tag, const Bytes& data = {});

} // namespace zarvo
