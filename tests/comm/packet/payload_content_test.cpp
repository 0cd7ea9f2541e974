// What the payload kinds hand out, print and log beyond their encodings:
// getters, partial bodies with their log lines, and the printed forms.
#include "comm/packet/payloadipx.h"
#include "comm/packet/payloadnonce.h"
#include "comm/packet/payloadtime.h"
#include "comm/packet/payloadtypedbuf.h"
#include "comm/packet/payloadverify.h"
#include "comm/packet/payloadversion.h"
#include "support/log_capture.h"
#include "support/packet_fixtures.h"
#include "support/packet_log_level.h"

#include <gtest/gtest.h>

#include <numeric>
#include <sstream>

namespace zarvo {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;
typedef std::vector<uint8_t> Bytes;

// Each byte equals its index, so a dump that starts at the wrong offset or stops at the wrong
// length differs from the expected one.
Bytes counting(size_t n)
{
    Bytes bytes(n);
    // The uint8_t start value makes the count run in bytes; it would wrap to 0 after 255, a size
    // the callers here stay below.
    std::iota(bytes.begin(), bytes.end(), uint8_t(0));
    return bytes;
}

std::string printed(const Payload& payload)
{
    std::ostringstream os;
    payload.print(os);
    return os.str();
}

// The expected text comes from BufPH itself, so the tests pin which bytes are printed and how
// many, not the layout of a dump. n must not exceed the size of bytes.
std::string dump(const Bytes& bytes, size_t n)
{
    std::ostringstream os;
    os << BufPH(bytes.data(), n, 0);
    return os.str();
}


// Feeds T the body alone, without the four-byte head, which is why decoded payloads print l=0. The
// reader dies on return, and a braced list passed as body dies with the calling statement, so the
// payload must not lean on either afterwards.
template <class T>
std::unique_ptr<T> decode(const Bytes& body)
{
    IBuffer in(body);
    return std::make_unique<T>(in);
}

TEST(AddressPayloads, ExtraBytesDumpFollowsTheModuleLevels)
{
    const Bytes extra = counting(40);
    PayloadIPX payload(IPXdata(), extra.data(), extra.size());
    // 4 bytes of head, 13 of IPX data and 40 extra bytes make 57.
    EXPECT_EQ(payload.length(), 57u);
    std::ostringstream head;
    head << "---- Payload : IPX l=57 f=- s=ENCODABLE\nIP's         : " << IPXdata();
    // With no verbose level added, 16 of the 40 bytes are dumped, though the count still tells the
    // full size.
    EXPECT_EQ(printed(payload), head.str() + ", extra(40\n" + dump(extra, 16));
    {
        // Both level objects live until the end of this block, so the last print runs with verb1
        // and verb2 together: 32 bytes under verb1, all 40 once verb2 joins.
        PacketLogLevel verb1(Log::PROTOCOL, LogMask::verb1);
        EXPECT_EQ(printed(payload), head.str() + ", extra(40\n" + dump(extra, 32));
        PacketLogLevel verb2(Log::PROTOCOL, LogMask::verb2);
        EXPECT_EQ(printed(payload), head.str() + ", extra(40\n" + dump(extra, 40));
    }
    // Sixteen bytes fit the shortest dump whole, and the dump then follows the count on the same
    // line.
    const Bytes sixteen = counting(16);
    PayloadIPX small(IPXdata(), sixteen.data(), sixteen.size());
    EXPECT_EQ(small.length(), 33u);
    EXPECT_NE(printed(small).find(", extra(16) " + dump(sixteen, 16)), std::string::npos);
    // A null pointer outweighs the count: even with count 5 the length stays at 4 + 13 = 17.
    for (size_t count : {0, 5}) {
        PayloadIPX none(IPXdata(), nullptr, count);
        EXPECT_EQ(none.length(), 17u) << "no bytes given, count " << count;
    }
}

TEST(AddressPayloads, IpxBodyBoundaries)
{
    PacketLogLevel user1(Log::PROTOCOL, LogMask::user1);
    LogCapture capture;
    // The smallest complete body: private address and port, global address and port, then the NAT
    // type. Ports are big-endian, so 0x12, 0x34 reads as 0x1234 and 0, 80 as 80.
    Bytes body = {192, 168, 1, 10, 0x12, 0x34, 10, 0, 0, 1, 0, 80, 0xA0};
    auto complete = decode<PayloadIPX>(body);
    EXPECT_EQ(complete->state(), Payload::DECODED);
    IPXdata data;
    // The pointer is a junk value that is never followed. Together with the count of 9 it makes
    // sure that a getter which leaves its outputs alone would be noticed.
    const uint8_t* extra = reinterpret_cast<const uint8_t*>(1);
    size_t count = 9;
    ASSERT_TRUE(complete->getIPX(&data, &extra, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(data.Private(), udp::endpoint(make_address("192.168.1.10"), 0x1234));
    EXPECT_EQ(data.Global(), udp::endpoint(make_address("10.0.0.1"), 80));
    EXPECT_EQ(data.typeNAT(), 0xA0);
    // Has to be asked before the short body is decoded, because the capture keeps the lines of
    // both.
    EXPECT_FALSE(capture.contains("Can't read IPX"));

    // Without the NAT byte 12 bytes remain, one too few.
    body.pop_back();
    EXPECT_EQ(decode<PayloadIPX>(body)->state(), Payload::DECODE_ERROR);
    EXPECT_TRUE(capture.contains("Can't read IPX"));
}

TEST(AddressPayloads, EndpointsWithoutIpv4FormAreSentAsZero)
{
    LogCapture capture;
    PayloadEP mapped(udp::endpoint(make_address("::ffff:1.2.3.4"), 7));
    EXPECT_EQ(encodedPayload(mapped), (Bytes{0x39, 0x80, 0, 10, 1, 2, 3, 4, 0, 7}));
    EXPECT_FALSE(capture.contains("Cannot convert address"));

    // A plain IPv6 address does not make the encoding fail: the address becomes four zero bytes,
    // the port is kept, and the log line is the sign of the loss.
    PayloadEP plain(tcp::endpoint(make_address("2001:db8::1"), 7));
    EXPECT_EQ(encodedPayload(plain), (Bytes{0x39, 0x80, 0, 10, 0, 0, 0, 0, 0, 7}));
    EXPECT_TRUE(capture.contains("Cannot convert address [2001:db8::1]:7 to an 32bit ipv4 address"));

    udp::endpoint out;
    ASSERT_TRUE(mapped.getEP(&out));
    EXPECT_EQ(out.port(), 7);
    EXPECT_EQ(printed(*decode<PayloadEP>({1, 2, 3, 4, 0, 7})),
              "---- Payload : EP l=0 f=- s=DECODED\nendpoint     : 1.2.3.4:7\n");
}

TEST(AddressPayloads, GatewayBodies)
{
    PacketLogLevel user1(Log::PROTOCOL, LogMask::user1);
    LogCapture capture;
    // Address, port and a four-byte number make the ten bytes a gateway body needs. The connection
    // id after them may be missing and then reads as empty.
    auto withoutId = decode<PayloadGW>({1, 2, 3, 4, 0, 80, 0, 0, 0, 9});
    EXPECT_EQ(withoutId->state(), Payload::DECODED);
    tcp::endpoint endpoint;
    GatewayConnectionId id;
    uint32_t nsi = 0;
    ASSERT_TRUE(withoutId->getGW(&endpoint, &nsi, &id));
    EXPECT_EQ(nsi, 9u);
    EXPECT_TRUE(id.id().empty());
    // Null is accepted for the outputs a caller does not want; the endpoint is still filled in.
    ASSERT_TRUE(withoutId->getGW(&endpoint, nullptr, nullptr));
    EXPECT_EQ(endpoint, tcp::endpoint(make_address("1.2.3.4"), 80));
    EXPECT_NE(printed(*withoutId).find("gateway      : 1.2.3.4:80  nsi: 9 (GatewayConnectionId"),
              std::string::npos);

    // Six bytes end before the number. The log check must come before the cases below, since
    // "Can't read GW" is also the start of the line for a short id.
    EXPECT_EQ(decode<PayloadGW>({1, 2, 3, 4, 0, 80})->state(), Payload::DECODE_ERROR);
    EXPECT_TRUE(capture.contains("Can't read GW"));

    // A two-byte URL length, the URL, then the number 9. In this kind the 20-byte id that follows
    // is required, unlike in PayloadGW.
    Bytes websocket = {0, 2, 'w', 's', 0, 0, 0, 9};
    Bytes shortId = websocket;
    // 19 id bytes, one short of a whole id.
    shortId.resize(websocket.size() + 19, 0x11);
    EXPECT_EQ(decode<PayloadGWWS>(shortId)->state(), Payload::DECODE_ERROR);
    EXPECT_TRUE(capture.contains("Can't read GW id"));
    // The URL claims five bytes and one is there.
    EXPECT_EQ(decode<PayloadGWWS>({0, 5, 'w'})->state(), Payload::DECODE_ERROR);
    EXPECT_TRUE(capture.contains("Can't read url"));

    websocket.resize(websocket.size() + 20, 0x11);
    auto complete = decode<PayloadGWWS>(websocket);
    EXPECT_EQ(complete->state(), Payload::DECODED);
    std::string url;
    ASSERT_TRUE(complete->getGWWS(&url, nullptr, nullptr));
    EXPECT_EQ(url, "ws");
    // rfind with position 0 tests for a prefix, which leaves the printed id itself open.
    EXPECT_EQ(printed(*complete).rfind("Payload GW WS url: ws nsi: 9 gwID GatewayConnectionId", 0),
              0u);
}

TEST(NoncePayloads, EmptyStringsAndVectorConversion)
{
    PayloadNonce empty(0, nullptr);
    EXPECT_EQ(empty.length(), 4u);
    EXPECT_EQ(printed(empty), "---- Payload : NONCE l=4 f=- s=ENCODABLE\nnone\n");
    // An empty nonce converts to a set optional that holds an empty vector, so callers can't use
    // the optional to tell empty from present.
    boost::optional<Bytes> asVector = empty;
    ASSERT_TRUE(asVector);
    EXPECT_TRUE(asVector->empty());
    EXPECT_EQ(PayloadNonce(5, nullptr).length(), 4u) << "no bytes given";

    const Bytes two = {1, 2};
    PayloadRandom random(two.size(), two.data());
    // PayloadRandom prints under the name NONCE; 4 + 2 bytes give l=6.
    EXPECT_EQ(printed(random).rfind("---- Payload : NONCE l=6", 0), 0u);
    EXPECT_EQ(*boost::optional<Bytes>(random), two);
}

TEST(NoncePayloads, IdBodiesAndPrints)
{
    LogCapture capture;
    // Three bytes can't hold the four-byte id. This failure is silent, unlike those of the address
    // kinds.
    EXPECT_EQ(decode<PayloadNonceId>({1, 2, 3})->state(), Payload::DECODE_ERROR);
    EXPECT_TRUE(capture.lines().empty());

    auto idOnly = decode<PayloadNonceId>({0, 0, 1, 0});
    EXPECT_EQ(idOnly->state(), Payload::DECODED);
    uint32_t id = 0;
    // Starts at 9 so that the zero below must come from the getter.
    size_t n = 9;
    const uint8_t* bytes = nullptr;
    ASSERT_TRUE(idOnly->getNonceId(&id, &n, &bytes));
    EXPECT_EQ(id, 256u);
    EXPECT_EQ(n, 0u);
    // A getter that belongs to another kind answers false, although the body layout is the same.
    EXPECT_FALSE(idOnly->getNotification(&id, &n, &bytes));

    const Bytes five = counting(5);
    PayloadNonceId withString(3, five.size(), five.data());
    // The head, the four-byte id and five nonce bytes give l=13.
    EXPECT_EQ(printed(withString), "---- Payload : NONCE_ID l=13 f=- s=ENCODABLE\n"
                                   "Nonce Id     : 3\nNonce (len= 5):\n" +
                                       dump(five, 5));

    PayloadPiggy piggy(4, five.size(), five.data());
    EXPECT_EQ(printed(piggy), "---- Payload : PIGGY l=13 f=- s=ENCODABLE\n"
                              "PiggyID      : 4\nPiggy. data  : length:  5:\n" +
                                  dump(five, 5));
    ASSERT_TRUE(piggy.getPiggyback(&id, &n, &bytes));
    EXPECT_EQ(Bytes(bytes, bytes + n), five);
}

TEST(NoncePayloads, NotificationPrints)
{
    EXPECT_EQ(printed(PayloadNotify(0x8004, 0, nullptr)),
              "---- Payload : NOTIFY l=8 f=- s=ENCODABLE\n"
              "Notification : ERROR_CP_ACCESS (no data)\n");
    // 0x800E has no name, so the code is printed in decimal: 32782.
    EXPECT_NE(printed(PayloadNotify(0x800E, 0, nullptr)).find("Notification : Unknown(32782)"),
              std::string::npos);

    const Bytes sixteen = counting(16);
    EXPECT_NE(printed(PayloadNotify(1, 16, sixteen.data()))
                  .find("ATTACH_OK data(16) " + dump(sixteen, 16)),
              std::string::npos);

    const Bytes forty = counting(40);
    PayloadNotify notify(1, forty.size(), forty.data());
    // 48 is the head, the four-byte code and 40 data bytes.
    const std::string head = "---- Payload : NOTIFY l=48 f=- s=ENCODABLE\n"
                             "Notification : ATTACH_OK data(40\n";
    EXPECT_EQ(printed(notify), head + dump(forty, 16));
    // Here the levels are set on Log::DEFAULT, while the IPX dump uses Log::PROTOCOL. Both objects
    // live to the end of the test, so the last print sees verb1 and verb2.
    PacketLogLevel verb1(Log::DEFAULT, LogMask::verb1);
    EXPECT_EQ(printed(notify), head + dump(forty, 32));
    PacketLogLevel verb2(Log::DEFAULT, LogMask::verb2);
    EXPECT_EQ(printed(notify), head + dump(forty, 40));
}

TEST(TimePayload, TypesAndUnsignedSeconds)
{
    // Type 0, then 0xF0000001 seconds. That is above the signed 32-bit maximum, so a signed read
    // would turn 4026531841 into a negative time.
    auto stamped = decode<PayloadTime>({0, 0xF0, 0, 0, 1});
    int64_t seconds = 0;
    ASSERT_TRUE(stamped->getTime(seconds));
    EXPECT_EQ(seconds, 0xF0000001LL);
    EXPECT_EQ(printed(*stamped), "---- Payload : TIME l=0 f=- s=DECODED\nTime         : (0) 4026531841\n");

    auto otherType = decode<PayloadTime>({1, 0, 0, 0, 1});
    int type = 0;
    // The seconds are given only for type 0; for type 1 the getter refuses and must leave this 5
    // untouched, while the type itself stays readable.
    seconds = 5;
    EXPECT_FALSE(otherType->getTime(seconds));
    EXPECT_EQ(seconds, 5);
    ASSERT_TRUE(otherType->getTimeType(type));
    EXPECT_EQ(type, 1);

    EXPECT_EQ(decode<PayloadTime>({0, 0, 0, 1})->state(), Payload::DECODE_ERROR);

    PayloadTime fresh;
    // The encoding takes nine bytes: head, type and four of seconds. With eight, nothing may be
    // left behind in the buffer.
    Bytes shortStorage(8);
    OBuffer shortOut(shortStorage.data(), shortStorage.size());
    EXPECT_FALSE(fresh.encode(shortOut));
    EXPECT_EQ(shortOut.used(), 0u);
    const Bytes wire = encodedPayload(fresh);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 5), (Bytes{0x3E, 0, 0, 9, 0}));
    // Skips the four-byte head and the type byte to reach the seconds. Comparing with the sent
    // value keeps the test free of the clock.
    IBuffer in(wire.data() + 5, 4);
    uint32_t sent = 0;
    ASSERT_TRUE(in.read(sent));
    ASSERT_TRUE(fresh.getTime(seconds));
    EXPECT_EQ(seconds, int64_t(sent)) << "the encoding's time becomes the payload's time";
}

TEST(TypedBufferPayloads, Prints)
{
    // Head, type byte and three characters give l=8.
    EXPECT_EQ(printed(PayloadSPId(PayloadSPId::URL, "abc")),
              "---- Payload : SP_ID l=8 f=- s=ENCODABLE\nData Type    : URL (2)\n"
              "Data (len=  3);\n" +
                  dump({'a', 'b', 'c'}, 3));
    // A 32-byte hash goes in and 16 bytes are kept, hence the length of 16 below.
    std::array<uint8_t, 32> value{};
    EXPECT_NE(printed(PayloadFingerprint(value)).find("Data Type    : Truncated SHA256 (1)\nData (len= 16);"),
              std::string::npos);
    // Type 9 has no name but is still printed; f=O is the optional flag that this kind sets by
    // itself.
    EXPECT_EQ(printed(PayloadDescr(9, "x")).rfind("---- Payload : DESCR l=6 f=O s=ENCODABLE\n"
                                                  "Data Type    : Unknown (9)\n",
                                                  0),
              0u);

    // 700 bytes that are no real certificate. The body still decodes, and the print stops after 32
    // bytes while naming the full size.
    Bytes der = counting(200);
    der.resize(700, 1);
    Bytes body = {1};
    body.insert(body.end(), der.begin(), der.end());
    auto cert = decode<PayloadCert>(body);
    EXPECT_EQ(printed(*cert), "---- Payload : CERT l=0 f=- s=DECODED\nData Type    : X509 (1)\n"
                              "Data (len=700, 32 bytes printed);\n" +
                                  dump(der, 32));
}

TEST(TypedBufferPayloads, BodiesAndGetters)
{
    LogCapture capture;
    // The type byte alone is a valid body. An empty one is not, and neither case logs a line.
    auto typeOnly = decode<PayloadCert>({1});
    EXPECT_EQ(typeOnly->state(), Payload::DECODED);
    EXPECT_FALSE(typeOnly->getCert()) << "no bytes, no certificate";
    EXPECT_EQ(decode<PayloadCPId>({})->state(), Payload::DECODE_ERROR);
    EXPECT_TRUE(capture.lines().empty());

    auto cp = decode<PayloadCPId>({1, 'm', '@', 'x'});
    int type = 0;
    std::string id;
    ASSERT_TRUE(cp->getCPId(type, id));
    EXPECT_EQ(type, 1);
    EXPECT_EQ(id, "m@x");
    // The two id kinds share a layout, but each getter answers for its own kind only.
    EXPECT_FALSE(cp->getSPId(type, id));
    EXPECT_FALSE(PayloadSPId(PayloadSPId::MAIL, "d").getCPId(type, id));

    auto descr = decode<PayloadDescr>({2, 'u'});
    uint8_t descrType = 0;
    Bytes text;
    ASSERT_TRUE(descr->getDescr(descrType, text));
    EXPECT_EQ(descrType, 2);
    EXPECT_EQ(text, Bytes{'u'});
}

TEST(VerifyPayload, ReservesTheValueAndTakesOnlyItsSize)
{
    // Size 0 reserves nothing, so the payload stays CREATED and has no value to give, yet
    // inserting zero bytes matches the size and succeeds.
    PayloadVerify nothing(0);
    EXPECT_EQ(nothing.length(), 4u);
    EXPECT_EQ(nothing.state(), Payload::CREATED);
    const uint8_t* bytes = nullptr;
    size_t n = 0;
    EXPECT_FALSE(nothing.getVerification(&bytes, &n));
    EXPECT_TRUE(nothing.insertVerification(nullptr, 0));

    // Reserving 20 bytes makes the payload encodable before the value is known. The head already
    // counts them, 4 + 20 = 0x18, though encode writes the head alone.
    PayloadVerify reserved(20);
    EXPECT_EQ(reserved.state(), Payload::ENCODABLE);
    Bytes storage(24, 0xAA);
    OBuffer out(storage.data(), storage.size());
    ASSERT_TRUE(reserved.encode(out));
    EXPECT_EQ(out.used(), 4u) << "the packet appends the value itself";
    EXPECT_EQ(Bytes(storage.begin(), storage.begin() + 4), (Bytes{0x37, 0x00, 0x00, 0x18}));
    // Three bytes can't take even the head.
    OBuffer tooSmall(storage.data(), 3);
    EXPECT_FALSE(reserved.encode(tooSmall));
    EXPECT_EQ(tooSmall.used(), 0u);

    // A value of the wrong size is refused, and the reservation must survive that so that the
    // right one still fits.
    const Bytes wrongSize = counting(32);
    EXPECT_FALSE(reserved.insertVerification(wrongSize.data(), wrongSize.size()));
    const Bytes value = counting(20);
    ASSERT_TRUE(reserved.insertVerification(value.data(), value.size()));
    ASSERT_TRUE(reserved.getVerification(&bytes, &n));
    EXPECT_EQ(Bytes(bytes, bytes + n), value);
}

TEST(VerifyPayload, ReceivedBodies)
{
    PacketLogLevel user1(Log::DEFAULT, LogMask::user1);
    LogCapture capture;
    EXPECT_EQ(decode<PayloadVerify>({})->state(), Payload::DECODE_ERROR);
    EXPECT_TRUE(capture.contains("Can't verify"));

    // A received value may have any length above zero; here five bytes are taken as they come.
    const Bytes value = counting(5);
    auto received = decode<PayloadVerify>(value);
    EXPECT_EQ(received->state(), Payload::DECODED);
    const uint8_t* bytes = nullptr;
    size_t n = 0;
    ASSERT_TRUE(received->getVerification(&bytes, &n));
    EXPECT_EQ(Bytes(bytes, bytes + n), value);
}

TEST(VersionPayload, ShortBodiesAndRole)
{
    PacketLogLevel user1(Log::PROTOCOL, LogMask::user1);
    LogCapture capture;
    // Role 2, major 4 and minor 5. The patch number is missing and reads as 0.
    auto noPatch = decode<PayloadVersion>({0, 2, 0, 0, 0, 4, 0, 0, 0, 5});
    EXPECT_EQ(noPatch->state(), Payload::DECODED);
    // Starts with another role, so SP must come from the body.
    ProgramVersion version(ProgramVersion::CO);
    ASSERT_TRUE(noPatch->getVersion(version));
    EXPECT_EQ(version.role(), ProgramVersion::SP);
    EXPECT_EQ(version.version(), Version(4, 5, 0, std::nullopt, std::nullopt));

    // Eight bytes break off in the middle of the minor number.
    EXPECT_EQ(decode<PayloadVersion>({0, 2, 0, 0, 0, 4, 0, 0})->state(), Payload::DECODE_ERROR);
    EXPECT_TRUE(capture.contains("Can't read Version"));

    // Text after the three numbers holds the pre-release part after '-' and the build part after
    // '+'.
    auto tail = decode<PayloadVersion>({0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, '-', 'r', 'c',
                                        '+', '7'});
    ASSERT_TRUE(tail->getVersion(version));
    EXPECT_EQ(version.version(), Version(1, 2, 3, std::string("rc"), std::string("7")));
    EXPECT_EQ(printed(*tail), "---- Payload : VERSION l=0 f=- s=DECODED\nVersion      : CP-1.2.3-rc+7\n");

    // The role has 16 bits on the wire, so of 0x10002 just the low half, 0x0002, is sent.
    PayloadVersion wide(ProgramVersion(static_cast<ProgramVersion::version_t>(0x10002),
                                       Version(1, 0, 0, std::nullopt, std::nullopt)));
    const Bytes wire = encodedPayload(wide);
    EXPECT_EQ(Bytes(wire.begin() + 4, wire.begin() + 6), (Bytes{0, 2}));
}

} // namespace
} // namespace zarvo
