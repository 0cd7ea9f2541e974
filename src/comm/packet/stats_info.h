// One statistics record (code, length, value) of the statistics container
// payloads, the per-type codecs it is assembled from, and the record and value
// tables of the three containers.
//
// Wire form: u8 code, u8 length (the value's bytes + 2), the value big-endian.
#pragma once

#include "util/buffer.h"

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarvo {

// Record codes of SYSTEM_INFO.
enum zp_payload_system_info_e : uint8_t {
    ZP_SYSTEM_INFO_STUN_DNS_LATENCY = 1,
    ZP_SYSTEM_INFO_STUN_UDP_LATENCY = 2,
    ZP_SYSTEM_INFO_STUN_MAPPING = 3,
    ZP_SYSTEM_INFO_STUN_FILTERING = 4,
    ZP_SYSTEM_INFO_STUN_MISSING_FIREWALL = 5,
    ZP_SYSTEM_INFO_STUN_PORT_PRESERVING = 6,
    ZP_SYSTEM_INFO_STUN_HAIR_PINNING = 7,
    ZP_SYSTEM_INFO_STUN_GENERIC_NAT_ALG = 8,
    ZP_SYSTEM_INFO_NAT64 = 9,
    ZP_SYSTEM_INFO_GLOBAL_IP_CHANGES = 10
};

// Record codes of STREAM_STATS.
enum zp_payload_stream_stats_e : uint8_t {
    ZP_STREAM_STATS_SENT_PACKETS = 1,
    ZP_STREAM_STATS_SENT_BYTES = 2,
    ZP_STREAM_STATS_SENT_RESENT_PACKETS = 3,
    ZP_STREAM_STATS_RECEIVED_PACKETS = 4,
    ZP_STREAM_STATS_RECEIVED_BYTES = 5,
    ZP_STREAM_STATS_RECEIVED_RESENT_PACKETS = 6,
    ZP_STREAM_STATS_REORDERED_OR_LOST_PACKETS = 7,
    ZP_STREAM_STATS_USER_WRITE = 8,
    ZP_STREAM_STATS_USER_READ = 9,
    ZP_STREAM_STATS_RTT_MIN = 10,
    ZP_STREAM_STATS_RTT_MAX = 11,
    ZP_STREAM_STATS_RTT_AVG = 12,
    ZP_STREAM_STATS_CWND_MIN = 13,
    ZP_STREAM_STATS_CWND_MAX = 14,
    ZP_STREAM_STATS_CWND_AVG = 15,
    ZP_STREAM_STATS_SS_THRESHOLD_MIN = 16,
    ZP_STREAM_STATS_SS_THRESHOLD_MAX = 17,
    ZP_STREAM_STATS_SS_THRESHOLD_AVG = 18,
    ZP_STREAM_STATS_FLIGHT_SIZE_MIN = 19,
    ZP_STREAM_STATS_FLIGHT_SIZE_MAX = 20,
    ZP_STREAM_STATS_FLIGHT_SIZE_AVG = 21,
    ZP_STREAM_STATS_DURATION = 22,
    ZP_STREAM_STATS_STATUS = 23,
    ZP_STREAM_STATS_CP_ID = 24,
    ZP_STREAM_STATS_SP_ID = 25,
    ZP_STREAM_STATS_TAG = 26,
    ZP_STREAM_STATS_TIME_FIRST_MB_RECEIVED = 27,
    ZP_STREAM_STATS_TIME_FIRST_MB_SENT = 28,
    ZP_STREAM_STATS_TIMEOUTS = 29,
    ZP_STREAM_STATS_SEND_SEGMENT_ALLOC_FAILURES = 30
};

// Record codes of CONNECTION_INFO.
enum zp_payload_connection_info_e : uint8_t {
    ZP_CONNECTION_INFO_TYPE = 1,
    ZP_CONNECTION_INFO_DURATION = 2,
    ZP_CONNECTION_INFO_SENT_BYTES = 3,
    ZP_CONNECTION_INFO_SENT_PACKETS = 4,
    ZP_CONNECTION_INFO_RECEIVED_BYTES = 5,
    ZP_CONNECTION_INFO_RECEIVED_PACKETS = 6,
    ZP_CONNECTION_INFO_CLIENT_IP = 7,
    ZP_CONNECTION_INFO_DEVICE_IP = 8
};

// The state of a stream as its statistics report it.
enum zp_payload_stream_stats_status_e : uint8_t {
    ZP_STREAM_STATUS_OPEN = 1,
    ZP_STREAM_STATUS_CLOSED = 2,
    ZP_STREAM_STATUS_CLOSED_ABORTED = 3
};

// How a connection reached the device; also carried by CONNECT_STATS.
enum zp_payload_connect_stats_connection_type_e : uint8_t {
    ZP_CONNECTION_TYPE_CONNECTING = 0,
    ZP_CONNECTION_TYPE_LOCAL = 1,
    ZP_CONNECTION_TYPE_P2P = 2,
    ZP_CONNECTION_TYPE_UDP_RELAY = 3,
    ZP_CONNECTION_TYPE_TCP_RELAY = 4,
    ZP_CONNECTION_TYPE_HTTP_RELAY = 5,
    ZP_CONNECTION_TYPE_LOCAL_LEGACY = 6
};

// The name of a connection type; null for a value outside the table.
const char* connectionTypeName(uint8_t type);

// The name of value in a table that starts at `first`; null outside it.
template <size_t N>
const char* tableName(const char* const (&names)[N], unsigned first, unsigned value)
{
    if (value < first || value - first >= N)
        return nullptr;
    return names[value - first];
}

// The value kind of IPv4 address records: the first octet is the most
// significant byte.
struct SIIpV4
{
    explicit SIIpV4(uint32_t value) : address(value) {}
    uint32_t address;
};

// The abstract record.
class StatsInfo
{
public:
    virtual ~StatsInfo() = default;
    // The whole encoded record, head included.
    virtual size_t length() const = 0;
    // Writes the record; on false the head bytes may stay written.
    virtual bool encode(OBuffer& out) = 0;
    // The record's name, also its JSON key.
    virtual std::string name() const = 0;
    // The record's value alone.
    virtual Json::Value toJson() const = 0;
};

// Codecs per wire type W: unsigned char, unsigned short, unsigned int or
// std::string (a text without length prefix or terminator).
template <typename W>
struct SIDecode
{
    // The value at the start of the window; empty when the window is too short.
    static std::optional<W> decode(const IBuffer& window);
};

template <typename W>
struct SIEncode
{
    // The value's wire bytes; empty when the value cannot be carried.
    static std::optional<std::vector<uint8_t>> encode(const W& value);
};

template <typename W>
struct SILength
{
    static size_t length(const W& value);
};

// JSON rendering per value kind V.
template <typename V>
struct SIJson
{
    static Json::Value toJson(const V& value);
};

// Record names per record enumeration E; "unknown(n)" outside the table.
template <typename E>
struct SIName
{
    static std::string name(E code);
};

// One record kind: wire type W, value kind V (for the JSON rendering only),
// record code and the container's record enumeration E.
template <typename W, typename V, uint8_t Code, typename E>
class StatsInfoTemplate : public StatsInfo
{
public:
    typedef W wire_type;
    static constexpr uint8_t code = Code;

    // Enumeration and bool values are given as their byte.
    explicit StatsInfoTemplate(W value) : value_(std::move(value)) {}

    const W& value() const { return value_; }

    size_t length() const override { return SILength<W>::length(value_) + 2; }

    bool encode(OBuffer& out) override
    {
        const std::optional<std::vector<uint8_t>> bytes = SIEncode<W>::encode(value_);
        return bytes && out.write(code) && out.write(static_cast<uint8_t>(bytes->size() + 2)) &&
               out.write(*bytes);
    }

    std::string name() const override { return SIName<E>::name(static_cast<E>(code)); }

    Json::Value toJson() const override { return SIJson<V>::toJson(static_cast<V>(value_)); }

private:
    W value_;
};

struct StatsInfoHelper
{
    // The wire form of a record as a vector: code, size + 2 (low 8 bits), bytes.
    static std::vector<uint8_t> encodeHeader(uint8_t code, const std::vector<uint8_t>& value);
};

template <> std::optional<unsigned char> SIDecode<unsigned char>::decode(const IBuffer& window);
template <> std::optional<unsigned short> SIDecode<unsigned short>::decode(const IBuffer& window);
template <> std::optional<unsigned int> SIDecode<unsigned int>::decode(const IBuffer& window);
template <> std::optional<std::string> SIDecode<std::string>::decode(const IBuffer& window);

template <>
std::optional<std::vector<uint8_t>> SIEncode<unsigned char>::encode(const unsigned char& value);
template <>
std::optional<std::vector<uint8_t>> SIEncode<unsigned short>::encode(const unsigned short& value);
template <>
std::optional<std::vector<uint8_t>> SIEncode<unsigned int>::encode(const unsigned int& value);
template <>
std::optional<std::vector<uint8_t>> SIEncode<std::string>::encode(const std::string& value);

template <> size_t SILength<unsigned char>::length(const unsigned char& value);
template <> size_t SILength<unsigned short>::length(const unsigned short& value);
template <> size_t SILength<unsigned int>::length(const unsigned int& value);
template <> size_t SILength<std::string>::length(const std::string& value);

template <> Json::Value SIJson<unsigned char>::toJson(const unsigned char& value);
template <> Json::Value SIJson<unsigned short>::toJson(const unsigned short& value);
template <> Json::Value SIJson<unsigned int>::toJson(const unsigned int& value);
template <> Json::Value SIJson<std::string>::toJson(const std::string& value);
template <> Json::Value SIJson<bool>::toJson(const bool& value);
template <> Json::Value SIJson<SIIpV4>::toJson(const SIIpV4& value);
template <>
Json::Value SIJson<zp_payload_stream_stats_status_e>::toJson(
    const zp_payload_stream_stats_status_e& value);
template <>
Json::Value SIJson<zp_payload_connect_stats_connection_type_e>::toJson(
    const zp_payload_connect_stats_connection_type_e& value);

template <> std::string SIName<zp_payload_system_info_e>::name(zp_payload_system_info_e code);
template <> std::string SIName<zp_payload_stream_stats_e>::name(zp_payload_stream_stats_e code);
template <>
std::string SIName<zp_payload_connection_info_e>::name(zp_payload_connection_info_e code);

} // namespace zarvo
