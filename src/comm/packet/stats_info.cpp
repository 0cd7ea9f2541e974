/*
 * Turns the values of statistics records into wire bytes and back, into JSON, and their codes into
 * names. StatsInfoTemplate selects these specializations through its wire type, value kind and
 * enumeration, so encoding, length, name and JSON of a record come from here. Integers pass
 * through the buffer reader and writer, while texts are taken byte for byte. The name tables are
 * looked up by position and must keep the order of the enumerations.
 */
#include "comm/packet/stats_info.h"

#include <algorithm>

#include <boost/asio/ip/address_v4.hpp>

namespace zarvo {

namespace {

std::string unknownName(unsigned value)
{
    return "unknown(" + std::to_string(value) + ")";
}

// The caller passes the value of the first entry. With the stream status names and first = 1,
// value 2 gives "CLOSED", and 0 or 4 gives "unknown(0)" or "unknown(4)".
template <size_t N>
std::string nameOrUnknown(const char* const (&names)[N], unsigned first, unsigned value)
{
    const char* name = tableName(names, first, value);
    return name ? std::string(name) : unknownName(value);
}

// Integers are written through a writer of exactly their width.
template <typename T>
std::optional<std::vector<uint8_t>> encodeInteger(T value)
{
    OBufferOwner writer(sizeof value);
    if (!writer.write(value))
        return std::nullopt;
    return writer.toVector();
}

template <typename T>
std::optional<T> decodeInteger(const IBuffer& window)
{
    // Reading through a second reader leaves the const window as it is. Bytes past the width of T
    // are not looked at, so a longer value decodes from its first bytes.
    IBuffer reader(window.getPos(), window.free());
    T value = 0;
    if (!reader.read(value))
        return std::nullopt;
    return value;
}

// Codes start at 1, so entry 8 belongs to code 9, "nat64". The names double as JSON keys, and
// changing one changes the output.
const char* const systemInfoNames[] = {
    "stunDnsLatency",      "stunUdpLatency",     "stunMapping",     "stunFiltering",
    "stunMissingFirewall", "stunPortPreserving", "stunHairPinning", "stunGenericNatAlg",
    "nat64",               "globalIpChanges"};

// One entry per code from 1 to 30; an entry left out or inserted would shift the name of every
// code after it.
const char* const streamStatsNames[] = {
    "sentPackets",         "sentBytes",      "sentResentPackets",   "receivedPackets",
    "receivedBytes",       "receivedResentPackets", "reorderedOrLostPackets", "userWrite",
    "userRead",            "rttMin",         "rttMax",              "rttAvg",
    "cwndMin",             "cwndMax",        "cwndAvg",             "ssThresholdMin",
    "ssThresholdMax",      "ssThresholdAvg", "flightSizeMin",       "flightSizeMax",
    "flightSizeAvg",       "duration",       "status",              "cpId",
    "spId",                "tag",            "timeFirstMbReceived", "timeFirstMbSent",
    "timeouts",            "sendSegmentAllocFailures"};

const char* const connectionInfoNames[] = {"type",          "duration",        "sentBytes",
                                           "sentPackets",   "receivedBytes",   "receivedPackets",
                                           "clientIp",      "deviceIp"};

const char* const streamStatusNames[] = {"OPEN", "CLOSED", "CLOSED_ABORTED"};

// Unlike the tables above, this one starts at value 0.
const char* const connectionTypeNames[] = {"CONNECTING", "LOCAL",      "P2P",         "UDP_RELAY",
                                           "TCP_RELAY",  "HTTP_RELAY", "LOCAL_LEGACY"};

// The length byte counts the value and the two head bytes.
const size_t maxTextLength = 0xFF - 2;

} // namespace

const char* connectionTypeName(uint8_t type)
{
    return tableName(connectionTypeNames, 0, type);
}

// The stored length includes the head: code 9 with a 4-byte value gives a 6-byte record that
// begins 9, 6.
std::vector<uint8_t> StatsInfoHelper::encodeHeader(uint8_t code, const std::vector<uint8_t>& value)
{
    std::vector<uint8_t> record(value.size() + 2);
    record[0] = code;
    record[1] = static_cast<uint8_t>(record.size());
    std::copy(value.begin(), value.end(), record.begin() + 2);
    return record;
}

template <> std::optional<unsigned char> SIDecode<unsigned char>::decode(const IBuffer& window)
{
    return decodeInteger<uint8_t>(window);
}

template <> std::optional<unsigned short> SIDecode<unsigned short>::decode(const IBuffer& window)
{
    return decodeInteger<uint16_t>(window);
}

template <> std::optional<unsigned int> SIDecode<unsigned int>::decode(const IBuffer& window)
{
    return decodeInteger<uint32_t>(window);
}

// The text has no terminator, so its size is that of the window. An empty window is a valid empty
// text and not a decode failure, unlike for the integers.
template <> std::optional<std::string> SIDecode<std::string>::decode(const IBuffer& window)
{
    if (window.free() == 0)
        return std::string();
    return std::string(reinterpret_cast<const char*>(window.getPos()), window.free());
}

template <>
std::optional<std::vector<uint8_t>> SIEncode<unsigned char>::encode(const unsigned char& value)
{
    return encodeInteger<uint8_t>(value);
}

template <>
std::optional<std::vector<uint8_t>> SIEncode<unsigned short>::encode(const unsigned short& value)
{
    return encodeInteger<uint16_t>(value);
}

template <>
std::optional<std::vector<uint8_t>> SIEncode<unsigned int>::encode(const unsigned int& value)
{
    return encodeInteger<uint32_t>(value);
}

// A text of 253 bytes still fits, as 253 + 2 is 255. For 254 bytes the empty result makes
// StatsInfoTemplate::encode return false before it writes the code byte.
template <>
std::optional<std::vector<uint8_t>> SIEncode<std::string>::encode(const std::string& value)
{
    // A longer text would wrap the length byte and corrupt every later record.
    if (value.size() > maxTextLength)
        return std::nullopt;
    return std::vector<uint8_t>(value.begin(), value.end());
}

// These sizes must equal what SIEncode produces for the same type: StatsInfoTemplate::length adds
// 2 to them, while its encode measures the real bytes.
template <> size_t SILength<unsigned char>::length(const unsigned char&) { return 1; }
template <> size_t SILength<unsigned short>::length(const unsigned short&) { return 2; }
template <> size_t SILength<unsigned int>::length(const unsigned int&) { return 4; }
template <> size_t SILength<std::string>::length(const std::string& value) { return value.size(); }

template <> Json::Value SIJson<unsigned char>::toJson(const unsigned char& value)
{
    return Json::Value(Json::Int(value));
}

template <> Json::Value SIJson<unsigned short>::toJson(const unsigned short& value)
{
    return Json::Value(Json::Int(value));
}

template <> Json::Value SIJson<unsigned int>::toJson(const unsigned int& value)
{
    // An unsigned JSON number is needed because values above 2147483647 do not fit Json::Int; the
    // two narrower types always do.
    return Json::Value(Json::UInt(value));
}

template <> Json::Value SIJson<std::string>::toJson(const std::string& value)
{
    return Json::Value(value);
}

// Serves records whose value kind is bool; StatsInfoTemplate casts the wire value first, so every
// nonzero value shows as true.
template <> Json::Value SIJson<bool>::toJson(const bool& value) { return Json::Value(value); }

template <> Json::Value SIJson<SIIpV4>::toJson(const SIIpV4& value)
{
    return Json::Value(boost::asio::ip::address_v4(value.address).to_string());
}

template <>
Json::Value SIJson<zp_payload_stream_stats_status_e>::toJson(
    const zp_payload_stream_stats_status_e& value)
{
    return Json::Value(nameOrUnknown(streamStatusNames, 1, value));
}

template <>
Json::Value SIJson<zp_payload_connect_stats_connection_type_e>::toJson(
    const zp_payload_connect_stats_connection_type_e& value)
{
    // Value 0 is a real entry here, "CONNECTING"; the first value without a name is 7, shown as
    // "unknown(7)".
    return Json::Value(nameOrUnknown(connectionTypeNames, 0, value));
}

template <> std::string SIName<zp_payload_system_info_e>::name(zp_payload_system_info_e code)
{
    return nameOrUnknown(systemInfoNames, 1, code);
}

template <> std::string SIName<zp_payload_stream_stats_e>::name(zp_payload_stream_stats_e code)
{
    return nameOrUnknown(streamStatsNames, 1, code);
}

template <>
std::string SIName<zp_payload_connection_info_e>::name(zp_payload_connection_info_e code)
{
    return nameOrUnknown(connectionInfoNames, 1, code);
}

} // namespace zarvo
