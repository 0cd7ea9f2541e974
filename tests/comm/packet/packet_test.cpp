// The packet: construction for sending and from bytes, the payload chain,
// encoding with its length check, verification, integrity and the
// handshake-style and data-phase round trips between two contexts.
#include "comm/packet/packet.h"
#include "comm/packet/payload_stream_stats.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadnonce.h"
#include "comm/packet/payloadverify.h"
#include "crypto/certificate.h"
#include "crypto/keyedhash.h"
#include "support/crypto_fixtures.h"
#include "support/log_capture.h"
#include "support/packet_fixtures.h"
#include "support/packet_log_level.h"
#include "support/test_file_selection.h"

#include <gtest/gtest.h>

namespace zarvo {
namespace {

typedef CryptoContext CC;

ZARVO_TEST_FILE_ENVIRONMENT(new PacketTestEnvironment);

// On the wire this takes n + 4 bytes, as each payload starts with a 4-byte head.
std::shared_ptr<Payload> sizedNonce(size_t n, uint8_t value = 0x11)
{
    const Bytes bytes(n, value);
    return std::make_shared<PayloadNonce>(bytes.size(), bytes.data());
}

Bytes outputBytes(const Packet& packet)
{
    // Takes the full size of the buffer, not just the used part, so bytes reserved for a
    // verification are included even when they aren't filled in yet. Without a buffer the result
    // is empty.
    const auto& out = packet.getOBuffer();
    return out ? Bytes(out->start(), out->start() + out->size()) : Bytes();
}

std::shared_ptr<Packet> received(const Bytes& bytes)
{
    return Packet::create(gsl::span<const uint8_t>(bytes.data(), bytes.size()));
}

// Claims 10 bytes and writes 12.
class LyingPayload : public Payload
{
public:
    LyingPayload() : Payload(0x60, 0, 10, ENCODABLE) {}
    bool encode(OBuffer& out) const override
    {
        const Bytes bytes(12, 0xAB);
        return out.write(bytes);
    }
    std::ostream& print(std::ostream& os) const override { return os; }
};

TEST(PacketReceived, HeaderDecodesOnlyWhenTheLengthMatches)
{
    // The payloads take 4 + 10 and 4 + 6 bytes, which with the 16-byte header makes 40.
    const Bytes body = concat({payloadBytes(Payload::NONCE, 0, Bytes(10, 1)),
                               payloadBytes(Payload::NONCE, 0, Bytes(6, 2))});
    const Bytes exact = packetBytes(Header::U_CONNECT, body);
    ASSERT_EQ(40u, exact.size());
    auto good = received(exact);
    EXPECT_EQ(Packet::DECODED, good->state());
    EXPECT_TRUE(good->isValid());
    EXPECT_TRUE(good->readPayloads());
    EXPECT_EQ(2u, good->countPayloads());
    EXPECT_TRUE(good->isValid());
    // A second read succeeds without adding the payloads again, so the count stays at 2.
    EXPECT_TRUE(good->readPayloads());
    EXPECT_EQ(2u, good->countPayloads());

    Bytes longer = exact;
    // The header still says 40 while 41 bytes arrive. Even one surplus byte makes the packet
    // undecodable, and its payloads can't be read.
    longer.push_back(0);
    auto bad = received(longer);
    EXPECT_EQ(Packet::DECODE_ERROR, bad->state());
    EXPECT_FALSE(bad->readPayloads());
    LogCapture capture;
    PacketLogLevel log(Log::PROTOCOL, LogMask::log);
    EXPECT_FALSE(bad->isValid());
    EXPECT_TRUE(capture.contains("Packet state != DECODED"));
    // The received bytes are kept although the header was refused.
    EXPECT_EQ(41u, bad->getIBufLen());
}

TEST(PacketReceived, NothingIsKeptAfterAVerifyPayload)
{
    const Bytes nonceBytes = payloadBytes(Payload::NONCE, 0, {1, 2, 3});
    const Bytes verifyBytes = payloadBytes(Payload::VERIFY, 0, Bytes(12, 9));
    auto packet = received(packetBytes(Header::U_CONNECT, concat({nonceBytes, verifyBytes, nonceBytes})));
    ASSERT_TRUE(packet->readPayloads());
    ASSERT_EQ(2u, packet->countPayloads());
    EXPECT_TRUE(packet->hasVerify());
    // The total is brought down to what was kept: 16 + 7 + 16 = 39, although the wire said 46.
    EXPECT_EQ(16u + nonceBytes.size() + verifyBytes.size(), packet->lengthFromHeader());
}

TEST(PacketReceived, ManyTinyPayloadsAreAllKeptWithTheirTotalLength)
{
    // 10000 payloads of 5 bytes plus the header make 50016 bytes, which still fits the 16-bit
    // total length.
    const size_t count = 10000;
    const Bytes tiny = payloadBytes(Payload::NONCE, 0, {1});
    Bytes body;
    for (size_t k = 0; k < count; ++k)
        body.insert(body.end(), tiny.begin(), tiny.end());
    auto packet = received(packetBytes(Header::DATA, body));
    ASSERT_TRUE(packet->readPayloads());
    EXPECT_EQ(count, packet->countPayloads());
    EXPECT_EQ(16u + body.size(), packet->lengthFromHeader());
    EXPECT_TRUE(packet->isValid());
}

// As many copies of unit as fit in room bytes.
Bytes repeated(const Bytes& unit, size_t room)
{
    Bytes out;
    // The unit must not be empty, or the output would never grow and the loop never end.
    while (out.size() + unit.size() <= room)
        out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

// The decode wrote two lines: the first line of the text, then the same line
// with the count of the others.
void expectOnceWithCount(const LogCapture& capture, const std::string& text, size_t others)
{
    // Counts all captured lines, not just the matching ones, so unrelated output during the decode
    // fails the test too.
    EXPECT_EQ(2u, capture.lines().size());
    const std::vector<std::string> lines = capture.linesContaining(text);
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(lines[0] + " (" + std::to_string(others) + " more in this packet)", lines[1]);
}

// The total length is a 16-bit field that includes the header, which leaves 65535 - 16 = 65519
// bytes for payloads.
const size_t largestBody = 0xFFFF - Header::fixedLength;

TEST(PacketReceived, AFloodOfEmptyPayloadHeadsLogsOneLineAndACount)
{
    // Each unit is a payload head whose length field is 0. 65519 / 4 gives 16379 of them, so the
    // second log line has to count 16378 more. They are skipped, and the packet stays valid with
    // no payloads.
    const Bytes heads = repeated({Payload::NONCE, 0, 0, 0}, largestBody);
    LogCapture capture;
    auto packet = received(packetBytes(Header::DATA, heads));
    ASSERT_TRUE(packet->readPayloads());
    EXPECT_EQ(0u, packet->countPayloads());
    EXPECT_TRUE(packet->isValid());
    expectOnceWithCount(capture, "pl == 0", heads.size() / 4 - 1);
}

TEST(PacketReceived, AFloodOfUnknownStatisticsRecordsLogsOneLineAndACount)
{
    // One statistics record: type 1, length 6 including these two bytes, then the value 0x3E8,
    // which is 1000. It comes after all the unknown records, so reading it shows that they were
    // stepped over.
    const Bytes sentPackets = {0x01, 0x06, 0x00, 0x00, 0x03, 0xE8};
    // Type 255 with length 2 is a record without a value. The room left is 65519 - 4 - 6 = 65509
    // bytes, enough for 32754 of them.
    const Bytes unknown =
        repeated({0xFF, 0x02}, largestBody - Payload::headLength - sentPackets.size());
    // Has to exist before the packet is read, because the lines are written during decoding.
    LogCapture capture;
    auto packet =
        received(packetBytes(Header::DATA, payloadBytes(Payload::STREAM_STATS, 0,
                                                        concat({unknown, sentPackets}))));
    ASSERT_TRUE(packet->readPayloads());
    auto stats = packet->payloads().getPayloadTyped<PayloadStreamStats>(Payload::STREAM_STATS);
    ASSERT_TRUE(stats);
    EXPECT_EQ(1000u, stats->toJson()["sentPackets"].asUInt());
    // Unknown records are not kept, so just the one known record remains.
    EXPECT_EQ(1u, stats->records().size());
    expectOnceWithCount(capture, "Unknown stream stats type 255", unknown.size() / 2 - 1);
}

TEST(PacketReceived, APayloadThatLiesAboutItsLengthDoesNotStopTheChain)
{
    // The first payload claims 50 bytes; the reader then takes the rest as one bad payload.
    Bytes first = payloadBytes(Payload::NONCE, 0, {1, 2});
    // Byte 3 is the low byte of the payload length. Only 6 + 5 = 11 bytes follow the header, so a
    // claim of 50 runs past the end.
    first[3] = 50;
    auto packet = received(packetBytes(Header::U_CONNECT, concat({first, payloadBytes(Payload::NONCE, 0, {3})})));
    // Reading reports success although a payload is bad; it is isValid() that turns the packet
    // down.
    ASSERT_TRUE(packet->readPayloads());
    ASSERT_EQ(1u, packet->countPayloads());
    EXPECT_EQ(Payload::DECODE_ERROR, packet->payloads()[0]->state());
    EXPECT_FALSE(packet->isValid());
}

TEST(PacketSending, InsertKeepsTheTotalLengthAndStopsAfterVerify)
{
    Packet packet(Header::U_CONNECT, NSI{1, 2, 0});
    EXPECT_EQ(16u, packet.lengthFromHeader());
    // A null payload is refused and adds nothing to the length.
    EXPECT_FALSE(packet.insertPayload(nullptr));
    ASSERT_TRUE(packet.insertPayload(sizedNonce(4)));
    ASSERT_TRUE(packet.insertPayload(std::make_shared<PayloadVerify>(16)));
    const uint16_t total = packet.lengthFromHeader();
    // 16 for the header, 4 + 4 for the nonce and 4 + 16 for the verification.
    EXPECT_EQ(16u + 8u + 20u, total);
    // The verification payload has to stay last, so a later insert is refused and changes neither
    // the count nor the total.
    EXPECT_FALSE(packet.insertPayload(sizedNonce(4)));
    EXPECT_EQ(2u, packet.countPayloads());
    EXPECT_EQ(total, packet.lengthFromHeader());
    EXPECT_TRUE(packet.isEncodable());
}

TEST(PacketSending, EncodeOnceAndVerificationFillsTheReservedBytes)
{
    Packet packet(Header::U_CONNECT, NSI{1, 2, 0});
    packet.insertPayload(sizedNonce(4));
    packet.insertPayload(std::make_shared<PayloadVerify>(16));
    ASSERT_TRUE(packet.encode());
    const auto buffer = packet.getOBuffer();
    // Encoding stops 16 bytes short of the end. That space is held for the verification, which can
    // be computed only once the bytes before it exist.
    EXPECT_EQ(buffer->size() - 16, buffer->used());
    // Encoding again succeeds and keeps the same buffer, so pointers into it stay usable.
    EXPECT_TRUE(packet.encode());
    EXPECT_EQ(buffer, packet.getOBuffer());
    EXPECT_EQ(buffer, packet.getEncodedBuffer());

    SecretKey key(Bytes(32, 5).data(), 32);
    KeyedHash sha1("test", CC::HASH_HMAC_SHA1, key, 0, 0);
    sha1.complete("label");
    // A refused verification must not move the writer, so that another one can still be inserted.
    EXPECT_FALSE(packet.insertVerification(sha1));
    EXPECT_EQ(buffer->size() - 16, buffer->used());
    KeyedHash sha256("test", KeyedHash::HASH_HMAC_SHA256, key, 0, 0);
    // The hash covers everything up to the reserved bytes, so it has to be fed and completed
    // before the insertion moves the writer.
    sha256.append(buffer->start(), buffer->used());
    sha256.complete("label");
    ASSERT_TRUE(packet.insertVerification(sha256));
    EXPECT_EQ(buffer->size(), buffer->used());
    // The first 16 bytes of the hash fill the reserved space at the very end of the buffer.
    EXPECT_EQ(Bytes(sha256.string(), sha256.string() + 16), Bytes(buffer->end() - 16, buffer->end()));
}

TEST(PacketSending, LengthCheckPutsTheWriterBack)
{
    Packet packet(Header::U_CONNECT, NSI{1, 2, 0});
    packet.insertPayload(std::make_shared<LyingPayload>());
    Bytes storage(64);
    OBuffer out(storage.data(), storage.size());
    LogCapture capture;
    EXPECT_FALSE(packet.encode(out));
    EXPECT_EQ(0u, out.used());
    // 16 + 12 bytes were written where the header promised 16 + 10.
    EXPECT_TRUE(capture.contains("used(28) != len(26)"));
    // A failed encoding leaves the packet in its earlier state and keeps no buffer.
    EXPECT_EQ(Packet::ENCODABLE, packet.state());
    EXPECT_FALSE(packet.getEncodedBuffer());
}

TEST(PacketSending, HeaderShapesByType)
{
    // The third part is 99, but this type doesn't carry it, so the encoded packet is still 16
    // bytes.
    Packet stats(Header::STATS, NSI{1, 2, 99});
    ASSERT_TRUE(stats.encode());
    EXPECT_EQ(16u, stats.getOBuffer()->size());

    // The last argument is the tag; at 0 it takes no space.
    Packet data(Header::currentVersion, Header::DATA, NSI{1, 2, 0}, 3, 0);
    ASSERT_TRUE(data.encode());
    EXPECT_EQ(16u, data.getOBuffer()->size());

    Packet invite(Header::currentVersion, Header::U_INVITE, NSI{1, 2, 0x0102030405060708}, 0, 0);
    EXPECT_EQ(24u, invite.lengthFromHeader());
    ASSERT_TRUE(invite.encode());
    const Bytes bytes = outputBytes(invite);
    // Byte 11 holds the flags, where 0x80 announces the 8 bytes that follow the fixed header, high
    // byte first.
    EXPECT_EQ(0x80, bytes[11]);
    EXPECT_EQ(Bytes({1, 2, 3, 4, 5, 6, 7, 8}), Bytes(bytes.begin() + 16, bytes.end()));
}

TEST(PacketSending, FirstPacketTakesTheOwnPart)
{
    // The type decides which part the single number becomes: cp for CP_REQ_SP, sp for SP_ATTACH.
    Packet request(Header::currentVersion, Header::CP_REQ_SP, 77u);
    EXPECT_EQ(77u, request.nsiCP());
    Packet attach(Header::currentVersion, Header::SP_ATTACH, 78u);
    EXPECT_EQ(78u, attach.nsiSP());
}

TEST(PacketSendingDeathTest, IllegalFirstPacketsEndTheProcess)
{
    // The statement runs in a child process, so the exit with code 1 is observed without ending
    // the test program. A zero number, a type that can't come first and a response with a zero
    // number are each fatal.
    EXPECT_EXIT(Packet(Header::currentVersion, Header::CP_REQ_SP, 0u),
                ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(Packet(Header::currentVersion, Header::DATA, 5u), ::testing::ExitedWithCode(1), "");
    auto request = received(packetBytes(Header::CP_CONN_SP, {}));
    // The cast selects the constructor taking a 32-bit number; a 64-bit one is a different
    // overload.
    EXPECT_EXIT(Packet(Header::currentVersion, *request, uint32_t(0)),
                ::testing::ExitedWithCode(1), "");
}

TEST(PacketResponder, ResponsesCopyTheRequestHeader)
{
    // The second part is 0 in the request, and the responder fills it in with its own 55.
    Packet invite(Header::currentVersion, Header::U_INVITE, NSI{4, 0, 9}, 12, 0);
    ASSERT_TRUE(invite.encode());
    auto request = received(outputBytes(invite));
    ASSERT_EQ(Packet::DECODED, request->state());
    Packet response(3, *request, uint32_t(55));
    EXPECT_TRUE(response.isResponse());
    // The version comes from the argument, not from the request, while the sequence number 12 is
    // copied.
    EXPECT_EQ(3, response.version());
    EXPECT_EQ(55u, response.nsiSP());
    EXPECT_EQ(12, response.sequence());
    // The invite took 24 bytes, but this response goes back to the plain 16-byte header.
    EXPECT_EQ(16u, response.lengthFromHeader());

    Packet attach(Header::currentVersion, Header::SP_ATTACH, 8u);
    ASSERT_TRUE(attach.encode());
    auto attachRequest = received(outputBytes(attach));
    // A 64-bit argument sets co instead, and sp stays as the request had it.
    Packet coResponse(Header::currentVersion, *attachRequest, uint64_t(0xABCDEF));
    EXPECT_EQ(0xABCDEFu, coResponse.nsiCO());
    EXPECT_EQ(8u, coResponse.nsiSP());
}

TEST(PacketResponder, OutputFromInputAndSetCO)
{
    Packet request(Header::currentVersion, Header::CP_REQ_SP, 77u);
    request.insertPayload(sizedNonce(3));
    ASSERT_TRUE(request.encode());
    const Bytes bytes = outputBytes(request);
    auto in = received(bytes);
    auto relayed = Packet::createOutputPacketFromInputPacket(*in);
    // The new packet starts out encoded with the same bytes, so the encode() call below has
    // nothing to build and succeeds.
    ASSERT_EQ(Packet::ENCODED, relayed->state());
    EXPECT_EQ(bytes, outputBytes(*relayed));
    EXPECT_TRUE(relayed->encode());

    // Overwrites bytes 16 to 23 of the already encoded packet. This type has room for them there,
    // and everything from byte 24 on must stay as it was.
    relayed->setCO(0x1122334455667788);
    const Bytes changed = outputBytes(*relayed);
    EXPECT_EQ(Bytes({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}),
              Bytes(changed.begin() + 16, changed.begin() + 24));
    EXPECT_EQ(Bytes(bytes.begin() + 24, bytes.end()), Bytes(changed.begin() + 24, changed.end()));

    // Three bytes can't hold a header. The decode error carries over to the output packet, which
    // then has no buffer.
    auto broken = received({1, 2, 3});
    auto notRelayed = Packet::createOutputPacketFromInputPacket(*broken);
    EXPECT_EQ(Packet::DECODE_ERROR, notRelayed->state());
    EXPECT_FALSE(notRelayed->getOBuffer());
}

TEST(PacketLengthFromBuffer, Cases)
{
    // Builds a zero-filled buffer that announces the given length in bytes 14 and 15, so count has
    // to be at least 16.
    auto announcing = [](size_t count, uint16_t length) {
        Bytes bytes(count, 0);
        bytes[14] = uint8_t(length >> 8);
        bytes[15] = uint8_t(length);
        return bytes;
    };
    struct Case
    {
        Bytes bytes;
        uint16_t expected;
    };
    // A result of 0 means no whole packet: too few bytes for a header, fewer bytes than announced,
    // or an announced length of 0. When 40 bytes are there and 20 are announced, the answer is 20
    // and the rest is left to the caller.
    const Case cases[] = {{Bytes(15, 0), 0},
                          {announcing(40, 40), 40},
                          {announcing(30, 40), 0},
                          {announcing(40, 20), 20},
                          {announcing(40, 0), 0}};
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, Packet::lengthFromBuffer(c.bytes.data(), c.bytes.size()));
}

TEST(PacketDataPhase, SealedDataReachesTheResponder)
{
    // The zero byte in the middle shows that the data is handled by length and not as a terminated
    // string.
    const Bytes data = {'h', 'e', 'l', 'l', 'o', 0, 1, 2, 3};
    const auto aes = aesContextPair();
    struct Case
    {
        const char* what;
        boost::shared_ptr<CryptoContext> sender, receiver;
    };
    // A null context still adds and checks integrity bytes, so both pairs go through the same
    // steps.
    const Case cases[] = {{"aes", aes.first, aes.second},
                          {"null", CC::createNullCrypto(), CC::createNullCrypto()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes bytes = sealedDataPacket(c.sender, data);
        ASSERT_FALSE(bytes.empty());
        auto packet = received(bytes);
        ASSERT_TRUE(packet->verifySharedIntegrity(c.receiver));
        ASSERT_TRUE(packet->readPayloads(c.receiver));
        ASSERT_TRUE(packet->isValid());
        auto crypto = packet->payloads().getPayloadTyped<PayloadCrypto>(Payload::CRYPTO);
        ASSERT_TRUE(crypto && crypto->getData());
        EXPECT_EQ(data, *crypto->getData());
        // Both calls return the same pointer, so the decrypted data is held by the payload and not
        // made anew each time.
        EXPECT_EQ(crypto->getData(), crypto->getData());
        const SharedBytes& shared = crypto->getSharedData();
        EXPECT_EQ(data, Bytes(shared.data(), shared.data() + shared.size()));

        Bytes flipped = bytes;
        // A single flipped bit behind the 16-byte fixed header has to fail the integrity check.
        flipped[20] ^= 0x04;
        EXPECT_FALSE(received(flipped)->verifySharedIntegrity(c.receiver));
    }
    // A packet built for sending has no received bytes to check, so the answer is false.
    EXPECT_FALSE(Packet(Header::DATA, NSI{}).verifySharedIntegrity(aes.second));
}

// No data is an empty pointer; 0 data bytes are an empty vector.
TEST(PacketDataPhase, ZeroDataBytesAreDataAndAFailedDecryptionIsNone)
{
    const auto aes = aesContextPair();
    struct Case
    {
        const char* what;
        boost::shared_ptr<CryptoContext> sender, receiver;
        // From the end: a byte whose change spoils the padding.
        size_t padding;
    };
    // aes: the last byte of the IV, which flips the last byte of the one
    // padding block; null: the last fill byte.
    const Case cases[] = {{"aes", aes.first, aes.second, 33},
                          {"null", CC::createNullCrypto(), CC::createNullCrypto(), 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes bytes = sealedDataPacket(c.sender, {});
        ASSERT_FALSE(bytes.empty());
        auto packet = received(bytes);
        ASSERT_TRUE(packet->readPayloads(c.receiver));
        auto crypto = packet->payloads().getPayloadTyped<PayloadCrypto>(Payload::CRYPTO);
        ASSERT_TRUE(crypto && crypto->getData());
        EXPECT_TRUE(crypto->getData()->empty());
        // Tests true although it has 0 bytes, which is how empty data differs from none.
        EXPECT_TRUE(crypto->getSharedData());
        EXPECT_EQ(0u, crypto->getSharedData().size());

        Bytes broken = bytes;
        // Counted back from the end. For aes, 16 integrity bytes and the 16-byte padding block
        // come last, so the final IV byte is number 33. For null, 2 integrity bytes follow the
        // last fill byte, which makes it number 3.
        broken[broken.size() - c.padding] ^= 0x40;
        auto failed = received(broken);
        // The integrity check is left out here, so the changed byte gets as far as decryption.
        // Reading still succeeds and keeps the payload, and only its data is absent.
        ASSERT_TRUE(failed->readPayloads(c.receiver));
        auto undecrypted = failed->payloads().getPayloadTyped<PayloadCrypto>(Payload::CRYPTO);
        ASSERT_TRUE(undecrypted);
        EXPECT_FALSE(undecrypted->getData());
        EXPECT_FALSE(undecrypted->getSharedData());
    }
}

// Null-code data is read inside the packet's one copy of the datagram, and
// stays valid for as long as the payload is held.
TEST(PacketDataPhase, NullCodeDataIsReadInPlaceAndOutlivesThePacket)
{
    const Bytes data = {'i', 'n', ' ', 'p', 'l', 'a', 'c', 'e'};
    auto context = CC::createNullCrypto();
    auto packet = received(sealedDataPacket(context, data));
    ASSERT_TRUE(packet->readPayloads(context));
    auto crypto = packet->payloads().getPayloadTyped<PayloadCrypto>(Payload::CRYPTO);
    ASSERT_TRUE(crypto);
    // Held by value, because a reference would depend on the payload that returned it.
    const SharedBytes shared = crypto->getSharedData();
    ASSERT_EQ(data.size(), shared.size());
    // Both ends of the data lie within the packet's receive buffer, which shows that nothing was
    // copied out.
    EXPECT_GE(shared.data(), packet->getIBufPtr());
    EXPECT_LE(shared.data() + shared.size(), packet->getIBufPtr() + packet->getIBufLen());
    EXPECT_EQ(crypto->getData(), crypto->getData());

    // Drops the packet before the last comparisons, so from here on only the payload and the
    // shared bytes can keep the buffer alive.
    packet.reset();
    EXPECT_EQ(data, Bytes(shared.data(), shared.data() + shared.size()));
    EXPECT_EQ(data, *crypto->getData());
}

TEST(PacketDataPhase, ChainFlagTurnsDataIntoPayloads)
{
    auto context = CC::createNullCrypto();
    Packet packet(Header::currentVersion, Header::DATA, NSI{7, 9, 0}, 1, 0);
    auto crypto = std::make_shared<PayloadCrypto>(CC::CRYPT_W_NULL_DATA, context);
    // The crypto payload is given another payload instead of plain data, and the receiver has to
    // unpack it as one.
    crypto->insertPayload(sizedNonce(5, 0x77));
    packet.insertPayload(crypto);
    ASSERT_TRUE(packet.encode());
    auto out = packet.getOBuffer();
    // Works on the encoded bytes, so it has to follow encode() and come before they are copied out
    // for the receiver. The 2 returned is the size of the integrity value for null crypto.
    ASSERT_EQ(2, context->insertSharedIntegrity(CC::CRYPT_W_NULL_DATA, out->start(), out->size()));

    auto in = received(outputBytes(packet));
    ASSERT_TRUE(in->verifySharedIntegrity(context));
    ASSERT_TRUE(in->readPayloads(context));
    std::shared_ptr<Payload> container;
    // The search goes into crypto payloads as well, and container receives the one in which the
    // nonce was found.
    ASSERT_TRUE(in->getPayload(Payload::NONCE, container));
    EXPECT_TRUE(container);
}

// One side builds a handshake packet with RSA-protected payloads and a
// keyed-hash tag; the peer decrypts, finds the payloads and checks the tag.
TEST(PacketHandshake, RsaProtectedPayloadsAndVerifyPassBetweenContexts)
{
    const CryptoFixtures& fx = CryptoFixtures::get();
    // Each side holds its own certificate with the private key and the peer's certificate without
    // it, which is enough to encrypt for the peer and to sign for oneself.
    auto client = CC::create();
    client->localCertificate_ = Certificate::createFromFileWithKey(fx.userCert, fx.userKey, "", true);
    client->remoteCertificate_ = Certificate::createFromFile(fx.deviceCert, true);
    auto server = CC::create();
    server->localCertificate_ =
        Certificate::createFromFileWithKey(fx.deviceCert, fx.deviceKey, "", true);
    server->remoteCertificate_ = Certificate::createFromFile(fx.userCert, true);
    ASSERT_TRUE(client->localCertificate_ && server->localCertificate_);

    const Bytes material(40, 0x5A);
    SecretKey key(material.data(), material.size());
    const size_t tagSize = KeyedHash::size(CC::HASH_HMAC_SHA1);

    Packet packet(Header::currentVersion, Header::CP_CONN_SP, NSI{7, 9, 11}, 1, 0);
    // Encrypted with the public key from the server's certificate, so the server needs its private
    // key to read it. The second container is made with the client's private key and opened with
    // the client's certificate.
    auto encrypted = std::make_shared<PayloadCrypto>(CC::CRYPT_W_PUBLIC_PKCS1, client);
    encrypted->insertPayload(sizedNonce(150, 0x01));
    auto signedPart = std::make_shared<PayloadCrypto>(CC::SIGN_W_PRIVATE_PKCS1, client);
    signedPart->insertPayload(sizedNonce(20, 0x02));
    signedPart->insertPayload(std::make_shared<PayloadNonceId>(42, 3, Bytes(3, 3).data()));
    ASSERT_TRUE(packet.insertPayload(encrypted));
    ASSERT_TRUE(packet.insertPayload(signedPart));
    // Has to be inserted last, since nothing is accepted after a verification payload.
    ASSERT_TRUE(packet.insertPayload(std::make_shared<PayloadVerify>(tagSize)));
    ASSERT_TRUE(packet.encode());
    auto out = packet.getOBuffer();
    KeyedHash signer("client", CC::HASH_HMAC_SHA1, key, 0, 0);
    // used() ends before the bytes reserved for the tag, so the hash covers the packet without its
    // own result.
    signer.append(out->start(), out->used());
    signer.complete("connect");
    ASSERT_TRUE(packet.insertVerification(signer));

    auto in = received(outputBytes(packet));
    ASSERT_TRUE(in->readPayloads(server));
    ASSERT_TRUE(in->isValid());
    std::shared_ptr<Payload> container;
    // The index counts matches over the whole packet and not per container: 0 finds the 150-byte
    // nonce in the encrypted part, 1 the 20-byte nonce in the signed part.
    std::shared_ptr<Payload> first = in->getPayload(Payload::NONCE, container, 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(Payload::CRYPTO, container->type());
    size_t n = 0;
    const uint8_t* bytes = nullptr;
    ASSERT_TRUE(first->getNonce(&n, &bytes));
    EXPECT_EQ(Bytes(150, 0x01), Bytes(bytes, bytes + n));
    std::shared_ptr<Payload> second = in->getPayload(Payload::NONCE, container, 1);
    ASSERT_TRUE(second && second->getNonce(&n, &bytes));
    EXPECT_EQ(Bytes(20, 0x02), Bytes(bytes, bytes + n));
    EXPECT_TRUE(in->getPayload(Payload::NONCE_ID, container));

    std::shared_ptr<Payload> verify = in->payloads().getVerify();
    ASSERT_TRUE(verify);
    const uint8_t* tag = nullptr;
    size_t tagLength = 0;
    ASSERT_TRUE(verify->getVerification(&tag, &tagLength));
    KeyedHash checker("server", CC::HASH_HMAC_SHA1, key, 0, 0);
    // The received bytes include the tag, so its size is taken off to cover the same range the
    // signer hashed.
    checker.append(in->getIBufPtr(), in->getIBufLen() - tagSize);
    // The label has to be the signer's, as do the key and the hash type. The names "client" and
    // "server" differ without affecting the result.
    checker.complete("connect");
    EXPECT_TRUE(checker.verify(tag, tagLength));
}

} // namespace
} // namespace zarvo
