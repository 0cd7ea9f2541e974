#include "comm/packet/payload_stream_stats.h"

#include "base/log.h"
#include "comm/packet/decode_log_scope.h"

#include <iterator>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {

// Indexed by code - 1.
const StatsRecordDecoder streamStatsDecoders[] = {
    &decodeStatsRecord<StreamStatsCounter<ZP_STREAM_STATS_SENT_PACKETS>>,
    &decodeStatsRecord<StreamStatsCounter<ZP_STREAM_STATS_SENT_BYTES>>,
    &decodeStatsRecord<StreamStatsCounter<ZP_STREAM_STATS_SENT_RESENT_PACKETS>>,
    &decodeStatsRecord<StreamStatsCounter<ZP_STREAM_STATS_RECEIVED_PACKETS>>,
    &decodeStatsRecord<StreamStatsCounter<ZP_STREAM_STATS_RECEIVED_BYTES>>,
    &decodeStatsRecord<StreamStatsCounter<ZP_STREAM_STATS_RECEIVED_RESENT_PACKETS>>,
    &decodeStatsRecord<StreamStatsCounter<ZP_STREAM_STATS_REORDERED_OR_LOST_PACKETS>>,
    &decodeStatsRecord<StreamStatsCounter<ZP_STREAM_STATS_USER_WRITE>>,
    &decodeStatsRecord<StreamStatsCounter<ZP_STREAM_STATS_USER_READ>>,
    &decodeStatsRecord<StreamStatsGauge<ZP_STREAM_STATS_RTT_MIN>>,
    &decodeStatsRecord<StreamStatsGauge<ZP_STREAM_STATS_RTT_MAX>>,
    &decodeStatsRecord<StreamStatsGauge<ZP_STREAM_STATS_RTT_AVG>>,
    &decodeStatsRecord<StreamStatsGauge<ZP_STREAM_STATS_CWND_MIN>>,
    &decodeStatsRecord<StreamStatsGauge<ZP_STREAM_STATS_CWND_MAX>>,
    &decodeStatsRecord<StreamStatsGauge<ZP_STREAM_STATS_CWND_AVG>>,
    &decodeStatsRecord<StreamStatsGauge<ZP_STREAM_STATS_SS_THRESHOLD_MIN>>,
    &decodeStatsRecord<StreamStatsGauge<ZP_STREAM_STATS_SS_THRESHOLD_MAX>>,
    &decodeStatsRecord<StreamStatsGauge<ZP_STREAM_STATS_SS_THRESHOLD_AVG>>,
    &decodeStatsRecord<StreamStatsGauge<ZP_STREAM_STATS_FLIGHT_SIZE_MIN>>,
    &decodeStatsRecord<StreamStatsGauge<ZP_STREAM_STATS_FLIGHT_SIZE_MAX>>,
    &decodeStatsRecord<StreamStatsGauge<ZP_STREAM_STATS_FLIGHT_SIZE_AVG>>,
    &decodeStatsRecord<StreamStatsCounter<ZP_STREAM_STATS_DURATION>>,
    &decodeStatsRecord<StreamStatsStatus>,
    &decodeStatsRecord<StreamStatsGauge<ZP_STREAM_STATS_CP_ID>>,
    &decodeStatsRecord<StreamStatsGauge<ZP_STREAM_STATS_SP_ID>>,
    &decodeStatsRecord<StreamStatsGauge<ZP_STREAM_STATS_TAG>>,
    &decodeStatsRecord<StreamStatsCounter<ZP_STREAM_STATS_TIME_FIRST_MB_RECEIVED>>,
    &decodeStatsRecord<StreamStatsCounter<ZP_STREAM_STATS_TIME_FIRST_MB_SENT>>,
    &decodeStatsRecord<StreamStatsCounter<ZP_STREAM_STATS_TIMEOUTS>>,
    &decodeStatsRecord<StreamStatsCounter<ZP_STREAM_STATS_SEND_SEGMENT_ALLOC_FAILURES>>};

} // namespace

PayloadStreamStats::PayloadStreamStats() : Payload(STREAM_STATS, 0, headLength, ENCODABLE) {}

PayloadStreamStats::PayloadStreamStats(const IBuffer& body)
    : Payload(STREAM_STATS, 0, headLength, DECODED), records_(body, &createStreamStat)
{
}

std::shared_ptr<StatsInfo> PayloadStreamStats::createStreamStat(const IBuffer& window, uint8_t code)
{
    if (code >= 1 && code <= std::size(streamStatsDecoders))
        return streamStatsDecoders[code - 1](window);
    ZLOG_DECODE_ERROR << "Unknown stream stats type " << unsigned(code);
    return {};
}

void PayloadStreamStats::addStreamStats(std::shared_ptr<StatsInfo> record)
{
    records_.add(std::move(record));
}

size_t PayloadStreamStats::length() const { return headLength + records_.length(); }

bool PayloadStreamStats::encode(OBuffer& out) const { return records_.encode(*this, out); }

std::ostream& PayloadStreamStats::print(std::ostream& os) const { return os; }

Json::Value PayloadStreamStats::toJson() const { return records_.toJson(Json::Value()); }

} // namespace zarvo
