/*
 * Pins the wire form of the packet payload kinds. One table gives, for each kind listed, a
 * factory, the exact bytes, a decoder and a rule for shortened bodies; three tests walk it to
 * encode and re-encode, to cut the body at each length, and to encode into too little room. The
 * remaining tests cover getters, printed and JSON forms, log lines and unusual values. The fixture
 * loads the test configuration once and gives each test its own log capture, whose lines pile up
 * until cleared. The window printer is shared between payloads, so the test that swaps it puts it
 * back.
 */
#include "comm/packet/payload_key_value.h"
#include "comm/packet/payload_syslog_config.h"
#include "comm/packet/payloadcapability.h"
#include "comm/packet/payloadipx.h"
#include "comm/packet/payloadnonce.h"
#include "comm/packet/payloadping.h"
#include "comm/packet/payloadpush.h"
#include "comm/packet/payloadsack.h"
#include "comm/packet/payloadstats.h"
#include "comm/packet/payloadtypedbuf.h"
#include "comm/packet/payloadversion.h"
#include "comm/packet/payloadwindow.h"
#include "support/compact_json.h"
#include "support/log_capture.h"
#include "support/sockets_test_config.h"

#include "base/log.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <json/writer.h>

#include <array>
#include <functional>
#include <numeric>
#include <sstream>

namespace zarvo {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;
typedef std::vector<uint8_t> Bytes;

// The buffer has exactly length() bytes, so a kind that reports less than it writes fails here
// rather than in the byte comparison.
Bytes encode(const Payload& payload)
{
    OBufferOwner out(payload.length());
    EXPECT_TRUE(payload.encode(out));
    return out.toVector();
}

// Takes the text as a std::string so that callers can pass an explicit size and keep embedded zero
// bytes, which a plain literal would cut off.
Bytes concat(Bytes head, const std::string& text)
{
    head.insert(head.end(), text.begin(), text.end());
    return head;
}

const Bytes windowBytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};

// These values reappear in the SYSLOG_CONFIG bytes of the table: port 514 is 0x0202, facility 16
// is 0x10 and 3600 seconds are 0x0E10. Change both together.
SyslogConfig sampleSyslogConfig()
{
    SyslogConfig config;
    config.host = "192.168.1.10";
    config.port = 514;
    config.facility = 16;
    config.expirySeconds = 3600;
    config.enabled = true;
    config.logPattern = "*.info";
    return config;
}

// Round brackets matter: this is idLength bytes of 0x11, while braces would make a vector of two
// elements.
const Bytes relayId(GatewayConnectionId::idLength, 0x11);

GatewayConnectionId sampleRelayId()
{
    GatewayConnectionId id;
    IBuffer in(relayId);
    // An ASSERT macro needs a function that returns void, so a failure here is recorded and the id
    // is returned anyway.
    EXPECT_TRUE(id.decode(in));
    return id;
}

// The bytes 0 to 31. The fingerprint's wire bytes end at 15, which shows that the first half is
// the part that is sent.
std::array<uint8_t, 32> countingSha256()
{
    std::array<uint8_t, 32> value;
    std::iota(value.begin(), value.end(), uint8_t(0));
    return value;
}

// On the wire this is a zero byte, the two values 0x63 in four bytes each, a two-byte count of 1
// and the code 0x230A.
PeerCapability sampleCapabilities()
{
    PeerCapability set;
    set.set(0, 0x63, 0x63);
    set.addEncryptionCode(0x230A);
    return set;
}

// One payload kind: a payload for sending, its exact wire bytes, its decoder
// (body window and head length), and whether a body cut to n bytes still decodes.
struct KindCase
{
    const char* label;
    // A factory and not a payload, so that each test gets a fresh one that no earlier encode has
    // touched.
    std::function<std::shared_ptr<Payload>()> make;
    // Includes the four-byte head: type, flags and the total length in two bytes.
    Bytes wire;
    // The buffer starts behind the head, but the length passed with it counts the head.
    std::function<std::shared_ptr<Payload>(const IBuffer&, uint16_t)> decode;
    // n counts body bytes, without the head. It is asked for lengths shorter than the full body
    // only.
    std::function<bool(size_t)> decodesWhenCutTo;
};

// Wraps a constructor that needs no length and drops the argument. The buffer stays a reference,
// because the caller checks afterwards how much was read, and reading moves even a const IBuffer.
template <class T>
std::function<std::shared_ptr<Payload>(const IBuffer&, uint16_t)> bodyDecoder()
{
    return [](const IBuffer& body, uint16_t) { return std::make_shared<T>(body); };
}

// For kinds whose constructor also takes the total length: the syslog configuration and the ping.
template <class T>
std::function<std::shared_ptr<Payload>(const IBuffer&, uint16_t)> lengthDecoder()
{
    return [](const IBuffer& body, uint16_t length) { return std::make_shared<T>(body, length); };
}

// For bodies that must be complete.
bool never(size_t) { return false; }
// For bodies without a required part, where even zero bytes decode.
bool always(size_t) { return true; }
// A leading four-byte number must be whole; what follows may have any length.
bool fromFourBytes(size_t n) { return n >= 4; }
// One type byte is required, and the data after it may be empty.
bool fromDataType(size_t n) { return n >= 1; }

const uint8_t nonceBytes[] = {1, 2, 3};

// Builds a new table on each call. A new kind gets its golden, truncation and short-room checks
// from a single entry, as long as its wire length equals the bytes listed. A kind that stamps the
// time while encoding can't be listed, since its bytes change.
std::vector<KindCase> kindCases()
{
    return {
        {"STATS", [] { return std::make_shared<PayloadStats>(5); },
         {0x42, 0x00, 0x00, 0x05, 0x05}, bodyDecoder<PayloadStats>(), never},
        {"CONNECT_STATS", [] { return std::make_shared<PayloadConnectStats>(2); },
         {0x43, 0x00, 0x00, 0x06, 0x01, 0x02}, bodyDecoder<PayloadConnectStats>(), never},
        {"RENDEZVOUS_STATS",
         [] {
             auto stats = boost::make_shared<RendezvousStats>();
             stats->clientNatType = 4;
             stats->deviceNatType = 7;
             // The field has 16 bits on the wire: 70000 is 0x11170, so 0x1170 is sent. Decoding
             // yields 4464, which encodes to the same bytes again.
             stats->portsOpened = 70000;
             stats->socketsOpened = 3;
             return std::make_shared<PayloadRendezvousStats>(stats);
         },
         {0x44, 0x00, 0x00, 0x0B, 0x01, 0x04, 0x07, 0x11, 0x70, 0x00, 0x03},
         bodyDecoder<PayloadRendezvousStats>(), never},
        {"CONNECTION_STATS",
         [] { return std::make_shared<PayloadConnectionStats>(1, 2, 3, 4, 0xFFFFFFFF); },
         {0x45, 0x00, 0x00, 0x19, 0x01, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4,
          0xFF, 0xFF, 0xFF, 0xFF},
         bodyDecoder<PayloadConnectionStats>(), never},
        {"SYSLOG_CONFIG", [] { return std::make_shared<PayloadSyslogConfig>(sampleSyslogConfig()); },
         concat({0x48, 0x80, 0x00, 0x1A, 0x01, 0x10, 0x02, 0x02, 0xC0, 0xA8, 0x01, 0x0A, 0x00,
                 0x00, 0x0E, 0x10, 0x00, 0x06},
                std::string("*.info\0\0", 8)),
         lengthDecoder<PayloadSyslogConfig>(), never},
        {"BASESTATION_AUTH",
         [] {
             // The pairs are sorted by key, so "id" is written before "user". Each key and value
             // has a two-byte length: 8 bytes for the first pair and 9 for the second.
             PayloadKeyValue::Pairs pairs{{"user", "a"}, {"id", "bc"}};
             return std::make_shared<PayloadBasestationAuth>(pairs);
         },
         concat({0x4F, 0x00, 0x00, 0x15}, std::string("\0\2id\0\2bc\0\4user\0\1a", 17)),
         bodyDecoder<PayloadBasestationAuth>(), always},
        {"PING response",
         [] { return std::make_shared<PayloadPing>(7, 9, 0x0102030405060000); },
         {0x47, 0x00, 0x00, 0x11, 0x00, 0x09, 0x00, 0x07, 0x01, 0x01, 0x02, 0x03, 0x04, 0x05,
          0x06, 0x00, 0x00},
         lengthDecoder<PayloadPing>(), [](size_t n) { return n >= 13; }},
        {"WINDOW", [] { return std::make_shared<PayloadWindow>(windowBytes.data(), 14); },
         concat({0x3D, 0x00, 0x00, 0x12}, std::string(windowBytes.begin(), windowBytes.end())),
         bodyDecoder<PayloadWindow>(), [](size_t n) { return n > 0; }},
        {"SACK",
         [] { return std::make_shared<PayloadSack>(PayloadSack::Ranges{{1, 2}, {0x10000, 0xFFFFFFFF}}); },
         {0x41, 0x00, 0x00, 0x14, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
         bodyDecoder<PayloadSack>(), always},
        {"PUSH", [] { return std::make_shared<PayloadPush>(0x01020304, 0x0506, true, false, true); },
         {0x4C, 0x00, 0x00, 0x0B, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x90},
         bodyDecoder<PayloadPush>(), never},
        {"PUSH_DATA", [] { return std::make_shared<PayloadPushData>(3, 4, Bytes{'h', 'i'}); },
         {0x4D, 0x00, 0x00, 0x08, 0x03, 0x04, 'h', 'i'}, bodyDecoder<PayloadPushData>(), always},
        {"CAPABILITY",
         [] {
             // Cut bodies decode at 9 bytes, where the fixed part ends, and at 10, where half of
             // the count is left and ignored. At 11 the count of 1 is readable but its code is
             // missing or cut, so decoding fails.
             auto payload = std::make_shared<PayloadCapability>();
             payload->setCapability(sampleCapabilities());
             return payload;
         },
         {0x3B, 0x80, 0x00, 0x11, 0x00, 0, 0, 0, 0x63, 0, 0, 0, 0x63, 0x00, 0x01, 0x23, 0x0A},
         bodyDecoder<PayloadCapability>(), [](size_t n) { return n == 9 || n == 10; }},
        {"IPX",
         [] {
             // A local byte: the payload outlives it and must not keep the pointer beyond its
             // constructor.
             const uint8_t extra = 0xEE;
             IPXdata data(udp::endpoint(make_address("192.168.1.10"), 0x1234),
                          udp::endpoint(make_address("10.0.0.1"), 80), 0xA0);
             return std::make_shared<PayloadIPX>(data, &extra, 1);
         },
         {0x35, 0x00, 0x00, 0x12, 0xC0, 0xA8, 0x01, 0x0A, 0x12, 0x34, 0x0A, 0x00, 0x00, 0x01,
          0x00, 0x50, 0xA0, 0xEE},
         bodyDecoder<PayloadIPX>(), [](size_t n) { return n >= 13; }},
        {"EP", [] { return std::make_shared<PayloadEP>(udp::endpoint(make_address("1.2.3.4"), 7)); },
         {0x39, 0x80, 0x00, 0x0A, 1, 2, 3, 4, 0, 7}, bodyDecoder<PayloadEP>(), never},
        {"GW",
         [] {
             // 4 of head, 6 of endpoint, 4 of number and the 20-byte id make 0x22 = 34.
             return std::make_shared<PayloadGW>(tcp::endpoint(make_address("1.2.3.4"), 80), 9,
                                                sampleRelayId());
         },
         concat({0x38, 0x00, 0x00, 0x22, 1, 2, 3, 4, 0, 80, 0, 0, 0, 9},
                std::string(relayId.begin(), relayId.end())),
         bodyDecoder<PayloadGW>(), [](size_t n) { return n >= 10; }},
        {"GWWS with an empty URL",
         [] { return std::make_shared<PayloadGWWS>("", 9, sampleRelayId()); },
         concat({0x49, 0x80, 0x00, 0x1E, 0, 0, 0, 0, 0, 9}, std::string(relayId.begin(), relayId.end())),
         bodyDecoder<PayloadGWWS>(), never},
        {"NONCE", [] { return std::make_shared<PayloadNonce>(3, nonceBytes); },
         {0x32, 0x00, 0x00, 0x07, 1, 2, 3}, bodyDecoder<PayloadNonce>(), always},
        {"RANDOM", [] { return std::make_shared<PayloadRandom>(3, nonceBytes); },
         {0x51, 0x00, 0x00, 0x07, 1, 2, 3}, bodyDecoder<PayloadRandom>(), always},
        {"KEY_ID", [] { return std::make_shared<PayloadKeyId>(3, nonceBytes); },
         {0x52, 0x00, 0x00, 0x07, 1, 2, 3}, bodyDecoder<PayloadKeyId>(), always},
        {"NONCE_ID", [] { return std::make_shared<PayloadNonceId>(0x01020304, 3, nonceBytes); },
         {0x33, 0x00, 0x00, 0x0B, 1, 2, 3, 4, 1, 2, 3}, bodyDecoder<PayloadNonceId>(), fromFourBytes},
        {"NOTIFY", [] { return std::make_shared<PayloadNotify>(0x8004, 3, nonceBytes); },
         {0x34, 0x00, 0x00, 0x0B, 0, 0, 0x80, 0x04, 1, 2, 3}, bodyDecoder<PayloadNotify>(),
         fromFourBytes},
        {"PIGGY", [] { return std::make_shared<PayloadPiggy>(5, 3, nonceBytes); },
         {0x3C, 0x00, 0x00, 0x0B, 0, 0, 0, 5, 1, 2, 3}, bodyDecoder<PayloadPiggy>(), fromFourBytes},
        {"SP_ID", [] { return std::make_shared<PayloadSPId>(PayloadSPId::URL, "abc"); },
         {0x31, 0x00, 0x00, 0x08, 0x02, 'a', 'b', 'c'}, bodyDecoder<PayloadSPId>(), fromDataType},
        {"CP_ID", [] { return std::make_shared<PayloadCPId>(PayloadCPId::MAIL, "m@x"); },
         {0x3F, 0x00, 0x00, 0x08, 0x01, 'm', '@', 'x'}, bodyDecoder<PayloadCPId>(), fromDataType},
        {"DESCR", [] { return std::make_shared<PayloadDescr>(2, "u"); },
         {0x40, 0x80, 0x00, 0x06, 0x02, 'u'}, bodyDecoder<PayloadDescr>(), fromDataType},
        {"FINGERPRINT", [] { return std::make_shared<PayloadFingerprint>(countingSha256()); },
         {0x4B, 0x00, 0x00, 0x15, 0x01, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
         bodyDecoder<PayloadFingerprint>(), fromDataType},
        {"VERSION",
         [] {
             // With no pre-release part the text after the numbers starts at '+'. A cut body
             // decodes from 10 bytes on, after role, major and minor, even if the patch number is
             // cut in the middle.
             return std::make_shared<PayloadVersion>(ProgramVersion(
                 ProgramVersion::CP, Version(1, 2, 3, std::nullopt, std::string("77"))));
         },
         {0x3A, 0x80, 0x00, 0x15, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, '+', '7', '7'},
         bodyDecoder<PayloadVersion>(), [](size_t n) { return n >= 10; }},
    };
}

// Each test gets its own instance, so the log setting and the captured lines do not carry over,
// while the configuration is read once for the suite.
class PayloadKindsTest : public ::testing::Test
{
protected:
    // The syslog decoder starts from the configured port and facility.
    static void SetUpTestSuite() { zarvo_test::readTestConfiguration(""); }

    // Runs after the members are constructed, so the log setting and the capture are already in
    // place when the levels are enabled.
    void SetUp() override
    {
        Log::enableEnum(Log::DEFAULT, LogMask::error | LogMask::user1, __FILE__, __LINE__);
    }

    // Declared before the capture and therefore destroyed after it. Keep this order, so that the
    // capture never outlives the setting it works under.
    LogSetting logSetting{true};
    LogCapture capture;
};

// Golden bytes, then decode the body and re-encode it to the same bytes.
TEST_F(PayloadKindsTest, GoldenEncodingsRoundTrip)
{
    for (const KindCase& c : kindCases()) {
        SCOPED_TRACE(c.label);
        std::shared_ptr<Payload> payload = c.make();
        EXPECT_EQ(payload->state(), Payload::ENCODABLE);
        // Compared apart from the bytes, because encode sizes its buffer by length().
        EXPECT_EQ(payload->length(), c.wire.size());
        EXPECT_EQ(encode(*payload), c.wire);

        // Skips the head, which the kind's decoder does not expect.
        IBuffer body(c.wire.data() + 4, c.wire.size() - 4);
        std::shared_ptr<Payload> decoded = c.decode(body, uint16_t(c.wire.size()));
        EXPECT_EQ(decoded->state(), Payload::DECODED);
        // A complete body must be read to its end; a leftover means that the decoder missed a
        // field.
        EXPECT_EQ(body.free(), 0u);
        // The decoder saw just the body, so type, flags and length must be supplied before the
        // payload can be encoded again.
        decoded->setHead(c.wire[0], c.wire[1], uint16_t(c.wire.size()));
        EXPECT_EQ(encode(*decoded), c.wire);
    }
}

// Every shorter body: the kind's own rule decides the state; the sanitizers
// catch any read outside the window.
TEST_F(PayloadKindsTest, TruncatedBodies)
{
    for (const KindCase& c : kindCases()) {
        const Bytes body(c.wire.begin() + 4, c.wire.end());
        for (size_t n = 0; n < body.size(); ++n) {
            SCOPED_TRACE(std::string(c.label) + " cut to " + std::to_string(n));
            // A separate vector of n bytes puts the end of the body at the end of its own memory.
            // A view into the full body would let a read past the cut go unnoticed.
            const Bytes cut(body.begin(), body.begin() + n);
            // The length shrinks with the body, n + 4, so a failure comes from the missing bytes
            // and not from a head that contradicts them.
            std::shared_ptr<Payload> decoded =
                c.decode(IBuffer(cut.data(), cut.size()), uint16_t(n + 4));
            EXPECT_EQ(decoded->state(),
                      c.decodesWhenCutTo(n) ? Payload::DECODED : Payload::DECODE_ERROR);
        }
    }
}

TEST_F(PayloadKindsTest, EncodersRollBackWhenShortOfRoom)
{
    for (const KindCase& c : kindCases()) {
        std::shared_ptr<Payload> payload = c.make();
        for (size_t room = 0; room < c.wire.size(); ++room) {
            SCOPED_TRACE(std::string(c.label) + " room " + std::to_string(room));
            // One spare byte in front keeps the pointer valid when room is 0, where an empty
            // vector might give null.
            Bytes storage(room + 1);
            OBuffer out(storage.data() + 1, room);
            EXPECT_FALSE(payload->encode(out));
            // Room runs from 0 to one byte below the full size, so encoding breaks off at each
            // possible point. Whatever was written before must be taken back, or a half payload
            // would stay in the packet.
            EXPECT_EQ(out.used(), 0u);
        }
    }
}

TEST_F(PayloadKindsTest, WindowGettersAndEmptyCases)
{
    PayloadWindow window(windowBytes.data(), windowBytes.size());
    const uint8_t* bytes = nullptr;
    size_t n = 0;
    ASSERT_TRUE(window.getWindowInfo(&bytes, &n));
    EXPECT_EQ(Bytes(bytes, bytes + n), windowBytes);

    // Without a pointer the count is ignored: with 5 as with 0 the payload stays CREATED, is 4
    // bytes long and offers no data.
    for (size_t count : {0, 5}) {
        PayloadWindow empty(nullptr, count);
        EXPECT_EQ(empty.state(), Payload::CREATED) << "no bytes given, count " << count;
        EXPECT_EQ(empty.length(), 4u) << "no bytes given, count " << count;
        EXPECT_FALSE(empty.getWindowInfo(&bytes, &n)) << "no bytes given, count " << count;
    }

    // Braces are needed, because round brackets around IBuffer() would declare a function. An
    // empty window is an error when received, whereas one built without bytes is merely CREATED.
    PayloadWindow received{IBuffer()};
    EXPECT_EQ(received.state(), Payload::DECODE_ERROR);
    EXPECT_TRUE(capture.contains("Can't read Win"));
    EXPECT_FALSE(received.getWindowInfo(&bytes, &n));
}

// Prints the size in place of the bytes, so the output shows which printer ran.
std::ostream& markerPrinter(std::ostream& os, const uint8_t*, size_t n)
{
    return os << "<" << n << " window bytes>";
}

TEST_F(PayloadKindsTest, WindowPrintsThroughTheInstalledPrinter)
{
    PayloadWindow window(windowBytes.data(), 3);
    std::ostringstream plain;
    window.print(plain);
    const std::string head = "---- Payload : WINDOW l=7 f=- s=ENCODABLE\nSize/data    : 3";
    // Just the start is compared, then the mark of a dump's first line is looked for, so the
    // dump's layout can change.
    EXPECT_EQ(plain.str().substr(0, head.size()), head);
    EXPECT_NE(plain.str().find("\n0000"), std::string::npos);

    // The printer is set for the class and not for this window. Nothing that can leave the test
    // early may stand between here and the call that puts the default back.
    PayloadWindow::setPrinter(&markerPrinter);
    std::ostringstream custom;
    window.print(custom);
    PayloadWindow::setPrinter(&PayloadWindow::defaultPrinter);
    EXPECT_EQ(custom.str(),
              "---- Payload : WINDOW l=7 f=- s=ENCODABLE\nSize/data    : 3<3 window bytes>");
}

TEST_F(PayloadKindsTest, SackKeepsFourRangesAndLeavesTrailingBytes)
{
    PayloadSack::Ranges six{{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}, {11, 12}};
    PayloadSack sack(six);
    // Six ranges go in and four are kept: 4 + 4 * 8 = 36 bytes.
    EXPECT_EQ(sack.length(), 36u);
    PayloadSack::Ranges carried;
    ASSERT_TRUE(sack.getSack(carried));
    EXPECT_EQ(carried.size(), 4u);

    PayloadSack emptySack(PayloadSack::Ranges{});
    EXPECT_EQ(emptySack.state(), Payload::ENCODABLE);
    EXPECT_EQ(encode(emptySack), (Bytes{0x41, 0x00, 0x00, 0x04}));

    // 19 bytes are two whole ranges of 8 and 3 left over. Byte 3 is the low byte of the first
    // start and byte 15 that of the second end, which gives {1, 0} and {0, 9}; a range whose end
    // lies below its start is accepted.
    Bytes body(19, 0);
    body[3] = 1;
    body[15] = 9;
    IBuffer reader(body);
    PayloadSack received(reader);
    EXPECT_EQ(received.state(), Payload::DECODED);
    ASSERT_TRUE(received.getSack(carried));
    EXPECT_EQ(carried, (PayloadSack::Ranges{{1, 0}, {0, 9}}));
    // The reader is a named object so that the 3 unread bytes can be seen after decoding.
    EXPECT_EQ(reader.free(), 3u);
}

TEST_F(PayloadKindsTest, SackPrintsItsPairs)
{
    std::ostringstream none;
    PayloadSack(PayloadSack::Ranges{}).print(none);
    EXPECT_EQ(none.str(), "---- Payload : SACK l=4 f=- s=ENCODABLE\nPairs= 0\n - \n");
    std::ostringstream two;
    PayloadSack(PayloadSack::Ranges{{1, 2}, {30, 40}}).print(two);
    EXPECT_EQ(two.str(), "---- Payload : SACK l=20 f=- s=ENCODABLE\nPairs= 2\n -  [1,2] [30,40]\n");
}

TEST_F(PayloadKindsTest, PingRequestIsStampedNow)
{
    using namespace boost::posix_time;
    const ptime epoch(boost::gregorian::date(1970, 1, 1));
    // Timestamps count nanoseconds since 1970, taken from a clock of microseconds. Hence the
    // factor 1000 here and the remainder of 0 below.
    const uint64_t before = uint64_t((microsec_clock::universal_time() - epoch).total_microseconds()) * 1000;
    std::shared_ptr<PayloadPing> request = PayloadPing::createPingRequest(7, 9);
    const uint64_t after = uint64_t((microsec_clock::universal_time() - epoch).total_microseconds()) * 1000;
    EXPECT_FALSE(request->isResponse());
    EXPECT_GE(request->timestamp(), before);
    EXPECT_LE(request->timestamp(), after);
    EXPECT_EQ(request->timestamp() % 1000, 0u);
    const Bytes wire = encode(*request);
    ASSERT_EQ(wire.size(), 17u);
    // The second number, 9, is sent before the first, 7; the zero at the end marks a request.
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 9),
              (Bytes{0x47, 0x00, 0x00, 0x11, 0x00, 0x09, 0x00, 0x07, 0x00}));

    // A response repeats both numbers and the timestamp, so the sender can match it and work out
    // the round trip without keeping the request.
    std::shared_ptr<PayloadPing> response = PayloadPing::createPingResponse(request);
    EXPECT_TRUE(response->isResponse());
    EXPECT_EQ(response->firstNumber(), 7);
    EXPECT_EQ(response->secondNumber(), 9);
    EXPECT_EQ(response->timestamp(), request->timestamp());
    std::ostringstream os;
    response->print(os);
    // A ping prints nothing at all, not even the usual head line.
    EXPECT_EQ(os.str(), "");
}

TEST_F(PayloadKindsTest, PingBodiesAndLengths)
{
    const Bytes body20(20, 0x01);
    // Of the 20 body bytes 13 are fixed, and the other 7 are kept as trailing data. The length 24
    // includes the head.
    PayloadPing trailing(IBuffer(body20), 24);
    EXPECT_EQ(trailing.state(), Payload::DECODED);
    EXPECT_EQ(trailing.trailingData().size(), 7u);

    const Bytes body13(13, 0x00);
    EXPECT_EQ(PayloadPing(IBuffer(body13), 17).state(), Payload::DECODED);

    const Bytes body12(12, 0x00);
    EXPECT_EQ(PayloadPing(IBuffer(body12), 16).state(), Payload::DECODE_ERROR);
    EXPECT_TRUE(capture.contains("Can't read ping payload"));

    // A head length below the fixed part must fail, not become a huge read.
    capture.clear();
    // 16 - 4 - 13 is -1, which as an unsigned size would be enormous. The body is complete here,
    // so the length alone must cause the failure.
    EXPECT_EQ(PayloadPing(IBuffer(body13), 16).state(), Payload::DECODE_ERROR);
    EXPECT_EQ(PayloadPing(IBuffer(body13), 0).state(), Payload::DECODE_ERROR);
    EXPECT_TRUE(capture.contains("Can't read ping payload"));
}

TEST_F(PayloadKindsTest, PushGettersAndPrint)
{
    PayloadPush push(77, 5, true, false, true);
    bool set = false;
    // The return value says whether the flag could be read, and the flag itself lands in set. The
    // wire byte for these arguments is 0x90, so 0x80 is on and 0x40 off.
    ASSERT_TRUE(push.getFlag(set, 0x80));
    EXPECT_TRUE(set);
    ASSERT_TRUE(push.getFlag(set, 0x40));
    EXPECT_FALSE(set);
    // The middle argument alone sets two bits, 0x40 and 0x20.
    EXPECT_EQ(encode(PayloadPush(0, 0, false, true, false)).back(), 0x60);
    uint32_t seq = 0;
    uint16_t pnsId = 0;
    ASSERT_TRUE(push.getSeq(seq));
    ASSERT_TRUE(push.getPnsId(pnsId));
    EXPECT_EQ(seq, 77u);
    EXPECT_EQ(pnsId, 5);
    std::ostringstream os;
    push.print(os);
    EXPECT_EQ(os.str(), "---- Payload : Push l=11 f=- s=ENCODABLE\nSequence number: 77, pnsId: 5\n");
}

TEST_F(PayloadKindsTest, PushDataPrintEscapesPeerBytes)
{
    // Bytes outside the printable range come out as \x and two hex digits, even a newline, so peer
    // data can't start a new line or colour a terminal. The backslash itself is printed as it is.
    const Bytes data{'o', 'k', 0x1B, '[', '3', '1', 'm', 0x00, '\n', 0xFF, '\\'};
    PayloadPushData push(1, 2, data);
    std::ostringstream os;
    push.print(os);
    EXPECT_EQ(os.str(), "---- Payload : PUSH_DATA l=17 f=- s=ENCODABLE\n"
                        "Purpose: 1, data type: 2, data:\n"
                        "ok\\x1b[31m\\x00\\x0a\\xff\\");

    // An empty body is valid here, and purpose, type and data read as zero and empty. The outputs
    // start at other values so that the getters must write them.
    PayloadPushData empty{IBuffer()};
    EXPECT_EQ(empty.state(), Payload::DECODED);
    uint8_t purpose = 9;
    uint8_t dataType = 9;
    Bytes carried{1};
    size_t n = 9;
    ASSERT_TRUE(empty.getPurpose(purpose) && empty.getDataType(dataType));
    ASSERT_TRUE(empty.getData(carried, n));
    EXPECT_EQ(purpose, 0);
    EXPECT_EQ(dataType, 0);
    EXPECT_TRUE(carried.empty());
    EXPECT_EQ(n, 0u);
}

TEST_F(PayloadKindsTest, VersionedStatsRejectOtherVersionsSilently)
{
    // These three bodies have their full length and differ from a good one in the version byte
    // alone: 2 where 1 is expected. They are refused without the line that a short body logs.
    const Bytes rendezvous{0x02, 0x04, 0x07, 0x11, 0x70, 0x00, 0x03};
    const Bytes connection(21, 0x02);
    const Bytes attach{0x02, 0x00, 0x01};
    EXPECT_EQ(PayloadRendezvousStats{IBuffer(rendezvous)}.state(), Payload::DECODE_ERROR);
    EXPECT_EQ(PayloadConnectionStats{IBuffer(connection)}.state(), Payload::DECODE_ERROR);
    EXPECT_EQ(PayloadAttachStats{IBuffer(attach)}.state(), Payload::DECODE_ERROR);
    EXPECT_TRUE(capture.linesContaining("Can't read").empty());

    // Connect statistics take any version byte shown here and report it: version 2 still decodes.
    const Bytes connect{0x02, 0x01};
    PayloadConnectStats connectStats{IBuffer(connect)};
    EXPECT_EQ(connectStats.state(), Payload::DECODED);
    EXPECT_EQ(connectStats.version(), 2);
    EXPECT_EQ(connectStats.connectionTypeString(), "LOCAL");
}

TEST_F(PayloadKindsTest, ShortStatsBodiesLogTheirLines)
{
    // Version 1 passes the version check, so what fails is the length: 13 bytes of the 21 needed.
    const Bytes connection(13, 0x01);
    EXPECT_EQ(PayloadConnectionStats{IBuffer(connection)}.state(), Payload::DECODE_ERROR);
    EXPECT_TRUE(capture.contains("Can't read connection stats packet"));
    const Bytes version{0x01};
    // The object is built for its log line and dropped at once.
    PayloadRendezvousStats{IBuffer(version)};
    EXPECT_TRUE(capture.contains("Can't read rendezvous stats packet"));
    PayloadAttachStats{IBuffer(version)};
    EXPECT_TRUE(capture.contains("Can't read attach stats packet"));
    PayloadConnectStats{IBuffer(version)};
    EXPECT_TRUE(capture.contains("Can't read connection type"));
    // An empty body fails at the version, one step before the missing connection type above, and
    // logs a different line.
    PayloadConnectStats{IBuffer()};
    EXPECT_TRUE(capture.contains("Can't read version"));
    PayloadStats{IBuffer()};
    EXPECT_TRUE(capture.contains("Can't read stats type"));
}

TEST_F(PayloadKindsTest, StatsNamesAndJson)
{
    // 8 has a name, while 0 and 9, on either side of the known types, do not.
    EXPECT_EQ(PayloadStats(0).statsType(), "UNKNOWN_EVENT");
    EXPECT_EQ(PayloadStats(9).statsType(), "UNKNOWN_EVENT");
    EXPECT_EQ(PayloadStats(8).statsType(), "DEVICE_STREAM_CLOSE");
    EXPECT_EQ(PayloadConnectStats(7).connectionTypeString(), "UNKNOWN");

    // Version 1, status 6, encrypted 1.
    const Bytes attach{0x01, 0x06, 0x01};
    PayloadAttachStats invite{IBuffer(attach)};
    EXPECT_EQ(test::compactJson(invite.json()), "{\"encrypted\":\"yes\",\"status\":\"CONTROLLER_INVITE_FAILE\"}");
    // A status without a name gives an empty string, not "UNKNOWN" as the other lookups do, and
    // the JSON keeps the key.
    const Bytes unknownStatus{0x01, 0x0A, 0x00};
    PayloadAttachStats unknown{IBuffer(unknownStatus)};
    EXPECT_EQ(unknown.statusCodeString(), "");
    EXPECT_EQ(test::compactJson(unknown.json()), "{\"encrypted\":\"no\",\"status\":\"\"}");

    auto stats = boost::make_shared<RendezvousStats>();
    stats->clientNatType = 9;
    stats->deviceNatType = 8;
    stats->portsOpened = 2;
    Json::Value value;
    value["kept"] = 1;
    // Adds its fields to the object passed in: "kept" survives, the caller's value changes as
    // well, and the result equals it. The unset socket count appears as 0.
    const Json::Value copy = PayloadRendezvousStats(stats).json(value);
    EXPECT_EQ(test::compactJson(copy), "{\"clientNat\":\"UNKNOWN\",\"deviceNat\":\"FIREWALL\",\"kept\":1,"
                             "\"portsOpened\":2,\"socketsOpened\":0}");
    EXPECT_EQ(copy, value);

    // The constructor takes duration, packets received and sent, then bytes received and sent. The
    // largest 32-bit count must stay positive in JSON.
    EXPECT_EQ(test::compactJson(PayloadConnectionStats(1, 2, 3, 4, 0xFFFFFFFF).json()),
              "{\"duration\":1,\"receivedBytes\":4,\"receivedPackets\":2,\"sentBytes\":4294967295,"
              "\"sentPackets\":3}");

    std::ostringstream os;
    PayloadStats(4).print(os);
    EXPECT_EQ(os.str(), "---- Payload : STATS l=5 f=- s=ENCODABLE\n");
}

TEST_F(PayloadKindsTest, SyslogConfigDecodesTheRecord)
{
    // The body holds the enabled byte, facility, port, address, expiry, then the pattern and the
    // host name with two-byte lengths. The host name is empty, so its length is 0.
    const Bytes wire = encode(PayloadSyslogConfig(sampleSyslogConfig()));
    PayloadSyslogConfig decoded(IBuffer(wire.data() + 4, wire.size() - 4), uint16_t(wire.size()));
    ASSERT_EQ(decoded.state(), Payload::DECODED);
    const SyslogConfig config = decoded.getSyslogConfig();
    EXPECT_EQ(config.host, "192.168.1.10");
    EXPECT_EQ(config.port, 514);
    EXPECT_EQ(config.facility, 16u);
    EXPECT_EQ(config.expirySeconds, 3600u);
    EXPECT_TRUE(config.enabled);
    EXPECT_EQ(config.logPattern, "*.info");
    EXPECT_EQ(config.hostName, "");

    Bytes notEnabled = wire;
    // Byte 4 is the first of the body. The value 2 counts as not enabled, so being non-zero is not
    // enough.
    notEnabled[4] = 0x02;
    EXPECT_FALSE(PayloadSyslogConfig(IBuffer(notEnabled.data() + 4, notEnabled.size() - 4), 26)
                     .getSyslogConfig()
                     .enabled);
}

TEST_F(PayloadKindsTest, SyslogConfigShortBodyKeepsConfiguredDefaults)
{
    Bytes wire = encode(PayloadSyslogConfig(sampleSyslogConfig()));
    // With length 7 the pattern takes 7 of the last 8 bytes, and one is left where the host name's
    // length needs two.
    wire[17] = 0x07; // the pattern's length now leaves no room for the host name's
    wire[6] = 0x44;  // a port that must not be taken
    PayloadSyslogConfig decoded(IBuffer(wire.data() + 4, wire.size() - 4), uint16_t(wire.size()));
    EXPECT_EQ(decoded.state(), Payload::DECODE_ERROR);
    // The getter works after a failed decode and returns the configured values. Port 0x4402 was
    // readable before the failure but must not show up, so a record is taken whole or not at all.
    const SyslogConfig config = decoded.getSyslogConfig();
    EXPECT_EQ(config.port, 514);
    EXPECT_EQ(config.facility, 16u);
    EXPECT_EQ(config.host, "");
    EXPECT_TRUE(config.enabled);
    EXPECT_TRUE(capture.linesContaining("syslog").empty());
}

TEST_F(PayloadKindsTest, SyslogConfigHostMustBeIpv4)
{
    SyslogConfig mapped = sampleSyslogConfig();
    mapped.host = "::ffff:10.1.2.3";
    // Bytes 8 to 11 are the address, and the IPv4-mapped form is sent as its inner IPv4 address.
    const Bytes wire = encode(PayloadSyslogConfig(mapped));
    EXPECT_EQ(Bytes(wire.begin() + 8, wire.begin() + 12), (Bytes{10, 1, 2, 3}));

    SyslogConfig v6 = sampleSyslogConfig();
    v6.host = "2001:db8::1";
    // 64 bytes are more than enough, so the two failures below are due to the host and not to the
    // room.
    OBufferOwner out(64);
    EXPECT_FALSE(PayloadSyslogConfig(v6).encode(out));
    EXPECT_TRUE(capture.contains("ip address must be an ipv4 address"));

    SyslogConfig named = sampleSyslogConfig();
    named.host = "syslog.example.invalid";
    EXPECT_FALSE(PayloadSyslogConfig(named).encode(out));
    EXPECT_TRUE(capture.contains("syslog config packets must be used with an ip address but "
                                 "syslog.example.invalidis not an ip address"));
    EXPECT_EQ(out.used(), 0u);
}

TEST_F(PayloadKindsTest, KeyValuePairs)
{
    PayloadKeyValue::Pairs pairs;
    // Keys may repeat. Pairs come out sorted by key, and equal keys keep the order in which they
    // were added: "first" before "second".
    pairs.emplace("k", "first");
    pairs.emplace("a", "x");
    pairs.emplace("k", "second");
    // The pairs take 6, 10 and 11 bytes, 27 in all, and with the head 31 = 0x1F. The expected text
    // uses octal escapes because a hex escape would swallow the letter a after it.
    const Bytes wire = encode(PayloadBasestationAuth(pairs));
    EXPECT_EQ(wire, concat({0x4F, 0x00, 0x00, 0x1F},
                           std::string("\0\1a\0\1x\0\1k\0\5first\0\1k\0\6second", 27)));

    PayloadBasestationAuth decoded{IBuffer(wire.data() + 4, wire.size() - 4)};
    std::vector<std::pair<std::string, std::string>> inOrder(decoded.pairs().begin(),
                                                             decoded.pairs().end());
    EXPECT_EQ(inOrder, (std::vector<std::pair<std::string, std::string>>{
                           {"a", "x"}, {"k", "first"}, {"k", "second"}}));

    // No pairs at all is valid both ways: a bare head when sent and an empty body when received.
    PayloadBasestationAuth empty{PayloadKeyValue::Pairs{}};
    EXPECT_EQ(encode(empty), (Bytes{0x4F, 0x00, 0x00, 0x04}));
    EXPECT_EQ(PayloadBasestationAuth{IBuffer()}.state(), Payload::DECODED);

    // The last value's length runs past the end: the pairs before it stay.
    Bytes cut = wire;
    // "second" fills the last 6 bytes, so 7 from the end is the low byte of its length. It now
    // claims 9 and the pair is dropped, yet the payload still counts as decoded; callers can't
    // tell from the state that something was lost.
    cut[cut.size() - 7] = 0x09;
    PayloadBasestationAuth partial{IBuffer(cut.data() + 4, cut.size() - 4)};
    EXPECT_EQ(partial.state(), Payload::DECODED);
    EXPECT_EQ(partial.pairs().size(), 2u);
    std::ostringstream os;
    partial.print(os);
    // Printing gives no output, so the keys and values do not reach a log this way.
    EXPECT_EQ(os.str(), "");
}

} // namespace
} // namespace zarvo
