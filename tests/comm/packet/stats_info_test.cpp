/*
 * Checks how statistics travel as small records inside three payloads: system info, stream stats
 * and connection info. A record is a code byte, a length byte that counts both header bytes, and a
 * value with its high byte first; a payload puts a four-byte head before its records. The tests go
 * from single records, through bodies decoded into payloads and encoded again, to payloads filled
 * from a STUN result, comparing bytes, JSON and log lines. The container tests share a fixture
 * that sets the log levels and captures the output. Fixed-seed random bodies and the STUN enum
 * printers close the file.
 */
#include "comm/packet/payload_connection_info.h"
#include "comm/packet/payload_stream_stats.h"
#include "comm/packet/payload_system_info.h"
#include "support/compact_json.h"
#include "support/log_capture.h"

#include "base/log.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <functional>
#include <random>
#include <sstream>

namespace zarvo {
namespace {

typedef std::vector<uint8_t> Bytes;

// The writer gets exactly length() bytes of room, so a length() that is too small shows up as a
// failed encode.
Bytes encodeRecord(StatsInfo& record)
{
    OBufferOwner out(record.length());
    EXPECT_TRUE(record.encode(out));
    return out.toVector();
}

Bytes encodePayload(const Payload& payload)
{
    OBufferOwner out(payload.length());
    EXPECT_TRUE(payload.encode(out));
    return out.toVector();
}

// A factory is stored instead of a record so that one table can hold records of different types,
// each built inside its own trace scope.
struct RecordCase
{
    const char* label;
    std::function<std::shared_ptr<StatsInfo>()> make;
    Bytes wire;
    std::string json;
};

TEST(StatsInfoRecord, EncodesLengthAndRendersJson)
{
    // For example, 1000 is 0x03E8, so a four-byte value gives length 6 and ends in 03 E8. A bool
    // keeps its raw byte on the wire, 2 staying 2, while JSON shows true for any nonzero value
    // tried here. Enum values without a name differ by type: status and connection type give
    // "unknown(n)", the STUN mapping gives the bare number as a string.
    const RecordCase cases[] = {
        {"u32 duration", [] { return std::make_shared<SystemInfoStunDnsLatency>(1000u); },
         {0x01, 0x06, 0x00, 0x00, 0x03, 0xE8}, "1000"},
        {"u16 rtt", [] { return std::make_shared<StreamStatsGauge<ZP_STREAM_STATS_RTT_MIN>>(0x1234); },
         {0x0A, 0x04, 0x12, 0x34}, "4660"},
        {"u8 mapping", [] { return std::make_shared<SystemInfoStunMapping>(4); },
         {0x03, 0x03, 0x04}, "\"INDEPENDENT\""},
        {"bool holding 2", [] { return std::make_shared<SystemInfoStunMissingFirewall>(2); },
         {0x05, 0x03, 0x02}, "true"},
        {"bool holding 0", [] { return std::make_shared<SystemInfoStunHairPinning>(0); },
         {0x07, 0x03, 0x00}, "false"},
        {"ipv4", [] { return std::make_shared<ConnectionInfoDeviceIp>(0xC0A80001u); },
         {0x08, 0x06, 0xC0, 0xA8, 0x00, 0x01}, "\"192.168.0.1\""},
        {"largest u32", [] { return std::make_shared<ConnectionInfoSentBytes>(0xFFFFFFFFu); },
         {0x03, 0x06, 0xFF, 0xFF, 0xFF, 0xFF}, "4294967295"},
        {"status outside table", [] { return std::make_shared<StreamStatsStatus>(4); },
         {0x17, 0x03, 0x04}, "\"unknown(4)\""},
        {"status", [] { return std::make_shared<StreamStatsStatus>(3); },
         {0x17, 0x03, 0x03}, "\"CLOSED_ABORTED\""},
        {"mapping without name", [] { return std::make_shared<SystemInfoStunMapping>(9); },
         {0x03, 0x03, 0x09}, "\"9\""},
        {"filtering", [] { return std::make_shared<SystemInfoStunFiltering>(1); },
         {0x04, 0x03, 0x01}, "\"PENDING\""},
        {"nat64", [] { return std::make_shared<SystemInfoNat64>(3); },
         {0x09, 0x03, 0x03}, "\"PREDICTABLE\""},
        {"connection type", [] { return std::make_shared<ConnectionInfoType>(6); },
         {0x01, 0x03, 0x06}, "\"LOCAL_LEGACY\""},
        {"connection type outside table", [] { return std::make_shared<ConnectionInfoType>(7); },
         {0x01, 0x03, 0x07}, "\"unknown(7)\""},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::shared_ptr<StatsInfo> record = c.make();
        EXPECT_EQ(record->length(), c.wire.size());
        EXPECT_EQ(encodeRecord(*record), c.wire);
        EXPECT_EQ(test::compactJson(record->toJson()), c.json);
    }
}

TEST(StatsInfoRecord, NamesFollowTheContainerTables)
{
    EXPECT_EQ(SystemInfoGlobalIpChanges(1).name(), "globalIpChanges");
    EXPECT_EQ(StreamStatsCounter<ZP_STREAM_STATS_SEND_SEGMENT_ALLOC_FAILURES>(1).name(),
              "sendSegmentAllocFailures");
    EXPECT_EQ(ConnectionInfoSentBytes(1).name(), "sentBytes");
    // Codes outside a container's table, 9 here and 0 below, still yield a printable name.
    EXPECT_EQ(SIName<zp_payload_connection_info_e>::name(zp_payload_connection_info_e(9)),
              "unknown(9)");
    EXPECT_EQ(SIName<zp_payload_system_info_e>::name(zp_payload_system_info_e(0)), "unknown(0)");
}

TEST(StatsInfoRecord, EncodeIntoShortWriterFails)
{
    SystemInfoStunDnsLatency record(1000);
    // One byte less than the record's six.
    OBufferOwner out(5);
    EXPECT_FALSE(record.encode(out));
}

TEST(StatsInfoRecord, DecodesIntegersFromTheWindowStart)
{
    // An integer needs its full width: three bytes cannot hold a four-byte value. A longer window
    // is read from its start and the rest ignored, so the six bytes below give 42 for the wide
    // type and 0 for the two-byte type, whose bytes are 00 00.
    const Bytes shortWindow{0x00, 0x00, 0x2A};
    EXPECT_FALSE(SIDecode<unsigned int>::decode(IBuffer(shortWindow)));
    const Bytes longWindow{0x00, 0x00, 0x00, 0x2A, 0xFF, 0xFF};
    EXPECT_EQ(SIDecode<unsigned int>::decode(IBuffer(longWindow)), 42u);
    EXPECT_EQ(SIDecode<unsigned short>::decode(IBuffer(longWindow)), 0u);
    EXPECT_FALSE(SIDecode<unsigned char>::decode(IBuffer()));
    // Text has no minimum width, so an empty window is a valid empty string.
    EXPECT_EQ(SIDecode<std::string>::decode(IBuffer()), std::string());
}

TEST(StatsInfoRecord, TextValuesEncodeWithoutPrefix)
{
    StatsInfoTemplate<std::string, std::string, 1, zp_payload_system_info_e> text("ab");
    EXPECT_EQ(encodeRecord(text), (Bytes{0x01, 0x04, 'a', 'b'}));
    EXPECT_EQ(test::compactJson(text.toJson()), "\"ab\"");
    // The length byte cannot describe a longer value.
    StatsInfoTemplate<std::string, std::string, 1, zp_payload_system_info_e> tooLong(
        std::string(254, 'x'));
    // 300 bytes is ample for the value, so the refusal comes from the length byte: 254 + 2 is 256,
    // one more than it can hold. Nothing may be written before that is noticed.
    OBufferOwner out(300);
    EXPECT_FALSE(tooLong.encode(out));
    EXPECT_EQ(out.used(), 0u);
}

TEST(StatsInfoRecord, HelperBuildsTheWireForm)
{
    // The helper derives the length byte itself: two value bytes plus two header bytes make 4.
    EXPECT_EQ(StatsInfoHelper::encodeHeader(10, {0x12, 0x34}), (Bytes{0x0A, 0x04, 0x12, 0x34}));
}

// Members are constructed before SetUp runs, so the levels are enabled once the log setting and
// the capture exist. They are destroyed in reverse order, the capture first.
class StatsContainerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Log::enableEnum(Log::DEFAULT, LogMask::error | LogMask::user1, __FILE__, __LINE__);
    }

    LogSetting logSetting{true};
    LogCapture capture;
};

struct BodyCase
{
    const char* label;
    Bytes body;
    std::string json;
    const char* logged; // null: no line expected
};

TEST_F(StatsContainerTest, SystemInfoBodies)
{
    // The walk moves on by the length byte, but by at least the two header bytes, so lengths 0 and
    // 1 cannot stall it: 05 00 is passed over and 05 03 01 is read next. When a length runs past
    // the end, the bytes behind that header are read as a new record, here code 0. A value too
    // short for its type is dropped without an "Unknown" line, and a last byte with no room for a
    // header is ignored. None of this changes the state from DECODED, and no records at all give
    // JSON null.
    const BodyCase cases[] = {
        {"two records", {0x03, 0x03, 0x04, 0x04, 0x03, 0x02},
         "{\"stunFiltering\":\"INDEPENDENT\",\"stunMapping\":\"INDEPENDENT\"}", nullptr},
        {"unknown code skipped by its length", {0x0B, 0x03, 0x01, 0x01, 0x06, 0x00, 0x00, 0x00, 0x05},
         "{\"stunDnsLatency\":5}", "Unknown system info type 11"},
        {"window too short for u32", {0x01, 0x04, 0x00, 0x05}, "null", nullptr},
        {"length past the end", {0x01, 0x06, 0x00, 0x00}, "null", "Unknown system info type 0"},
        {"length byte 0", {0x05, 0x00, 0x05, 0x03, 0x01}, "{\"stunMissingFirewall\":true}", nullptr},
        {"length byte 1", {0x06, 0x01, 0x06, 0x03, 0x00}, "{\"stunPortPreserving\":false}", nullptr},
        {"single trailing byte", {0x03, 0x03, 0x02, 0x07}, "{\"stunMapping\":\"NO_NAT\"}", nullptr},
        {"empty", {}, "null", nullptr},
    };
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.label);
        capture.clear();
        PayloadSystemInfo payload{IBuffer(c.body)};
        EXPECT_EQ(payload.state(), Payload::DECODED);
        EXPECT_EQ(test::compactJson(payload.toJson()), c.json);
        if (c.logged)
            EXPECT_TRUE(capture.contains(c.logged));
        else
            EXPECT_TRUE(capture.linesContaining("Unknown").empty());
    }
}

TEST_F(StatsContainerTest, UnknownCodesOfTheOtherContainersAreLogged)
{
    // A well-formed record whose code, 31, is one past the last stream stats code, so the code
    // alone is the reason for dropping it. Code 9 below plays the same part for connection info.
    const Bytes body{0x1F, 0x03, 0x01};
    EXPECT_TRUE(PayloadStreamStats{IBuffer(body)}.records().empty());
    EXPECT_TRUE(capture.contains("31"));
    capture.clear();
    const Bytes infoBody{0x09, 0x03, 0x01};
    EXPECT_TRUE(PayloadConnectionInfo{IBuffer(infoBody)}.records().empty());
    EXPECT_TRUE(capture.contains("Unknown connection info type 9"));
}

TEST_F(StatsContainerTest, ConnectionInfoKeepsRecordOrderAndReencodesIdentically)
{
    // The codes come as 8, 1, 2 on purpose. Records must keep this order for the encoded bytes to
    // match, whereas JSON objects list their members by name.
    const Bytes body{0x08, 0x06, 0x0A, 0x00, 0x00, 0x01, 0x01, 0x03, 0x02,
                     0x02, 0x06, 0x00, 0x00, 0x01, 0x00};
    // The braces matter: with parentheses this line would declare a function taking an IBuffer
    // parameter called body.
    PayloadConnectionInfo payload{IBuffer(body)};
    ASSERT_EQ(payload.records().size(), 3u);
    EXPECT_EQ(payload.records()[0]->name(), "deviceIp");
    EXPECT_EQ(payload.records()[1]->name(), "type");
    EXPECT_EQ(payload.records()[2]->name(), "duration");
    // The last two bytes are the total length, 4 for the head plus 15 for the records, which is
    // 0x13.
    Bytes expected{0x50, 0x00, 0x00, 0x13};
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(payload.length(), expected.size());
    EXPECT_EQ(encodePayload(payload), expected);
    EXPECT_EQ(test::compactJson(payload.toJson()),
              "{\"deviceIp\":\"10.0.0.1\",\"duration\":256,\"type\":\"P2P\"}");
    // Records are added to the object passed in, and the members it already has survive.
    Json::Value base;
    base["nsi"] = "x";
    EXPECT_EQ(test::compactJson(payload.toJson(base)),
              "{\"deviceIp\":\"10.0.0.1\",\"duration\":256,\"nsi\":\"x\",\"type\":\"P2P\"}");
}

TEST_F(StatsContainerTest, StreamStatsRoundTripOfEveryCode)
{
    // Builds one record for each code from the same four-byte window. A record takes only its own
    // width from the start, so a one-byte status becomes 1 ("OPEN"), a two-byte rttMin 0x0102 and
    // a four-byte sentPackets the whole 0x01020304.
    Bytes body;
    for (uint8_t code = 1; code <= 30; ++code) {
        OBufferOwner window(4);
        window.write(uint32_t(0x01020304));
        std::shared_ptr<StatsInfo> record =
            PayloadStreamStats::createStreamStat(IBuffer(window.toVector()), code);
        // ASSERT, because the record is dereferenced next.
        ASSERT_TRUE(record) << unsigned(code);
        const Bytes wire = encodeRecord(*record);
        EXPECT_EQ(wire[0], code);
        body.insert(body.end(), wire.begin(), wire.end());
    }
    PayloadStreamStats payload{IBuffer(body)};
    ASSERT_EQ(payload.records().size(), 30u);
    const Bytes encoded = encodePayload(payload);
    // Skips the head, leaving only the records to compare with the input.
    EXPECT_EQ(Bytes(encoded.begin() + 4, encoded.end()), body);
    const Json::Value json = payload.toJson();
    EXPECT_EQ(json["status"].asString(), "OPEN");
    EXPECT_EQ(json["rttMin"].asInt(), 0x0102);
    EXPECT_EQ(json["sentPackets"].asUInt(), 0x01020304u);
}

TEST_F(StatsContainerTest, EmptyPayloadsAreTheirHeadAlone)
{
    // An empty payload still counts its own head, hence length 4.
    EXPECT_EQ(encodePayload(PayloadSystemInfo()), (Bytes{0x4A, 0x00, 0x00, 0x04}));
    EXPECT_EQ(encodePayload(PayloadStreamStats()), (Bytes{0x4E, 0x00, 0x00, 0x04}));
    EXPECT_EQ(encodePayload(PayloadConnectionInfo()), (Bytes{0x50, 0x00, 0x00, 0x04}));
    EXPECT_TRUE(PayloadSystemInfo().toJson().isNull());
    EXPECT_EQ(PayloadSystemInfo().state(), Payload::ENCODABLE);
}

// Sets a distinctive value where a test needs one and leaves the remaining findings at their
// defaults, which come out as false or, for a NAT64 that is present, as UNPREDICTABLE. The UDP
// latency is the largest 32-bit value, to show that it survives into JSON unsigned.
stun::StunResult sampleResult(bool withFirewallFinding)
{
    stun::StunResult result;
    result.mappingType = stun::StunMappingType::PORT_DEPENDENT;
    result.filteringType = stun::StunFilteringType::ADDRESS_DEPENDENT;
    // The firewall finding can be absent, which differs from false: when it is not assigned, no
    // record is appended for it.
    if (withFirewallFinding)
        result.missingRouterFirewall = true;
    result.portPreserving = true;
    result.globalIpChanges = true;
    result.nat64.present = true;
    result.dnsLatency = 12;
    result.udpLatency = 0xFFFFFFFF;
    return result;
}

TEST_F(StatsContainerTest, AddStunResultAppendsInFixedOrder)
{
    PayloadSystemInfo payload;
    payload.addStunResult(sampleResult(true));
    std::vector<std::string> names;
    for (const auto& record : payload.records())
        names.push_back(record->name());
    EXPECT_EQ(names, (std::vector<std::string>{"stunMapping", "stunFiltering",
                                               "stunMissingFirewall", "stunPortPreserving",
                                               "stunHairPinning", "stunGenericNatAlg",
                                               "globalIpChanges", "nat64", "stunDnsLatency",
                                               "stunUdpLatency"}));
    // Eight one-byte records of 3 bytes and two latencies of 6, plus the head: 24 + 12 + 4.
    // Without the firewall finding one 3-byte record goes, leaving 37.
    EXPECT_EQ(payload.length(), 40u);
    EXPECT_EQ(test::compactJson(payload.toJson()),
              "{\"globalIpChanges\":true,\"nat64\":\"UNPREDICTABLE\",\"stunDnsLatency\":12,"
              "\"stunFiltering\":\"ADDRESS_DEPENDENT\",\"stunGenericNatAlg\":false,"
              "\"stunHairPinning\":false,\"stunMapping\":\"PORT_DEPENDENT\","
              "\"stunMissingFirewall\":true,\"stunPortPreserving\":true,"
              "\"stunUdpLatency\":4294967295}");

    PayloadSystemInfo withoutFinding;
    withoutFinding.addStunResult(sampleResult(false));
    EXPECT_EQ(withoutFinding.records().size(), 9u);
    EXPECT_EQ(withoutFinding.length(), 37u);
}

TEST_F(StatsContainerTest, Nat64FindingBecomesItsType)
{
    struct Case
    {
        bool present, predictable;
        const char* json;
    } cases[] = {{false, true, "NOT_PRESENT"}, {true, false, "UNPREDICTABLE"},
                 {true, true, "PREDICTABLE"}};
    for (const Case& c : cases) {
        stun::StunResult result;
        result.nat64.present = c.present;
        result.nat64.predictable = c.predictable;
        PayloadSystemInfo payload;
        payload.addStunResult(result);
        EXPECT_EQ(payload.toJson()["nat64"].asString(), c.json);
    }
}

TEST_F(StatsContainerTest, EncodingIntoTooLittleRoomRewinds)
{
    PayloadSystemInfo payload;
    payload.addStunResult(sampleResult(true));
    // Tries each size from 0 to 39, so the room runs out in the head, between records and inside
    // them. However much was written before that, the writer must be back at its start.
    for (size_t room = 0; room < payload.length(); ++room) {
        SCOPED_TRACE(room);
        capture.clear();
        // The extra byte in front keeps the storage nonempty when room is 0, and the writer's room
        // ends exactly where the allocation does, so an overrun leaves the allocation.
        Bytes storage(room + 1, 0xEE);
        OBuffer out(storage.data() + 1, room);
        EXPECT_FALSE(payload.encode(out));
        EXPECT_EQ(out.used(), 0u);
        EXPECT_TRUE(capture.contains("Could not encode payload"));
    }
    // Failed attempts must leave the records in place for a later encode.
    EXPECT_EQ(payload.records().size(), 10u);
}

TEST_F(StatsContainerTest, LaterDuplicateNameWinsInJson)
{
    PayloadSystemInfo payload;
    payload.addSystemInfo(std::make_shared<SystemInfoStunMapping>(2));
    // Both records stay in the payload, but they share one JSON key, so the later value, 3 for
    // NAT, replaces 2. The null pointer added next is ignored and not stored.
    payload.addSystemInfo(std::make_shared<SystemInfoStunMapping>(3));
    payload.addSystemInfo(nullptr);
    EXPECT_EQ(payload.records().size(), 2u);
    EXPECT_EQ(test::compactJson(payload.toJson()), "{\"stunMapping\":\"NAT\"}");
}

// These payloads leave the stream untouched, without even a heading line, whether or not they hold
// records.
TEST_F(StatsContainerTest, PrintAddsNothing)
{
    std::ostringstream os;
    PayloadSystemInfo system;
    system.addStunResult(stun::StunResult());
    system.print(os);
    PayloadStreamStats().print(os);
    PayloadConnectionInfo().print(os);
    EXPECT_EQ(os.str(), "");
}

// Arbitrary bodies: decoding ends, never reads outside the body (checked by
// the sanitizers) and keeps only records that re-encode.
TEST_F(StatsContainerTest, ArbitraryBodiesDecodeSafely)
{
    // A fixed seed makes every run use the same bodies, so a failure can be repeated.
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        // Sizes run from 0 to 39 and byte values from 0 to 11. Small values keep many codes and
        // lengths plausible, so the walks get past the first header, while still producing zero
        // lengths, unknown codes and lengths past the end.
        Bytes body(random() % 40);
        for (uint8_t& byte : body)
            byte = static_cast<uint8_t>(random() % 12);
        PayloadSystemInfo system{IBuffer(body.data(), body.size())};
        PayloadStreamStats stream{IBuffer(body.data(), body.size())};
        PayloadConnectionInfo connection{IBuffer(body.data(), body.size())};
        // A kept record may not encode to more bytes than it was read from, so the head is all a
        // payload can add to the body's size.
        EXPECT_LE(system.length(), body.size() + 4);
        EXPECT_LE(stream.length(), body.size() + 4);
        EXPECT_LE(connection.length(), body.size() + 4);
        // The results are not needed; the helper itself expects encoding to succeed with exactly
        // length() bytes of room.
        encodePayload(system);
        encodePayload(stream);
        encodePayload(connection);
    }
}

TEST(StunPrinters, NamesOrNumbers)
{
    std::ostringstream os;
    // Casting makes values that have no name, for which the printers write the plain number
    // instead of failing or printing nothing.
    os << stun::StunMappingType::NO_NAT << ' ' << stun::StunMappingType(7) << ' '
       << stun::StunFilteringType::PORT_DEPENDENT << ' ' << stun::StunFilteringType(0) << ' '
       << stun::Nat64Type::NOT_PRESENT << ' ' << stun::Nat64Type(4);
    EXPECT_EQ(os.str(), "NO_NAT 7 PORT_DEPENDENT 0 NOT_PRESENT 4");
}

} // namespace
} // namespace zarvo
