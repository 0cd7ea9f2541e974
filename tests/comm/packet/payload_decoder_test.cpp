// The payload decoder: head rules, body windows, unknown codes, excess bytes,
// over-long payloads and the hand-over of a received certificate.
#include "comm/packet/payload.h"
#include "comm/packet/payloadnonce.h"
#include "comm/packet/payloadtime.h"
#include "comm/packet/payloadtypedbuf.h"
#include "crypto/certificate.h"
#include "support/crypto_fixtures.h"
#include "support/log_capture.h"
#include "support/packet_fixtures.h"
#include "support/packet_log_level.h"
#include "support/test_file_selection.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zarvo {
namespace {

// A null context: creating a payload must work without one, as the tests below rely on.
const boost::shared_ptr<CryptoContext> noContext;
ZARVO_TEST_FILE_ENVIRONMENT(new PacketTestEnvironment);


TEST(PayloadDecoder, HeadsThatYieldNoPayloadStillMoveTheReader)
{
    struct Case
    {
        // Text for the trace, the bytes offered, and how far the reader must have moved after the
        // failed call.
        const char* what;
        Bytes bytes;
        size_t advance;
    };
    // A length below 4 can't cover its own head. The reader then moves past the head alone,
    // leaving 0xAA and 0xBB unread, and a cut head is used up as far as it goes, so a loop over a
    // packet can't stall on either.
    const Case cases[] = {
        {"length 3", {0x32, 0, 0, 3, 0xAA, 0xBB}, 4},
        {"length 0", {0x32, 0, 0, 0}, 4},
        {"two bytes held", {0x32, 0}, 2},
        {"one byte held", {0x32}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture capture;
        IBuffer in(c.bytes);
        EXPECT_FALSE(Payload::create(in, noContext));
        EXPECT_EQ(c.advance, in.used());
        EXPECT_TRUE(capture.contains("pl == 0"));
    }
}

TEST(PayloadDecoder, LastPayloadLongerThanThePacketCoversTheRest)
{
    LogCapture capture;
    PacketLogLevel user1(Log::PROTOCOL, LogMask::user1);
    Bytes bytes = payloadBytes(Payload::NONCE, 0, Bytes(6, 0x11));
    // Raises the length from 10 to 20, so the head claims 16 body bytes where 6 are held. The low
    // byte has room for this without a carry.
    bytes[3] += 10;
    IBuffer in(bytes);
    std::shared_ptr<Payload> payload = Payload::create(in, noContext);
    ASSERT_TRUE(payload);
    // The decoder for the nonce never gets to see the body: the result is a PayloadUnknown that
    // keeps the type from the head, reports the 10 bytes really there and holds no body.
    ASSERT_TRUE(std::dynamic_pointer_cast<PayloadUnknown>(payload));
    EXPECT_EQ(Payload::DECODE_ERROR, payload->state());
    EXPECT_EQ(Payload::NONCE, payload->type());
    EXPECT_EQ(4u + 6u, payload->length());
    EXPECT_TRUE(std::static_pointer_cast<PayloadUnknown>(payload)->body().empty());
    // The rest of the packet is used up, so nothing after the bad length can be taken for another
    // payload.
    EXPECT_EQ(0u, in.free());
    EXPECT_TRUE(capture.contains("Size too large"));
    EXPECT_TRUE(capture.contains("size > buf.free(): 16 > 6"));
}

TEST(PayloadDecoder, UnknownCodesAreValidOnlyWhenOptional)
{
    PacketLogLevel trace(Log::PROTOCOL, LogMask::trace);
    struct Case
    {
        uint8_t flags;
        int state;
        bool valid;
        const char* line;
    };
    // The two cases differ in the flag 0x80 alone: with it an unknown code is tolerated as valid,
    // without it the payload is invalid.
    const Case cases[] = {
        {0x80, Payload::DECODE_UNKNOWN_OPTIONAL, true, "- payload (96) UNKNOWN OPTIONAL(96): "},
        {0x00, Payload::DECODE_UNKNOWN, false, "Receive payload (96) UNKNOWN(96): "},
    };
    for (const Case& c : cases) {
        LogCapture capture;
        const Bytes bytes = payloadBytes(0x60, c.flags, {1, 2, 3});
        IBuffer in(bytes);
        std::shared_ptr<Payload> payload = Payload::create(in, noContext);
        ASSERT_TRUE(payload);
        EXPECT_EQ(c.state, payload->state());
        EXPECT_EQ(c.valid, payload->isValid());
        // Being valid does not make an unknown payload fit for sending; neither case can be
        // encoded.
        EXPECT_FALSE(payload->isEncodable());
        Bytes storage(16);
        OBuffer out(storage.data(), storage.size());
        EXPECT_FALSE(payload->encode(out));
        // 4 bytes of head and 3 of body are passed, so the payload after an unknown one can still
        // be read.
        EXPECT_EQ(7u, in.used());
        EXPECT_TRUE(capture.contains(c.line));
        // The line with the size appears only for the case without the optional flag.
        EXPECT_EQ(c.flags == 0, capture.contains(" size 3"));
    }
}

TEST(PayloadDecoder, ExcessBodyBytesAreSkippedWithAWarning)
{
    // A correct time payload of 9 bytes gets two more, and its length is raised to 11 to cover
    // them.
    Bytes time = encodedPayload(PayloadTime());
    time.push_back(0xEE);
    time.push_back(0xEF);
    time[3] += 2;
    const Bytes nonce = payloadBytes(Payload::NONCE, 0, {9, 8, 7});
    const Bytes chain = concat({time, nonce});
    LogCapture capture;
    IBuffer in(chain);
    std::shared_ptr<Payload> first = Payload::create(in, noContext);
    ASSERT_TRUE(first);
    EXPECT_EQ(Payload::TIME, first->type());
    EXPECT_TRUE(first->isValid());
    EXPECT_TRUE(capture.contains("Excess bytes in payload type 'TIME', 2 bytes ignored"));
    // The reader stands at the end given by the head, not where the time decoder stopped;
    // otherwise 0xEE would be read as the next type.
    EXPECT_EQ(time.size(), in.used());

    std::shared_ptr<Payload> second = Payload::create(in, noContext);
    ASSERT_TRUE(second);
    size_t n = 0;
    const uint8_t* bytes = nullptr;
    ASSERT_TRUE(second->getNonce(&n, &bytes));
    EXPECT_EQ(Bytes({9, 8, 7}), Bytes(bytes, bytes + n));
    EXPECT_EQ(0u, in.free());
}

TEST(PayloadDecoder, FlagsAreHeldWholeButSentMasked)
{
    // 0x85 holds the bits 0x80, 0x04 and 0x01. The getter and the print show them as received, but
    // sending drops 0x04 and leaves 0x81.
    const Bytes bytes = payloadBytes(Payload::NONCE, 0x85, {1, 2});
    IBuffer in(bytes);
    std::shared_ptr<Payload> payload = Payload::create(in, noContext);
    ASSERT_TRUE(payload);
    EXPECT_EQ(0x85, payload->flags());
    std::ostringstream os;
    payload->print(os);
    EXPECT_NE(std::string::npos, os.str().find(" f=O (85) s=DECODED"));
    EXPECT_EQ(0x81, encodedPayload(*payload)[1]);
}

TEST(PayloadDecoder, ReceivedCertificateBecomesTheUnconfirmedOne)
{
    auto certificate = Certificate::createFromFile(CryptoFixtures::get().userCert, true);
    ASSERT_TRUE(certificate);
    const Bytes bytes = encodedPayload(PayloadCert(certificate));

    auto context = CryptoContext::create();
    // The context already holds a different certificate, so finding one afterwards is not enough:
    // the DER comparison shows that it was replaced.
    context->unconfirmedCertificate_ =
        Certificate::createFromFile(CryptoFixtures::get().deviceCert, true);
    IBuffer in(bytes);
    std::shared_ptr<Payload> payload = Payload::create(in, context);
    ASSERT_TRUE(payload && payload->isValid());
    ASSERT_TRUE(context->unconfirmedCertificate_);
    EXPECT_EQ(certificate->getDER(), context->unconfirmedCertificate_->getDER());

    // With no context to store the certificate in, the payload must still be created.
    IBuffer again(bytes);
    EXPECT_TRUE(Payload::create(again, noContext));
}

TEST(PayloadDecoder, EveryKnownCodeDecodesInsideItsWindowOnly)
{
    // An empty body for each known code: whatever each decoder makes of it,
    // the reader moves by the head alone and lands on the sentinel payload.
    for (unsigned code = Payload::firstKnownType; code <= Payload::lastKnownType; ++code) {
        SCOPED_TRACE(code);
        // The nonce behind the empty payload is a marker. If a decoder read past its window or the
        // reader stopped short, the marker's head would be misread.
        const Bytes chain = concat({payloadBytes(uint8_t(code), 0, {}),
                                    payloadBytes(Payload::NONCE, 0, {0x42})});
        IBuffer in(chain);
        std::shared_ptr<Payload> payload = Payload::create(in, noContext);
        ASSERT_TRUE(payload);
        EXPECT_EQ(code, payload->type());
        EXPECT_EQ(4u, in.used());
        std::ostringstream os;
        // The text is not checked; printing just has to cope with a payload whose body may have
        // failed to decode.
        payload->print(os);
        std::shared_ptr<Payload> sentinel = Payload::create(in, noContext);
        ASSERT_TRUE(sentinel);
        EXPECT_TRUE(sentinel->isValid());
    }
}

} // namespace
} // namespace zarvo
