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

// A statistics container payload: its head, then its records.
class StatsRecordPayload : public Payload
{
public:
    const StatsRecordList::Records& records() const { return records_.records(); }

    size_t length() const override;
    bool encode(OBuffer& out) const override;
    // Prints nothing: the records show only in the JSON form.
    std::ostream& print(std::ostream& os) const override;
    // One member per record name; null without records.
    Json::Value toJson() const;
    // Adds one member per record name to value and returns the result.
    Json::Value toJson(Json::Value value) const;

protected:
    // Empty, to be filled before sending.
    explicit StatsRecordPayload(type_t type);
    // Reads every record of the body; never fails.
    StatsRecordPayload(type_t type, const IBuffer& body, StatsRecordList::Factory factory);

    // Appends the record; a null record is ignored.
    void addRecord(std::shared_ptr<StatsInfo> record);

private:
    StatsRecordList records_;
};

typedef std::shared_ptr<StatsInfo> (*StatsRecordDecoder)(const IBuffer& window);

// The record of `code` from a table of `count` decoders that starts at code
// 1; empty when the decoder finds the window too short, or, after a decode
// error line naming the payload's `kind` of record, when the table has no
// such code.
std::shared_ptr<StatsInfo> decodeCodedStatsRecord(const StatsRecordDecoder* decoders, size_t count,
                                                  const IBuffer& window, uint8_t code, const char* kind);

} // namespace zarvo
