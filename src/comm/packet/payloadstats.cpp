/*
 * Encodes and decodes the statistics payloads and turns their codes into texts and JSON. Sending
 * constructors fix the length and mark the payload ENCODABLE; body constructors read fields in
 * wire order and set DECODED only after the last one. Getters and JSON methods do not check that
 * state, so a caller must do so first. The name tables are indexed by codes from the wire, with a
 * fallback text for codes without a name.
 */
#include "comm/packet/payloadstats.h"

#include "base/log.h"
#include "comm/packet/decode_log_scope.h"
#include "comm/packet/payload_encode_failure.h"
#include "comm/packet/stats_info.h"

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {

// The only format version of the versioned statistics payloads.
const uint8_t statsVersion = 1;

// These lengths go into the head before anything is written, so each must match the writes of its
// encode. Beyond the head, rendezvous has 1 version, 2 NAT bytes and 2 counters of 2 bytes, which
// is 7; connection has 1 version and 5 counters of 4 bytes, which is 21.
const size_t statsLength = Payload::headLength + 1;
const size_t connectStatsLength = Payload::headLength + 2;
const size_t rendezvousStatsLength = Payload::headLength + 7;
const size_t connectionStatsLength = Payload::headLength + 21;

// The position is the event code, so entries must keep their order. Code 0 has no name: its null
// entry makes statsType return the fallback.
const char* const eventNames[] = {nullptr,
                                  "DEVICE_CONNECTION_OPEN",
                                  "DEVICE_CONNECTION_FAIL",
                                  "DEVICE_CONNECTION_CLOSE",
                                  "CLIENT_CONNECTION_OPEN",
                                  "CLIENT_CONNECTION_FAIL",
                                  "CLIENT_CONNECTION_CLOSE",
                                  "DEVICE_ATTACH_FAIL",
                                  "DEVICE_STREAM_CLOSE"};

// The position is the NAT type code, for example 4 for CONE. Inserting a name in the middle would
// relabel the codes after it.
const char* const natNames[] = {"UNKNOWN",    "FAILURE",         "OPEN",
                                "BLOCKED",    "CONE",            "RESTRICTED",
                                "PORT_RESTRICTED", "SYMMETRIC",  "FIREWALL"};

// Peers and tools match these texts as they are, the truncated one included.
const char* const attachStatusNames[] = {"OK",
                                         "FAILED",
                                         "VERIFICATION_FAILED",
                                         "DECRYPTION_FAILED",
                                         "ATTACH_TIMED_OUT",
                                         "GSP_ATTACH_FAILED",
                                         "CONTROLLER_INVITE_FAILE",
                                         "DNS_LOOKUP_FAILED",
                                         "NONCE_VERIFICATION_FAILED",
                                         "INTEGRITY_CHECK_FAILED"};

// Building a std::string from a null pointer is undefined behaviour, so the null of a nameless
// code is replaced here.
std::string nameOr(const char* name, const char* fallback) { return name ? name : fallback; }

std::string convertNatTypeToName(uint8_t type)
{
    return nameOr(tableName(natNames, 0, type), "UNKNOWN");
}

// Reads the version of a versioned payload; false ends decoding, with a
// line only when the byte is missing.
bool readVersion(const IBuffer& body, uint8_t& version)
{
    if (!body.read(version)) {
        ZLOG_DECODE_AT(LogMask::user1) << "Can't read version";
        return false;
    }
    // On a mismatch the caller's version has already been set, for example to 2, but its
    // constructor returns before the other fields are read and before DECODED is set.
    return version == statsVersion;
}

// The member pointer lets one helper serve both counters. The cast keeps the value modulo 65536:
// 65541 becomes 5 and -1 becomes 65535. A null record gives 0.
uint16_t low16(const boost::shared_ptr<RendezvousStats>& stats, int32_t RendezvousStats::*field)
{
    return stats ? static_cast<uint16_t>((*stats).*field) : 0;
}

} // namespace

PayloadStats::PayloadStats(uint8_t eventCode)
    : Payload(STATS, 0, statsLength, ENCODABLE), eventCode_(eventCode)
{
}

PayloadStats::PayloadStats(const IBuffer& body)
{
    if (!body.read(eventCode_)) {
        ZLOG_DECODE_AT(LogMask::user1) << "Can't read stats type";
        return;
    }
    // The code is not compared with the table, so an event without a name still decodes and keeps
    // its number in eventCode().
    state_ = DECODED;
}

bool PayloadStats::encode(OBuffer& out) const
{
    const uint8_t* start = out.getPos();
    // The chain stops at the first failed write, and only then does logEncodeFailure run and
    // supply the result. The start position must be taken before encodeHeader, which moves the
    // buffer on. The other encode methods here follow the same pattern.
    return (encodeHeader(out) && out.write(eventCode_)) || logEncodeFailure(out, start);
}

std::ostream& PayloadStats::print(std::ostream& os) const
{
    printHeader(os, "STATS");
    return os;
}

std::string PayloadStats::statsType() const
{
    return nameOr(tableName(eventNames, 0, eventCode_), "UNKNOWN_EVENT");
}

PayloadConnectStats::PayloadConnectStats(uint8_t connectionType)
    : Payload(CONNECT_STATS, 0, connectStatsLength, ENCODABLE),
      version_(statsVersion),
      connectionType_(connectionType)
{
}

PayloadConnectStats::PayloadConnectStats(const IBuffer& body)
{
    // Read directly and not through readVersion, which would end decoding for a version other than
    // 1. Here the connection type is read whatever the version is.
    if (!body.read(version_)) {
        ZLOG_DECODE_AT(LogMask::user1) << "Can't read version";
        return;
    }
    if (!body.read(connectionType_)) {
        ZLOG_DECODE_AT(LogMask::user1) << "Can't read connection type";
        return;
    }
    state_ = DECODED;
}

bool PayloadConnectStats::encode(OBuffer& out) const
{
    const uint8_t* start = out.getPos();
    // Writes the stored version, not the constant as the other versioned payloads do: it is 1
    // after the sending constructor and the received number after decoding.
    return (encodeHeader(out) && out.write(version_) && out.write(connectionType_)) ||
           logEncodeFailure(out, start);
}

std::ostream& PayloadConnectStats::print(std::ostream& os) const
{
    printHeader(os, "CONNECT_STATS");
    return os;
}

std::string PayloadConnectStats::connectionTypeString() const
{
    return nameOr(connectionTypeName(connectionType_), "UNKNOWN");
}

// The record is read only during construction and not kept, so later changes to it do not reach
// the payload.
PayloadRendezvousStats::PayloadRendezvousStats(const boost::shared_ptr<RendezvousStats>& stats)
    : Payload(RENDEZVOUS_STATS, 0, rendezvousStatsLength, ENCODABLE),
      version_(statsVersion),
      clientNatType_(stats ? stats->clientNatType : 0),
      deviceNatType_(stats ? stats->deviceNatType : 0),
      portsOpened_(low16(stats, &RendezvousStats::portsOpened)),
      socketsOpened_(low16(stats, &RendezvousStats::socketsOpened))
{
}

PayloadRendezvousStats::PayloadRendezvousStats(const IBuffer& body)
{
    if (!readVersion(body, version_))
        return;
    // The order must mirror encode, because the body holds no field markers. A short body can
    // leave the first fields filled and the rest at 0, with the state not DECODED.
    if (!(body.read(clientNatType_) && body.read(deviceNatType_) && body.read(portsOpened_) &&
          body.read(socketsOpened_))) {
        ZLOG_DECODE_AT(LogMask::user1) << "Can't read rendezvous stats packet";
        return;
    }
    state_ = DECODED;
}

bool PayloadRendezvousStats::encode(OBuffer& out) const
{
    const uint8_t* start = out.getPos();
    return (encodeHeader(out) && out.write(statsVersion) && out.write(clientNatType_) &&
            out.write(deviceNatType_) && out.write(portsOpened_) && out.write(socketsOpened_)) ||
           logEncodeFailure(out, start);
}

std::ostream& PayloadRendezvousStats::print(std::ostream& os) const
{
    printHeader(os, "RENDEZVOUS_STATS");
    return os;
}

// The members are added to the caller's value, which must be null or an object for JsonCpp to
// accept named members. Other members stay, so several sources can fill one object. NAT code 0 and
// codes past the table both appear as UNKNOWN.
Json::Value PayloadRendezvousStats::json(Json::Value& value) const
{
    value["clientNat"] = convertNatTypeToName(clientNatType_);
    value["deviceNat"] = convertNatTypeToName(deviceNatType_);
    value["portsOpened"] = Json::UInt(portsOpened_);
    value["socketsOpened"] = Json::UInt(socketsOpened_);
    return value;
}

PayloadConnectionStats::PayloadConnectionStats(uint32_t duration, uint32_t receivedPackets,
                                               uint32_t sentPackets, uint32_t receivedBytes,
                                               uint32_t sentBytes)
    : Payload(CONNECTION_STATS, 0, connectionStatsLength, ENCODABLE),
      version_(statsVersion),
      duration_(duration),
      receivedPackets_(receivedPackets),
      sentPackets_(sentPackets),
      receivedBytes_(receivedBytes),
      sentBytes_(sentBytes)
{
}

PayloadConnectionStats::PayloadConnectionStats(const IBuffer& body)
{
    if (!readVersion(body, version_))
        return;
    // Five 4-byte counters must follow the version, so a body under 21 bytes is logged and not
    // decoded.
    if (!(body.read(duration_) && body.read(receivedPackets_) && body.read(sentPackets_) &&
          body.read(receivedBytes_) && body.read(sentBytes_))) {
        ZLOG_DECODE_AT(LogMask::user1) << "Can't read connection stats packet";
        return;
    }
    state_ = DECODED;
}

bool PayloadConnectionStats::encode(OBuffer& out) const
{
    const uint8_t* start = out.getPos();
    return (encodeHeader(out) && out.write(statsVersion) && out.write(duration_) &&
            out.write(receivedPackets_) && out.write(sentPackets_) && out.write(receivedBytes_) &&
            out.write(sentBytes_)) ||
           logEncodeFailure(out, start);
}

std::ostream& PayloadConnectionStats::print(std::ostream& os) const
{
    printHeader(os, "CONNECTION_STATS");
    return os;
}

// Builds a fresh object on each call, and leaves the version out. Json::UInt keeps the counters
// unsigned, so 4294967295 is not shown as -1.
Json::Value PayloadConnectionStats::json() const
{
    Json::Value value(Json::objectValue);
    value["duration"] = Json::UInt(duration_);
    value["receivedPackets"] = Json::UInt(receivedPackets_);
    value["sentPackets"] = Json::UInt(sentPackets_);
    value["receivedBytes"] = Json::UInt(receivedBytes_);
    value["sentBytes"] = Json::UInt(sentBytes_);
    return value;
}

// Needs three bytes: version, status and flags. The bytes 1, 3, 1 decode to DECRYPTION_FAILED with
// encryption on.
PayloadAttachStats::PayloadAttachStats(const IBuffer& body)
{
    if (!readVersion(body, version_))
        return;
    if (!(body.read(statusCode_) && body.read(attachFlags_))) {
        ZLOG_DECODE_AT(LogMask::user1) << "Can't read attach stats packet";
        return;
    }
    state_ = DECODED;
}

bool PayloadAttachStats::encode(OBuffer& out) const
{
    const uint8_t* start = out.getPos();
    return (encodeHeader(out) && out.write(statsVersion) && out.write(statusCode_) &&
            out.write(attachFlags_)) ||
           logEncodeFailure(out, start);
}

std::ostream& PayloadAttachStats::print(std::ostream& os) const
{
    printHeader(os, "ATTACH_STATS");
    return os;
}

std::string PayloadAttachStats::statusCodeString() const
{
    // The table covers codes 0 to 9; a code such as 10 gives an empty text, which json passes on
    // as the status.
    return nameOr(tableName(attachStatusNames, 0, statusCode_), "");
}

Json::Value PayloadAttachStats::json() const
{
    Json::Value value(Json::objectValue);
    value["status"] = statusCodeString();
    // Only the lowest flag bit counts: flags 3 give yes and flags 2 give no.
    value["encrypted"] = isEncrypted() ? "yes" : "no";
    return value;
}

} // namespace zarvo
