// The CONNECTION_INFO payload: statistics records of one connection (type,
// duration, counters, addresses).
#pragma once

#include "comm/packet/stats_record_list.h"

namespace zarvo {

// The code is part of the type, so two counters with different codes are different classes even
// though their values have the same form. That lets the decoder table name each record kind by
// type alone.
template <uint8_t Code>
using ConnectionInfoCounter =
    StatsInfoTemplate<unsigned int, unsigned int, Code, zp_payload_connection_info_e>;
// Differs from the counter only in its second type, SIIpV4 in place of unsigned int.
template <uint8_t Code>
using ConnectionInfoAddress =
    StatsInfoTemplate<unsigned int, SIIpV4, Code, zp_payload_connection_info_e>;

using ConnectionInfoType =
    StatsInfoTemplate<unsigned char, zp_payload_connect_stats_connection_type_e,
                      ZP_CONNECTION_INFO_TYPE, zp_payload_connection_info_e>;
using ConnectionInfoDuration = ConnectionInfoCounter<ZP_CONNECTION_INFO_DURATION>;
using ConnectionInfoSentBytes = ConnectionInfoCounter<ZP_CONNECTION_INFO_SENT_BYTES>;
using ConnectionInfoSentPackets = ConnectionInfoCounter<ZP_CONNECTION_INFO_SENT_PACKETS>;
using ConnectionInfoReceivedBytes = ConnectionInfoCounter<ZP_CONNECTION_INFO_RECEIVED_BYTES>;
using ConnectionInfoReceivedPackets = ConnectionInfoCounter<ZP_CONNECTION_INFO_RECEIVED_PACKETS>;
using ConnectionInfoClientIp = ConnectionInfoAddress<ZP_CONNECTION_INFO_CLIENT_IP>;
using ConnectionInfoDeviceIp = ConnectionInfoAddress<ZP_CONNECTION_INFO_DEVICE_IP>;

// Has no data members of its own; the records are kept by StatsRecordPayload.
class PayloadConnectionInfo : public StatsRecordPayload
{
public:
    PayloadConnectionInfo();
    // Reads every record of the body; never fails.
    explicit PayloadConnectionInfo(const IBuffer& body);

    void addConnectionInfo(std::shared_ptr<StatsInfo> record);

    // Static so that its address can go to the base constructor, which runs before this class's
    // part of the object exists.
    static std::shared_ptr<StatsInfo> createConnectionInfo(const IBuffer& window, uint8_t code);
};

} // namespace zarvo
