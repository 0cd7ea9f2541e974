// The payload base: head encoding and printing, names, the payload list and
// its lookups through CRYPTO containers, and unknown payloads.
#include "comm/packet/payload.h"

#include "comm/packet/payloadnonce.h"
#include "comm/packet/payloadverify.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zarvo {
namespace {

// A minimal stand-in for a CRYPTO payload that holds a list of payloads.
class ContainerStub : public Payload
{
public:
    // The declared length stays 6 however many payloads inner holds. ENCODABLE is only the
    // reported state, as encode() of this stub returns false.
    ContainerStub() : Payload(CRYPTO, 0, 6, ENCODABLE) {}

    std::shared_ptr<Payload> getPayload(type_t type, int index, int& count) const override
    {
        // The inner list reports the container it found the payload in, but this override has no
        // parameter to pass that on, so it is dropped. Only count goes back to the caller.
        std::shared_ptr<Payload> unused;
        return inner.getPayload(type, index, unused, &count);
    }
    size_t getNumPayloads() const override { return inner.size(); }
    bool encode(OBuffer&) const override { return false; }
    std::ostream& print(std::ostream& os) const override { return os << "stub\n"; }

    Payloads inner;
};

// A payload of a given type and class, to tell classes apart in lookups.
class WindowLike : public Payload
{
public:
    // The type is free to disagree with the class, so a lookup can meet a payload whose type says
    // NONCE but which is no PayloadNonce.
    explicit WindowLike(type_t type) : Payload(type, 0, 4, ENCODABLE) {}
    bool encode(OBuffer& out) const override { return encodeHeader(out); }
    std::ostream& print(std::ostream& os) const override { return os; }
};

// Each of these payloads is 5 bytes long, a 4-byte head and the marker. The marker tells them
// apart in encoded output.
std::shared_ptr<Payload> nonce(uint8_t marker) { return std::make_shared<PayloadNonce>(1, &marker); }

TEST(PayloadHead, EncodesOnlyTheSentFlagBitsAndRollsBack)
{
    PayloadNonce payload(2, reinterpret_cast<const uint8_t*>("ab"));
    // Flags 0x85 hold one bit, 0x04, that must not be sent, so the second encoded byte is 0x81.
    // The length goes out high byte first, 6 as 0x00 0x06.
    payload.setHead(Payload::NONCE, 0x85, 6);
    std::vector<uint8_t> storage(4);
    OBuffer out(storage.data(), storage.size());
    ASSERT_TRUE(payload.encodeHeader(out));
    EXPECT_EQ(out.toVector(), (std::vector<uint8_t>{0x32, 0x81, 0x00, 0x06}));

    // Three bytes are one short of the head. A failed encode must leave used() at 0, with no
    // partial head in the buffer.
    OBuffer tooSmall(storage.data(), 3);
    EXPECT_FALSE(payload.encodeHeader(tooSmall));
    EXPECT_EQ(tooSmall.used(), 0u);
}

TEST(PayloadHead, PrintedLine)
{
    PayloadNonce payload(0, nullptr);
    // The length printed is the one set here, not the size of the empty nonce. Flags 0x81 print as
    // O plus the hex value, while 0x80 alone, as in the unknown payload test below, prints just O.
    payload.setHead(Payload::CRYPTO, 0x81, 120);
    payload.setState(Payload::DECODED);
    std::ostringstream os;
    payload.printHeader(os, "CRYPTO");
    EXPECT_EQ(os.str(), "---- Payload : CRYPTO l=120 f=O (81) s=DECODED\n");

    std::ostringstream plain;
    // Without setHead() the length is the bare 4-byte head, and zero flags print as a dash.
    PayloadNonce fresh(0, nullptr);
    fresh.printHeader(plain, "NONCE");
    EXPECT_EQ(plain.str(), "---- Payload : NONCE l=4 f=- s=ENCODABLE\n");
}

TEST(PayloadNames, TypesAndStates)
{
    EXPECT_STREQ(Payload::typeName(0x30), "CERT");
    EXPECT_STREQ(Payload::typeName(0x46), "ATTACH_STATS");
    EXPECT_STREQ(Payload::typeName(0x4A), "SYSTEM_INFO");
    EXPECT_STREQ(Payload::typeName(0x52), "KEY_ID");
    // These are gaps between named types, the neighbours just outside 0x30 and 0x52, and both ends
    // of the byte range.
    for (Payload::type_t unnamed : {0x47, 0x48, 0x49, 0x4B, 0x2F, 0x53, 0x00, 0xFF})
        EXPECT_STREQ(Payload::typeName(unnamed), "UNKNOWN") << int(unnamed);
    EXPECT_STREQ(Payload::stateName(0), "CREATED");
    EXPECT_STREQ(Payload::stateName(6), "DECODE_UNKNOWN_OPTIONAL");
    // State 6 is the last with a name, so 7 and -1 check that the lookup is bounded at both ends.
    EXPECT_STREQ(Payload::stateName(7), "UNKNOWN");
    EXPECT_STREQ(Payload::stateName(-1), "UNKNOWN");
}

TEST(PayloadDefaults, BaseAnswersNoGetter)
{
    // WindowLike overrides only encode() and print(), so the getters called below are the base
    // class versions.
    WindowLike payload(0x3D);
    // The values 7 and 5 are markers: a getter that finds nothing must not write to its output
    // arguments.
    size_t n = 7;
    const uint8_t* bytes = nullptr;
    int count = 5;
    EXPECT_FALSE(payload.getNonce(&n, &bytes));
    EXPECT_EQ(n, 7u);
    EXPECT_FALSE(payload.getWindowInfo(&bytes, &n));
    EXPECT_FALSE(payload.insertPayload(nonce(1)));
    EXPECT_FALSE(payload.getPayload(Payload::NONCE, 0, count));
    EXPECT_EQ(count, 5);
    EXPECT_EQ(payload.getNumPayloads(), 0u);
    EXPECT_FALSE(payload.getCert());
    EXPECT_TRUE(payload.isEncodable());
    EXPECT_FALSE(payload.isValid());
}

class PayloadLookup : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The list becomes nonce 0, then a container with nonces 1 and 2. Counted through the
        // container, the NONCE indexes 0, 1 and 2 give first, innerFirst and innerSecond.
        first = nonce(0);
        crypto = std::make_shared<ContainerStub>();
        innerFirst = nonce(1);
        innerSecond = nonce(2);
        crypto->inner.push_back(innerFirst);
        crypto->inner.push_back(innerSecond);
        list.push_back(first);
        list.push_back(crypto);
    }

    Payloads list;
    std::shared_ptr<Payload> first, innerFirst, innerSecond;
    std::shared_ptr<ContainerStub> crypto;
};

TEST_F(PayloadLookup, IndexCountsOnIntoContainers)
{
    // Starts non-null so that the reset shows: a hit at the top level must clear the container.
    std::shared_ptr<Payload> container = first;
    EXPECT_EQ(list.getPayload(Payload::NONCE, 0, container), first);
    EXPECT_FALSE(container);

    // The top-level nonce uses up index 0, so index 1 is the first nonce in the container, and the
    // container itself is reported too.
    EXPECT_EQ(list.getPayload(Payload::NONCE, 1, container), innerFirst);
    EXPECT_EQ(container, crypto);
    EXPECT_EQ(list.getPayload(Payload::NONCE, 2, container), innerSecond);

    // After a miss, count holds the number of payloads of the type that were passed, here one
    // outside and two inside.
    int count = -1;
    container = first;
    EXPECT_FALSE(list.getPayload(Payload::NONCE, 3, container, &count));
    EXPECT_EQ(count, 3);
    EXPECT_EQ(container, first) << "left alone when nothing is found";

    EXPECT_FALSE(list.getPayload(Payload::NONCE, -1, container, &count));
    EXPECT_EQ(list.getPayload(Payload::CRYPTO, 0, container), crypto);
}

TEST_F(PayloadLookup, TypedLookupFindsTheFirstOfTheTypeOnly)
{
    EXPECT_EQ(list.getPayloadTyped<PayloadNonce>(Payload::NONCE), first);
    // With the outer nonce gone, the first NONCE is the one in the container.
    list.removePayload(first);
    EXPECT_EQ(list.getPayloadTyped<PayloadNonce>(Payload::NONCE), innerFirst)
        << "found inside the container";

    Payloads mixed;
    // The lookup settles on the first payload of the type and then checks its class. It does not
    // go on to the real nonce behind it.
    mixed.push_back(std::make_shared<WindowLike>(Payload::NONCE));
    mixed.push_back(nonce(3));
    EXPECT_FALSE(mixed.getPayloadTyped<PayloadNonce>(Payload::NONCE))
        << "the first of the type is of another class";
    EXPECT_FALSE(mixed.getPayloadTyped<PayloadNonce>(Payload::WINDOW));
    EXPECT_EQ(mixed.getPayloadTyped<Payload>(Payload::NONCE), mixed[0])
        << "a base class of the payload's class";
}

TEST_F(PayloadLookup, VerifyOnlyInLastPlace)
{
    // The last payload is the container here, so there is no verify payload to return.
    EXPECT_FALSE(list.getVerify());
    auto verify = std::make_shared<PayloadVerify>(20);
    Payloads verifyFirst;
    verifyFirst.push_back(verify);
    verifyFirst.push_back(nonce(1));
    EXPECT_FALSE(verifyFirst.getVerify());
    list.push_back(verify);
    EXPECT_EQ(list.getVerify(), verify);
}

TEST_F(PayloadLookup, ListOperations)
{
    EXPECT_FALSE(list.push_back(nullptr));
    EXPECT_EQ(list.size(), 2u);
    // The nonce counts 5 and the stub its declared 6. The nonces inside the stub add nothing of
    // their own.
    EXPECT_EQ(list.length(), 5u + 6u);
    EXPECT_TRUE(list.isEncodable());
    // Removal looks at the top level only, so a payload inside a container is not found.
    EXPECT_FALSE(list.removePayload(innerFirst));
    // The stub must go before the list is encoded below, because its encode() returns false.
    EXPECT_TRUE(list.removePayload(crypto));
    EXPECT_EQ(list.size(), 1u);

    std::vector<uint8_t> storage(16);
    OBuffer out(storage.data(), storage.size());
    ASSERT_TRUE(list.encode(out));
    EXPECT_EQ(out.toVector(), (std::vector<uint8_t>{0x32, 0, 0, 5, 0}));
}

TEST(PayloadsValidity, WarnsAboutTheFirstInvalidPayload)
{
    // The capture has to exist before isValid() runs, since that call writes the warning.
    LogCapture capture;
    Payloads list;
    list.push_back(nonce(1));
    EXPECT_FALSE(list.isValid()) << "a payload built for sending is not a valid received one";
    // The type is logged in decimal: 50 is 0x32, NONCE.
    EXPECT_TRUE(capture.contains("Payload invalid, type: '50'"));

    Payloads empty;
    EXPECT_TRUE(empty.isValid());
    EXPECT_TRUE(empty.isEncodable());
}

TEST(PayloadUnknownTest, KeepsTheBodyAndIsNeverEncoded)
{
    const uint8_t body[] = {1, 2, 3};
    IBuffer in(body, sizeof body);
    PayloadUnknown payload(in);
    // The constructor gets only the body, so the head is set apart: length 7 is 4 head bytes plus
    // 3 body bytes.
    payload.setHead(0x60, 0x80, 7);
    EXPECT_EQ(payload.state(), Payload::DECODE_UNKNOWN);
    EXPECT_FALSE(payload.isValid());
    // The state alone decides validity here: the same payload turns valid once it is marked
    // optional.
    payload.setState(Payload::DECODE_UNKNOWN_OPTIONAL);
    EXPECT_TRUE(payload.isValid());
    EXPECT_FALSE(payload.isEncodable());
    std::vector<uint8_t> storage(16);
    OBuffer out(storage.data(), storage.size());
    EXPECT_FALSE(payload.encode(out));
    EXPECT_EQ(out.used(), 0u);

    std::ostringstream os;
    payload.print(os);
    std::ostringstream dump;
    // The expected dump comes from the same BufPH formatter, so the test does not depend on its
    // layout.
    dump << BufPH(body, sizeof body, 0);
    EXPECT_EQ(os.str(), "---- Payload : Unknown (0x60) l=7 f=O s=DECODE_UNKNOWN_OPTIONAL\n"
                        "Size         : 3\n"
                        "Data         : \n" +
                            dump.str());
}

} // namespace
} // namespace zarvo
