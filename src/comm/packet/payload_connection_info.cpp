#include "comm/packet/payload_connection_info.h"

#include "base/log.h"
#include "comm/packet/decode_log_scope.h"

#include <iterator>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {

// Indexed by code - 1.
const StatsRecordDecoder connectionInfoDecoders[] = {
    &decodeStatsRecord<ConnectionInfoType>,
    &decodeStatsRecord<ConnectionInfoDuration>,
    &decodeStatsRecord<ConnectionInfoSentBytes>,
    &decodeStatsRecord<ConnectionInfoSentPackets>,
    &decodeStatsRecord<ConnectionInfoReceivedBytes>,
    &decodeStatsRecord<ConnectionInfoReceivedPackets>,
    &decodeStatsRecord<ConnectionInfoClientIp>,
    &decodeStatsRecord<ConnectionInfoDeviceIp>};

} // namespace

PayloadConnectionInfo::PayloadConnectionInfo()
    : Payload(CONNECTION_INFO, 0, headLength, ENCODABLE)
{
}

PayloadConnectionInfo::PayloadConnectionInfo(const IBuffer& body)
    : Payload(CONNECTION_INFO, 0, headLength, DECODED), records_(body, &createConnectionInfo)
{
}

std::shared_ptr<StatsInfo> PayloadConnectionInfo::createConnectionInfo(const IBuffer& window,
                                                                       uint8_t code)
{
    if (code >= 1 && code <= std::size(connectionInfoDecoders))
        return connectionInfoDecoders[code - 1](window);
    ZLOG_DECODE_ERROR << "Unknown connection info type " << unsigned(code);
    return {};
}

void PayloadConnectionInfo::addConnectionInfo(std::shared_ptr<StatsInfo> record)
{
    records_.add(std::move(record));
}

size_t PayloadConnectionInfo::length() const { return headLength + records_.length(); }

bool PayloadConnectionInfo::encode(OBuffer& out) const { return records_.encode(*this, out); }

std::ostream& PayloadConnectionInfo::print(std::ostream& os) const { return os; }

Json::Value PayloadConnectionInfo::toJson() const { return toJson(Json::Value()); }

Json::Value PayloadConnectionInfo::toJson(Json::Value value) const
{
    return records_.toJson(std::move(value));
}

} // namespace zarvo
