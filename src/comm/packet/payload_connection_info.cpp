/*
 * Builds and reads the CONNECTION_INFO payload by giving the statistics record base the two things
 * it lacks: the type code and a factory for single records. The decoding constructor passes
 * createConnectionInfo down, and that function looks the record's code up in a table of decoders,
 * one for each record type.
 */
#include "comm/packet/payload_connection_info.h"

#include <iterator>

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

PayloadConnectionInfo::PayloadConnectionInfo() : StatsRecordPayload(CONNECTION_INFO) {}

PayloadConnectionInfo::PayloadConnectionInfo(const IBuffer& body)
    : StatsRecordPayload(CONNECTION_INFO, body, &createConnectionInfo)
{
}

std::shared_ptr<StatsInfo> PayloadConnectionInfo::createConnectionInfo(const IBuffer& window,
                                                                       uint8_t code)
{
    // std::size keeps the bound in step with the table. Code 3, for example, selects entry 2, the
    // sent bytes.
    return decodeCodedStatsRecord(connectionInfoDecoders, std::size(connectionInfoDecoders), window, code,
                                  "connection info");
}

void PayloadConnectionInfo::addConnectionInfo(std::shared_ptr<StatsInfo> record)
{
    addRecord(std::move(record));
}

} // namespace zarvo
