// The record sequence of a statistics container payload and the codec that
// SYSTEM_INFO, STREAM_STATS and CONNECTION_INFO share.
#pragma once

#include "comm/packet/payload.h"
#include "comm/packet/stats_info.h"

#include <json/value.h>

#include <memory>
#include <vector>

namespace zarvo {

class StatsRecordList
{
public:
    typedef std::vector<std::shared_ptr<StatsInfo>> Records;
    // Makes the record of a code from a window over its value bytes; empty
    // when the code is unknown or the value does not decode.
    typedef std::shared_ptr<StatsInfo> (*Factory)(const IBuffer& window, uint8_t code);

    StatsRecordList() = default;
    // Reads records until the body is used up; never fails.
    StatsRecordList(const IBuffer& body, Factory factory);

    // Appends the record; a null record is ignored.
    void add(std::shared_ptr<StatsInfo> record);
    const Records& records() const { return records_; }

    // The records' encoded bytes.
    size_t length() const;
    // Writes the payload's head and the records, or returns false with the
    // writer back where it was.
    bool encode(const Payload& payload, OBuffer& out) const;
    // Sets one member per record name in value; a later record of a name wins.
    Json::Value toJson(Json::Value value) const;

private:
    Records records_;
};

// The record of class Record decoded from its value window; empty when the
// window is too short for the value.
template <class Record>
std::shared_ptr<StatsInfo> decodeStatsRecord(const IBuffer& window)
{
    const auto value = SIDecode<typename Record::wire_type>::decode(window);
    if (!value)
        return {};
    return std::make_shared<Record>(*value);
}

typedef std::shared_ptr<StatsInfo> (*StatsRecordDecoder)(const IBuffer& window);

} // namespace zarvo
