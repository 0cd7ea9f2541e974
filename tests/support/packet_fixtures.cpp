/*
 * Makes packets and payloads for tests in two ways. The byte helpers write heads and length fields
 * by hand, so their results can be nested, joined with concat and put behind a header by
 * packetBytes. The others go through the real Packet, Payload and CryptoContext classes, and
 * sealedDataPacket needs a context that already has its keys, such as one from aesContextPair.
 */
#include "support/packet_fixtures.h"

#include "comm/packet/payloadcrypto.h"
#include "support/sockets_test_config.h"

#include <array>
#include <string>

namespace zarvo {

void PacketTestEnvironment::SetUp() { zarvo_test::readTestConfiguration(""); }

namespace {

// Wraps layer by layer without copying the inner bytes each time: the heads
// are collected and put in front, outermost first, the fill bytes behind.
Bytes wrapNull(const Bytes& inner, size_t levels, size_t minSize)
{
    std::vector<Bytes> heads;
    Bytes back;
    size_t size = inner.size();
    // Runs until both the level count and the minimum size are met. A level adds 6 bytes of head
    // and enough fill to make its size even: 5 inner bytes take 1 fill byte and 4 take 2, and both
    // become 12.
    while (heads.size() < levels || size < minSize) {
        const uint8_t fill = size % 2 == 0 ? 2 : 1;
        size += 6 + fill;
        // The length counts this head, all it encloses and the fill, high byte first: a level of
        // 12 bytes writes 0x00, 0x0C.
        heads.push_back({Payload::CRYPTO, 0x01, uint8_t(size >> 8), uint8_t(size), 0x00, 0x02});
        // Each fill byte has the fill's count as its value, so two of them are 2, 2. Appending
        // keeps the innermost level's fill in front, matching the nesting.
        back.insert(back.end(), fill, fill);
    }
    Bytes all;
    all.reserve(size);
    for (auto head = heads.rbegin(); head != heads.rend(); ++head)
        all.insert(all.end(), head->begin(), head->end());
    all.insert(all.end(), inner.begin(), inner.end());
    all.insert(all.end(), back.begin(), back.end());
    return all;
}

} // namespace

Bytes nullWrapped(const Bytes& inner, size_t levels) { return wrapNull(inner, levels, 0); }

// An inner chain that already has the size comes back unwrapped.
Bytes nullWrappedToSize(const Bytes& inner, size_t size) { return wrapNull(inner, 0, size); }

Bytes payloadBytes(uint8_t type, uint8_t flags, const Bytes& body)
{
    const size_t length = 4 + body.size();
    Bytes bytes = {type, flags, uint8_t(length >> 8), uint8_t(length)};
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

Bytes packetBytes(uint8_t type, const Bytes& body)
{
    const size_t length = Header::fixedLength + body.size();
    // Sequence number 5 sits in bytes 12 and 13, where packetSequence reads it.
    Bytes bytes = {0, 0, 0, 7, 0, 0, 0, 9, type, 2, 0, 0, 0, 5, uint8_t(length >> 8), uint8_t(length)};
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

uint16_t packetSequence(const Bytes& packet)
{
    return packet.size() >= 14 ? uint16_t(packet[12] << 8 | packet[13]) : 0xFFFF;
}

Bytes encodedPayload(const Payload& payload)
{
    Bytes storage(payload.length());
    // The buffer has exactly length() bytes, so the used count below shows an encode that wrote
    // less than length() promised.
    OBuffer out(storage.data(), storage.size());
    EXPECT_TRUE(payload.encode(out));
    EXPECT_EQ(storage.size(), out.used());
    return storage;
}

std::pair<boost::shared_ptr<CryptoContext>, boost::shared_ptr<CryptoContext>> aesContextPair()
{
    const std::string deviceId = "device.example.invalid";
    std::array<uint8_t, 16> key;
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(0x30 + i);
    auto initiator = CryptoContext::create();
    auto responder = CryptoContext::create();
    // Both ends must get the same id and key; only the role flag differs.
    initiator->initUzarvoSharedKey(true, deviceId, key);
    responder->initUzarvoSharedKey(false, deviceId, key);
    return {initiator, responder};
}

Bytes sealedDataPacket(const boost::shared_ptr<CryptoContext>& context, const Bytes& data)
{
    auto buffer = std::make_shared<Buffer>(data.data(), data.size());
    Packet packet(Header::currentVersion, Header::DATA, NSI{7, 9, 0}, 5, 0);
    packet.insertPayload(std::make_shared<PayloadCrypto>(context->dataCode_, context, buffer));
    if (!packet.encode())
        return {};
    const auto& out = packet.getOBuffer();
    // The tag is written into the encoded bytes in place, so this comes after encode() and before
    // the copy that is returned.
    if (context->insertSharedIntegrity(context->dataCode_, out->start(), out->size()) < 0)
        return {};
    return Bytes(out->start(), out->start() + out->size());
}

std::shared_ptr<Packet> encodedDataPacket(uint16_t sequence)
{
    auto packet = std::make_shared<Packet>(2, Header::DATA, NSI{1, 2, 0}, sequence, 0);
    packet->encode();
    return packet;
}

} // namespace zarvo
