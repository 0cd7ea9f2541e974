// The STREAM_STATS payload: statistics records of one reliable stream.
#pragma once

#include "comm/packet/stats_record_list.h"

namespace zarvo {

template <uint8_t Code>
using StreamStatsCounter =
    StatsInfoTemplate<unsigned int, unsigned int, Code, zp_payload_stream_stats_e>;
template <uint8_t Code>
using StreamStatsGauge =
    StatsInfoTemplate<unsigned short, unsigned short, Code, zp_payload_stream_stats_e>;
using StreamStatsStatus = StatsInfoTemplate<unsigned char, zp_payload_stream_stats_status_e,
                                            ZP_STREAM_STATS_STATUS, zp_payload_stream_stats_e>;

class PayloadStreamStats : public StatsRecordPayload
{
public:
    PayloadStreamStats();
    // Reads every record of the body; never fails.
    explicit PayloadStreamStats(const IBuffer& body);

    void addStreamStats(std::shared_ptr<StatsInfo> record);

    static std::shared_ptr<StatsInfo> createStreamStat(const IBuffer& window, uint8_t code);
};

} // namespace zarvo
