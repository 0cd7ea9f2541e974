// The payloads of the LAN connect requests, byte for byte, and the checks and
// getters on responses, with the lines they log.
#include "comm/local_connection/lc_packet_util.h"

#include "comm/packet/header.h"
#include "comm/packet/payloadnonce.h"
#include "support/log_capture.h"
#include "support/packet_fixtures.h"
#include "support/test_file_selection.h"
#include "util/zarvo_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarvo {
namespace {

// Covers both directions of the LAN connect payloads. The builder tests encode a payload and
// compare the bytes, or look inside it where the content is encrypted. The check and getter tests
// go the other way: they assemble packets from raw payload bytes, decode them and compare what is
// read. Most getter tests pass their packet through verifyUConnectResponse() first; the encrypted
// one reads its payloads with the peer's crypto context instead.
ZARVO_TEST_FILE_ENVIRONMENT(new PacketTestEnvironment);

// The 512 bytes are only scratch space, larger than any payload built here; the returned vector
// holds just what was written, so callers can compare whole payloads, length included.
Bytes encoded(const std::shared_ptr<Payload>& payload)
{
    Bytes storage(512);
    OBuffer out(storage.data(), storage.size());
    EXPECT_TRUE(payload->encode(out));
    return out.toVector();
}

// The code goes out as 32 bits, highest byte first, so 0x8004 becomes 00 00 80 04; extra follows
// directly and is where the getters look for an NSI.
Bytes notifyBody(uint32_t code, const Bytes& extra)
{
    Bytes body = {uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code)};
    body.insert(body.end(), extra.begin(), extra.end());
    return payloadBytes(Payload::NOTIFY, 0, body);
}

// Bits and mask are both written highest byte first, followed by a single encryption code. The 13
// bytes of body and the 4 of payload header make the length of 17 that the builder test expects.
Bytes capabilityBody(uint32_t bits, uint32_t mask, uint16_t code)
{
    return payloadBytes(Payload::CAPABILITY, 0,
                        {0, uint8_t(bits >> 24), uint8_t(bits >> 16), uint8_t(bits >> 8), uint8_t(bits),
                         uint8_t(mask >> 24), uint8_t(mask >> 16), uint8_t(mask >> 8), uint8_t(mask), 0,
                         1, uint8_t(code >> 8), uint8_t(code)});
}

// A received packet of the type, response flag set unless told otherwise.
std::shared_ptr<Packet> received(uint8_t type, const Bytes& payloads, uint8_t flags = Header::responseFlag)
{
    Bytes bytes = packetBytes(type, payloads);
    // Byte 11 of the packet header holds the flags. It is assigned, not combined, so passing 0
    // turns the same bytes into a request.
    bytes[11] = flags;
    return Packet::create(bytes);
}

// A failed check is recorded but does not stop the caller, as a fatal assertion cannot be used in
// a function that returns a value.
std::shared_ptr<Packet> readResponse(const Bytes& payloads)
{
    std::shared_ptr<Packet> packet = received(Header::U_CONNECT, payloads);
    EXPECT_TRUE(LCPacketUtil::verifyUConnectResponse(packet));
    return packet;
}

TEST(LCPacketUtilBuilders, EncodeToTheExactBytes)
{
    // Each payload opens with its type, a byte that is zero here, and a 16-bit length that counts
    // these four bytes too: 0x11 is 17, for 13 bytes of content.
    Bytes ipx = {0x35, 0, 0, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xA0};
    EXPECT_EQ(encoded(LCPacketUtil::createIpxPayload()), ipx);
    EXPECT_EQ(encoded(LCPacketUtil::createProposedCapabilityPayload()),
              (Bytes{0x3B, 0, 0, 17, 0, 0, 0, 0x09, 0x61, 0, 0, 0x09, 0x61, 0, 1, 0x23, 0x0A}));
    EXPECT_EQ(encoded(LCPacketUtil::createNotifyPayload(0x800E)),
              (Bytes{0x34, 0, 0, 8, 0, 0, 0x80, 0x0E}));
    // The length 8 is 4 bytes of header, a leading 1 and the three characters; no terminating zero
    // is sent.
    EXPECT_EQ(encoded(LCPacketUtil::createCpIdPayload(std::string("a@b"))),
              (Bytes{0x3F, 0, 0, 8, 1, 'a', '@', 'b'}));
    EXPECT_FALSE(LCPacketUtil::createCpIdPayload(std::nullopt));

    std::array<uint8_t, 16> keyId;
    // Counting values, unlike one repeated byte, would show a shifted or reordered copy.
    for (size_t k = 0; k < keyId.size(); ++k)
        keyId[k] = uint8_t(k + 1);
    Bytes keyIdBytes = {0x52, 0, 0, 20};
    keyIdBytes.insert(keyIdBytes.end(), keyId.begin(), keyId.end());
    EXPECT_EQ(encoded(LCPacketUtil::createKeyIdPayload(keyId)), keyIdBytes);
    EXPECT_FALSE(LCPacketUtil::createKeyIdPayload(std::nullopt));

    Bytes nonce(32, 0x5A);
    Bytes nonceBytes = {0x32, 0, 0, 36};
    nonceBytes.insert(nonceBytes.end(), nonce.begin(), nonce.end());
    EXPECT_EQ(encoded(LCPacketUtil::createNoncePayload(nonce)), nonceBytes);
}

TEST(LCPacketUtilBuilders, FingerprintOnlyWhenRequestedAndPresent)
{
    LCPacketUtil::Bytes32 fingerprint;
    for (size_t k = 0; k < fingerprint.size(); ++k)
        fingerprint[k] = uint8_t(0xC0 + k);
    EXPECT_FALSE(LCPacketUtil::createFingerprintPayload(false, fingerprint));
    EXPECT_FALSE(LCPacketUtil::createFingerprintPayload(true, std::nullopt));
    // Only the first 16 of the 32 fingerprint bytes are sent, after a leading 1, so the length is
    // 4 + 1 + 16 = 21.
    Bytes expected = {0x4B, 0, 0, 21, 1};
    expected.insert(expected.end(), fingerprint.begin(), fingerprint.begin() + 16);
    EXPECT_EQ(encoded(LCPacketUtil::createFingerprintPayload(true, fingerprint)), expected);
}

TEST(LCPacketUtilBuilders, CryptoPayloadsCarryTheDataCodeAndTheirContent)
{
    auto contexts = aesContextPair();
    LCPacketUtil::Bytes32 random, nonce;
    random.fill(0x11);
    nonce.fill(0x22);

    std::shared_ptr<Payload> verify =
        LCPacketUtil::createVerifyCryptoPayload(contexts.first, random, nonce);
    // The flags tell the two kinds of crypto payload apart: 0x01 with content, 0 when empty. Both
    // carry the code 0x230A.
    EXPECT_EQ(verify->flags(), 0x01);
    CryptoContext::code_t code = 0;
    ASSERT_TRUE(verify->getCode(code));
    EXPECT_EQ(code, 0x230A);
    int count = 0;
    EXPECT_EQ(verify->getPayload(Payload::RANDOM, 0, count)->type(), Payload::RANDOM);
    EXPECT_EQ(verify->getPayload(Payload::NONCE, 0, count)->type(), Payload::NONCE);

    std::shared_ptr<Payload> empty = LCPacketUtil::createEmptyCryptoPayload(contexts.first);
    EXPECT_EQ(empty->flags(), 0);
    ASSERT_TRUE(empty->getCode(code));
    EXPECT_EQ(code, 0x230A);
    // Having no inner payloads must not make it unencodable.
    EXPECT_TRUE(empty->isEncodable());
    EXPECT_EQ(empty->getNumPayloads(), 0u);
}

TEST(LCPacketUtilChecks, ResponseChecksNeedTypeFlagAndReadablePayloads)
{
    const Bytes notify = notifyBody(1, {0, 0, 0, 7});
    struct Case
    {
        const char* what;
        std::shared_ptr<Packet> packet;
        bool uconnect;
        bool uverify;
    };
    // The exception row has a second flag bit set beside the response bit, so the check has to
    // test that bit and not compare the whole byte. The truncated NOTIFY has two bytes of body
    // where its code alone needs four.
    const Case cases[] = {
        {"empty reference", nullptr, false, false},
        {"U_CONNECT response", received(Header::U_CONNECT, notify), true, false},
        {"U_CONNECT request", received(Header::U_CONNECT, notify, 0), false, false},
        {"U_CONNECT exception response", received(Header::U_CONNECT, notify, 0x03), true, false},
        {"U_VERIFY_PSK response", received(Header::U_VERIFY_PSK, notify), false, true},
        {"U_VERIFY_PSK request", received(Header::U_VERIFY_PSK, notify, 0), false, false},
        {"truncated NOTIFY", received(Header::U_CONNECT, payloadBytes(Payload::NOTIFY, 0, {0, 0})),
         false, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        // The second check gets a fresh packet decoded from the same bytes, so nothing the first
        // check does to its packet can influence the result.
        std::shared_ptr<Packet> again =
            row.packet ? Packet::create(gsl::span<const uint8_t>(row.packet->getIBufPtr(),
                                                                 row.packet->getIBufLen()))
                       : nullptr;
        EXPECT_EQ(LCPacketUtil::verifyUConnectResponse(row.packet), row.uconnect);
        EXPECT_EQ(LCPacketUtil::verifyUVerifyPskResponse(again), row.uverify);
    }
}

TEST(LCPacketUtilChecks, CapabilitiesNeedTheCodeAndBitsDefinedAndSet)
{
    struct Case
    {
        const char* what;
        uint32_t bits;
        uint32_t mask;
        uint16_t code;
        bool accepted;
    };
    // The needed bits are 5, 6 and 8: 0x20 + 0x40 + 0x100 = 0x160. The mask says which bits are
    // defined, so bit 8 set under mask 0x060 does not count. Further bits, as in 0x961, do no
    // harm.
    const Case cases[] = {
        {"proposed set", 0x961, 0x961, 0x230A, true},
        {"only the needed bits", 0x160, 0x160, 0x230A, true},
        {"bit 8 set, not defined", 0x160, 0x060, 0x230A, false},
        {"bit 5 missing", 0x140, 0x160, 0x230A, false},
        {"bit 6 missing", 0x120, 0x160, 0x230A, false},
        {"other code", 0x961, 0x961, 0x2301, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        PeerCapability capabilities;
        capabilities.set(0, row.bits, row.mask);
        capabilities.addEncryptionCode(row.code);
        EXPECT_EQ(LCPacketUtil::verifyCapabilities(capabilities), row.accepted);
    }
}

TEST(LCPacketUtilGetters, NotificationMapsCodesAndLogsTheRest)
{
    struct Case
    {
        uint32_t notify;
        int zarvoCode; // -1: none
    };
    // Code 1 maps to error value 0, which is still a present result; -1 marks codes for which the
    // getter returns nothing at all.
    const Case cases[] = {{1, 0},       {0x8004, 25}, {0x8008, 26}, {0x8009, 24}, {0x800F, 32},
                          {0x8010, 34}, {0x8011, 33}, {0x8005, -1}, {0x800E, -1}, {2, -1}};
    for (const Case& row : cases) {
        SCOPED_TRACE(row.notify);
        // A new capture for each row keeps the count of exactly one log line from including
        // earlier rows. The line gives the code in decimal, 32773 for 0x8005.
        LogCapture log;
        std::optional<boost::system::error_code> error =
            LCPacketUtil::getNotification(readResponse(notifyBody(row.notify, {})));
        if (row.zarvoCode < 0) {
            EXPECT_FALSE(error);
            EXPECT_EQ(log.linesContaining("Unhandled Notification type in local connect " +
                                          std::to_string(row.notify))
                          .size(),
                      1u);
            continue;
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, boost::system::error_code(row.zarvoCode,
                                                    ZarvoErrorCategoryContainer::category()));
    }
}

TEST(LCPacketUtilGetters, NotificationNsiNeedsExactlyFourExtraBytes)
{
    {
        LogCapture log;
        std::shared_ptr<Packet> packet = readResponse(capabilityBody(0x961, 0x961, 0x230A));
        EXPECT_FALSE(LCPacketUtil::getNotification(packet));
        EXPECT_FALSE(LCPacketUtil::getNotificationNSI(packet));
        // Without a NOTIFY in the response both getters fail, and each logs the line once.
        EXPECT_EQ(log.linesContaining("Could not parse the response.").size(), 2u);
    }
    {
        LogCapture log;
        // Eight extra bytes spoil only the NSI: the code ahead of them is still read, and gives
        // error value 0.
        std::shared_ptr<Packet> packet = readResponse(notifyBody(1, Bytes(8, 1)));
        ASSERT_TRUE(LCPacketUtil::getNotification(packet));
        EXPECT_EQ(LCPacketUtil::getNotification(packet)->value(), 0);
        EXPECT_FALSE(LCPacketUtil::getNotificationNSI(packet));
        EXPECT_TRUE(log.contains("Bad response"));
    }
    // The four bytes are read highest first: 1 * 256 + 2 = 258.
    EXPECT_EQ(LCPacketUtil::getNotificationNSI(readResponse(notifyBody(1, {0, 0, 1, 2}))), 258u);
}

TEST(LCPacketUtilGetters, CapabilityIsReadOrLogged)
{
    // The capability comes second here, so it has to be found behind the NOTIFY. Bits and mask
    // differ by one bit, which would show if they were swapped.
    std::optional<PeerCapability> capabilities = LCPacketUtil::getCapability(
        readResponse(concat({notifyBody(1, {0, 0, 0, 1}), capabilityBody(0x160, 0x161, 0x230A)})));
    ASSERT_TRUE(capabilities);
    EXPECT_EQ(capabilities->bits(), 0x160u);
    EXPECT_EQ(capabilities->mask(), 0x161u);
    EXPECT_EQ(capabilities->encryptionCodes(), std::vector<uint16_t>{0x230A});

    LogCapture log;
    EXPECT_FALSE(LCPacketUtil::getCapability(readResponse(notifyBody(1, {0, 0, 0, 1}))));
    EXPECT_TRUE(log.contains("Failed to read peer capabilities from packet"));
}

TEST(LCPacketUtilGetters, NoncesAndRandomsAreExactly32Bytes)
{
    for (size_t size : {31u, 32u, 33u}) {
        SCOPED_TRACE(size);
        std::optional<LCPacketUtil::Bytes32> nonce = LCPacketUtil::getResponderNonce(
            readResponse(payloadBytes(Payload::NONCE, 0, Bytes(size, 0x42))));
        EXPECT_EQ(nonce.has_value(), size == 32);
    }
}

TEST(LCPacketUtilGetters, EmbeddedValuesComeFromTheCryptoPayload)
{
    auto contexts = aesContextPair();
    LCPacketUtil::Bytes32 random, nonce;
    // Different fill bytes for the random, the embedded nonce and the later plain nonce show which
    // one a getter returned.
    random.fill(0x11);
    nonce.fill(0x22);
    Packet out(2, Header::U_VERIFY_PSK, NSI{7, 9, 0}, 0, 0);
    out.insertPayload(LCPacketUtil::createVerifyCryptoPayload(contexts.first, random, nonce));
    // A plain NONCE after a CRYPTO payload that holds one is never seen.
    Bytes plain(32, 0x33);
    out.insertPayload(LCPacketUtil::createNoncePayload(plain));
    ASSERT_TRUE(out.encode());
    std::shared_ptr<OBufferOwner> bytes = out.getEncodedBuffer();
    std::vector<uint8_t> wire = bytes->toVector();
    // The flag is added to the encoded copy, leaving the other flag bits as the encoder wrote
    // them.
    wire[11] |= Header::responseFlag;

    std::shared_ptr<Packet> in = Packet::create(wire);
    // The payload was built with the first context of the pair; the second one, standing for the
    // other side, has to open it before the getters can see the inner values.
    ASSERT_TRUE(in->readPayloads(contexts.second));
    ASSERT_TRUE(in->isValid());
    EXPECT_EQ(LCPacketUtil::getEncryptedResponderRandom(in), random);
    EXPECT_EQ(LCPacketUtil::getEncryptedInitiatorNonce(in), nonce);
    // This getter, which reads a plain NONCE in the test above, returns the embedded 0x22 bytes
    // here and not the 0x33 ones.
    EXPECT_EQ(LCPacketUtil::getResponderNonce(in), nonce);
    EXPECT_FALSE(LCPacketUtil::getEncryptedResponderRandom(readResponse(notifyBody(1, {}))));
}

} // namespace
} // namespace zarvo
