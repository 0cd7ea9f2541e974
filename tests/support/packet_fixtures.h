// Wire bytes and crypto contexts for the packet and payload tests.
#pragma once

#include "comm/packet/packet.h"
#include "crypto/cryptocontext.h"

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace zarvo {

typedef std::vector<uint8_t> Bytes;

// Some payload decoders read configured defaults, which needs a
// configuration file read first. Add once per test program.
class PacketTestEnvironment : public ::testing::Environment
{
public:
    void SetUp() override;
};

// A CRYPT_W_NULL payload holding the given chain, nested `levels` times.
Bytes nullWrapped(const Bytes& inner, size_t levels = 1);
// As many levels as make the whole at least `size` bytes.
Bytes nullWrappedToSize(const Bytes& inner, size_t size);

// A payload head (type, flags, 4 + body size) followed by the body.
Bytes payloadBytes(uint8_t type, uint8_t flags, const Bytes& body);
// A 16-byte header (cp 7, sp 9, no co, no tag) whose total length covers the body.
Bytes packetBytes(uint8_t type, const Bytes& body);
Bytes concat(std::initializer_list<Bytes> parts);
// The sequence number in a packet's header, or 0xFFFF when the bytes are too
// short to hold one.
uint16_t packetSequence(const Bytes& packet);
// The payload's wire bytes; a failed or short encode fails the test.
Bytes encodedPayload(const Payload& payload);

// An encoded DATA packet without payloads (NSI 1.2.0), told apart by its sequence number.
std::shared_ptr<Packet> encodedDataPacket(uint16_t sequence);

// Initiator and responder keyed from one pre-shared key: data code 0x230A.
std::pair<boost::shared_ptr<CryptoContext>, boost::shared_ptr<CryptoContext>> aesContextPair();

// A DATA packet holding the data in one CRYPTO payload under the context's
// data code, encoded and with its integrity tag written.
Bytes sealedDataPacket(const boost::shared_ptr<CryptoContext>& context, const Bytes& data);

} // namespace zarvo
