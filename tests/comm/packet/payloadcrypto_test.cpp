// The CRYPTO payload: sizing, fill bytes, states, decryption under each code
// family and the bound on nesting.
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadnonce.h"
#include "comm/packet/payloadverify.h"
#include "support/log_capture.h"
#include "support/packet_fixtures.h"
#include "support/packet_log_level.h"
#include "support/test_file_selection.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zarvo {
namespace {

typedef CryptoContext CC;

// A null context, for payloads that are built or decoded with no keys at hand.
const boost::shared_ptr<CryptoContext> withoutContext;


// The code is taken from the context itself, so the two agree. A payload whose code does not fit
// its context stays in CREATED, as a test below shows.
std::shared_ptr<PayloadCrypto> withData(const boost::shared_ptr<CryptoContext>& context,
                                        const Bytes& data)
{
    return std::make_shared<PayloadCrypto>(context->dataCode_, context,
                                           std::make_shared<Buffer>(data.data(), data.size()));
}

// Gives null when create() returns nothing or a payload of another class, so callers check the
// pointer before the state. Malformed content still gives a payload, in state DECODE_ERROR.
std::shared_ptr<PayloadCrypto> decoded(const Bytes& bytes,
                                       const boost::shared_ptr<CryptoContext>& context)
{
    IBuffer in(bytes);
    return std::dynamic_pointer_cast<PayloadCrypto>(Payload::create(in, context));
}

ZARVO_TEST_FILE_ENVIRONMENT(new PacketTestEnvironment);

TEST(PayloadCryptoSizing, NullDataFillAndTagSpace)
{
    auto context = CC::createNullCrypto();
    struct Case
    {
        size_t n;
        Bytes tail;
    };
    // Each tail is the fill and then two zero bytes of tag space, and each fill byte holds the
    // fill count. Four data bytes take fill 2 2 and five take fill 1, so both come to 8 bytes, or
    // 14 with the 4-byte head and 2-byte code.
    const Case cases[] = {{4, {2, 2, 0, 0}}, {5, {1, 0, 0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        const Bytes data(c.n, 0xD0);
        auto payload = withData(context, data);
        EXPECT_TRUE(payload->isEncodable());
        EXPECT_EQ(14u, payload->length());
        Bytes expected = {0x36, 0x00, 0x00, 14, 0x00, 0x0A};
        expected.insert(expected.end(), data.begin(), data.end());
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(expected, encodedPayload(*payload));
    }
}

// The nonce is 4 + 124 = 128 bytes, already a full block. Fill is still added, so another 128
// bytes follow, each holding the count 128 (0x80), which makes 256 after the 6 bytes of head and
// code.
TEST(PayloadCryptoSizing, SignWithNullFillsAWholeBlock)
{
    PayloadCrypto payload(CC::SIGN_W_NULL, withoutContext);
    ASSERT_TRUE(payload.insertPayload(std::make_shared<PayloadNonce>(124, Bytes(124, 7).data())));
    // A single inserted payload is enough to set the flag.
    EXPECT_EQ(0x01, payload.flags());
    EXPECT_EQ(6u + 256u, payload.length());
    const Bytes bytes = encodedPayload(payload);
    EXPECT_EQ(Bytes(128, 0x80), Bytes(bytes.end() - 128, bytes.end()));
}

// These are the largest sizes accepted. With AES, 65471 bytes need one byte of padding to reach
// 65472, a multiple of 16, and 38 more bytes make 65510. Without encryption, 65509 bytes take one
// fill byte, 2 of tag space and 6 of head and code, 65518 in all.
TEST(PayloadCryptoSizing, DataBounds)
{
    auto aes = aesContextPair().first;
    EXPECT_EQ(54u, withData(aes, {})->length());
    EXPECT_EQ(65510u, withData(aes, Bytes(65471))->length());
    EXPECT_EQ(65518u, withData(CC::createNullCrypto(), Bytes(65509))->length());
}

// Each size is one byte above the largest accepted one. EXPECT_EXIT runs the statement in a child
// process, so the exit with code 1 does not end the test run.
TEST(PayloadCryptoSizingDeathTest, DataBeyondTheBoundEndsTheProcess)
{
    auto aes = aesContextPair().first;
    const Bytes data(65472);
    EXPECT_EXIT(withData(aes, data), ::testing::ExitedWithCode(1), "");
    const Bytes nullData(65510);
    EXPECT_EXIT(withData(CC::createNullCrypto(), nullData), ::testing::ExitedWithCode(1), "");
}

TEST(PayloadCryptoSizing, CreatedWhenItCannotBeSealed)
{
    // A code that is not known leaves the payload in CREATED even though a context is given.
    PayloadCrypto invalidCode(0x0999, CC::createNullCrypto());
    EXPECT_EQ(Payload::CREATED, invalidCode.state());
    EXPECT_FALSE(invalidCode.isEncodable());

    const Bytes data(10);
    // The code asks for AES but the context has no encryption. The ten data bytes are not counted,
    // which leaves 4 bytes of head and 2 of code.
    PayloadCrypto otherCode(CC::CRYPT_W_AES_CBC_HMAC_SHA256, CC::createNullCrypto(),
                            std::make_shared<Buffer>(data.data(), data.size()));
    EXPECT_EQ(Payload::CREATED, otherCode.state());
    EXPECT_EQ(6u, otherCode.length());
}

TEST(PayloadCryptoInsert, VerifyIsRefusedAndTwoPayloadsSetTheChainFlag)
{
    PayloadCrypto payload(CC::CRYPT_W_NULL, withoutContext);
    // Both refusals must leave the payload untouched, with no entry in the list and no flag set.
    EXPECT_FALSE(payload.insertPayload(std::make_shared<PayloadVerify>(16)));
    EXPECT_FALSE(payload.insertPayload(nullptr));
    EXPECT_EQ(0u, payload.getNumPayloads());
    EXPECT_EQ(0x00, payload.flags());
    const Bytes nonce(5, 1);
    payload.insertPayload(std::make_shared<PayloadNonce>(nonce.size(), nonce.data()));
    payload.insertPayload(std::make_shared<PayloadNonce>(nonce.size(), nonce.data()));
    EXPECT_EQ(0x01, payload.flags());
    // Two nonces of 4 + 5 bytes make the 18 bytes of plaintext. Code and head add 6, and the
    // length can be worked out with no context.
    EXPECT_EQ(6u + CC::requiredLength(CC::CRYPT_W_NULL, 18), payload.length());
}

// The same body is decoded twice with only the flag changed. Flag 0x00 hands the plaintext out as
// data, while 0x01 parses it as a list of payloads.
TEST(PayloadCryptoDecode, DataOrChainByFlagAndCode)
{
    auto context = CC::createNullCrypto();
    const Bytes nonce = payloadBytes(Payload::NONCE, 0, {1, 2, 3, 4});
    // plaintext, fill 2 2, tag space 0 0
    Bytes body = {0x00, 0x0A};
    body.insert(body.end(), nonce.begin(), nonce.end());
    body.insert(body.end(), {2, 2, 0, 0});

    auto data = decoded(payloadBytes(Payload::CRYPTO, 0x00, body), context);
    ASSERT_TRUE(data && data->isValid());
    EXPECT_EQ(0u, data->getNumPayloads());
    ASSERT_TRUE(data->getData());
    EXPECT_EQ(nonce, *data->getData());

    auto chain = decoded(payloadBytes(Payload::CRYPTO, 0x01, body), context);
    ASSERT_TRUE(chain && chain->isValid());
    EXPECT_EQ(1u, chain->getNumPayloads());

    // A payload wrapped under CRYPT_W_NULL is opened as a list as well.
    auto handshake = decoded(nullWrapped(nonce), context);
    ASSERT_TRUE(handshake && handshake->isValid());
    EXPECT_EQ(1u, handshake->getNumPayloads());
}

TEST(PayloadCryptoDecode, FailuresAndMissingContext)
{
    auto context = CC::createNullCrypto();
    // fill count 9 with 6 bytes before the tag
    auto badFill = decoded(payloadBytes(Payload::CRYPTO, 0, {0x00, 0x0A, 1, 2, 3, 4, 5, 9, 0, 0}),
                           context);
    ASSERT_TRUE(badFill);
    EXPECT_EQ(Payload::DECODE_ERROR, badFill->state());

    // The code is complete but nothing follows it to decrypt.
    auto onlyCode = decoded(payloadBytes(Payload::CRYPTO, 0, {0x00, 0x02}), context);
    ASSERT_TRUE(onlyCode);
    EXPECT_EQ(Payload::DECODE_ERROR, onlyCode->state());

    // One byte is too short for the 2-byte code.
    auto noCode = decoded(payloadBytes(Payload::CRYPTO, 0, {0x00}), context);
    ASSERT_TRUE(noCode);
    EXPECT_EQ(Payload::DECODE_ERROR, noCode->state());

    LogCapture capture;
    // Set before decoding and kept to the end of the test, so that the trace line checked below is
    // written while the capture is active.
    PacketLogLevel trace(Log::PROTOCOL, LogMask::trace);
    auto encrypted = decoded(nullWrapped({1, 2, 3}), withoutContext);
    ASSERT_TRUE(encrypted);
    EXPECT_EQ(Payload::DECODE_ENCRYPTED, encrypted->state());
    EXPECT_FALSE(encrypted->isValid());
    EXPECT_TRUE(capture.contains("PayloadCrypto bad state: 3"));
    // A payload that could not be decrypted keeps its received bytes and encodes back to exactly
    // the same ones.
    EXPECT_EQ(nullWrapped({1, 2, 3}), encodedPayload(*encrypted));
}

TEST(PayloadCryptoDecode, SharedKeyRoundTripAndFailure)
{
    // The first context seals and the second opens, so the test covers both ends of the shared
    // key.
    auto pair = aesContextPair();
    const Bytes data = {10, 20, 30, 40, 50};
    const Bytes bytes = encodedPayload(*withData(pair.first, data));

    auto opened = decoded(bytes, pair.second);
    ASSERT_TRUE(opened && opened->isValid());
    ASSERT_TRUE(opened->getData());
    EXPECT_EQ(data, *opened->getData());

    // The last IV byte changes the last padding byte of the one block.
    Bytes damaged = bytes;
    // Six bytes of head and code come before the 16-byte IV, so index 21 is its last byte. In CBC
    // mode the IV is XORed into the first decrypted block, so flipping one bit there flips the
    // same bit of the plaintext.
    damaged[6 + 15] ^= 0x01;
    LogCapture capture;
    auto failed = decoded(damaged, pair.second);
    ASSERT_TRUE(failed);
    EXPECT_EQ(Payload::DECODE_ERROR, failed->state());
    EXPECT_TRUE(capture.contains("decryption using shared key failed"));
}

TEST(PayloadCryptoDecode, NestingDeeperThanFourLevelsIsNotDecrypted)
{
    auto context = CC::createNullCrypto();
    const Bytes bytes = nullWrapped(payloadBytes(Payload::NONCE, 0, {0x42}), 6);
    LogCapture capture;
    PacketLogLevel user1(Log::PROTOCOL, LogMask::user1);
    std::shared_ptr<Payload> payload = decoded(bytes, context);
    // Steps one level inward each time. Every level up to the limit must be decoded and hold
    // exactly one payload, the next CRYPTO.
    for (unsigned level = 1; level <= PayloadCrypto::maxNestingDepth; ++level) {
        ASSERT_TRUE(payload);
        EXPECT_EQ(Payload::DECODED, payload->state()) << level;
        ASSERT_EQ(1u, payload->getNumPayloads());
        int count = 0;
        // The assignment releases the outer payload. The inner one lives on through the shared
        // pointer that was returned.
        payload = payload->getPayload(Payload::CRYPTO, 0, count);
    }
    ASSERT_TRUE(payload);
    // The first payload past the limit is still present in its parent, but it is marked as an
    // error and not opened. Nothing deeper is reached, so the message is logged once.
    EXPECT_EQ(Payload::DECODE_ERROR, payload->state());
    EXPECT_EQ(0u, payload->getNumPayloads());
    EXPECT_EQ(1u, capture.linesContaining("nested deeper than 4").size());
}

TEST(PayloadCryptoDecode, SixtyKilobytesOfNestingEndsQuickly)
{
    const Bytes bytes = nullWrappedToSize(payloadBytes(Payload::NONCE, 0, {0x42}), 60000);
    // The payload length field has 16 bits, so the nested input must stay within 0xFFFF to be a
    // proper payload.
    ASSERT_LE(bytes.size(), 0xFFFFu);
    auto payload = decoded(bytes, CC::createNullCrypto());
    ASSERT_TRUE(payload);
    // The outermost level decodes by itself. Validity also takes in the nested payloads, so the
    // error at the depth limit makes the whole payload invalid.
    EXPECT_EQ(Payload::DECODED, payload->state());
    EXPECT_FALSE(payload->isValid());
}

TEST(PayloadCryptoPrint, NestedAndDataForms)
{
    PacketLogLevel verb2(Log::PROTOCOL, LogMask::verb2);
    auto chain = decoded(nullWrapped(payloadBytes(Payload::NONCE, 0, {1})), CC::createNullCrypto());
    ASSERT_TRUE(chain);
    std::ostringstream nested;
    chain->print(nested);
    EXPECT_NE(std::string::npos, nested.str().find("---- Payload : CRYPTO l="));
    EXPECT_NE(std::string::npos, nested.str().find("Method       : CRYPT_W_NULL (context:"));
    EXPECT_NE(std::string::npos, nested.str().find("Payloads(emb): -->\n"));
    EXPECT_NE(std::string::npos, nested.str().find("Payloads(emb): <--\n"));

    // With no context the payloads inside cannot be listed, so print() shows the sealed bytes
    // instead, 4 of them for the 3 that were wrapped.
    auto encrypted = decoded(nullWrapped({1, 2, 3}), withoutContext);
    std::ostringstream raw;
    encrypted->print(raw);
    EXPECT_NE(std::string::npos, raw.str().find("Data(emb): --> [tmp:4/0]  (4 bytes) <--\n"));

    // Neither data nor payloads were given, and print() has to cope with that by writing none.
    PayloadCrypto empty(CC::CRYPT_W_NULL, withoutContext);
    std::ostringstream none;
    empty.print(none);
    EXPECT_NE(std::string::npos, none.str().find(" none <--\n"));
}

} // namespace
} // namespace zarvo
