/*
 * Ties each stream statistics code to the function that decodes its record and leaves the walking
 * of the record list to the StatsRecordPayload base. The tie is by position in the table, so a
 * decoder put in the middle shifts the codes of those after it. On receipt the constructor gives
 * the base createStreamStat as a callback, which looks the code up. A payload for sending starts
 * empty and takes its records through addStreamStats.
 */
#include "comm/packet/payload_stream_stats.h"

#include <iterator>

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

PayloadStreamStats::PayloadStreamStats() : StatsRecordPayload(STREAM_STATS) {}

// createStreamStat is static, so its plain address can serve as the callback while this object is
// still being built.
PayloadStreamStats::PayloadStreamStats(const IBuffer& body)
    : StatsRecordPayload(STREAM_STATS, body, &createStreamStat)
{
}

std::shared_ptr<StatsInfo> PayloadStreamStats::createStreamStat(const IBuffer& window, uint8_t code)
{
    // The table's 30 entries stand for codes 1 to 30: code 1 selects entry 0 and code 30 entry 29.
    // The count comes from the array itself, so an appended decoder needs no second edit here.
    return decodeCodedStatsRecord(streamStatsDecoders, std::size(streamStatsDecoders), window, code, "stream stats");
}

void PayloadStreamStats::addStreamStats(std::shared_ptr<StatsInfo> record)
{
    // The parameter is a copy of the caller's pointer, so it can be moved on; it must not be read
    // after this.
    addRecord(std::move(record));
}

} // namespace zarvo
