/*
 * Turns the body of a statistics payload into records and writes records back behind the payload's
 * head. Reading is lenient and goes on after a bad record, while writing succeeds as a whole or
 * reports failure. StatsRecordPayload passes its work on to a StatsRecordList, and the factory
 * given at construction decides which record a code becomes.
 */
#include "comm/packet/stats_record_list.h"

#include "base/log.h"
#include "comm/packet/decode_log_scope.h"
#include "comm/packet/payload_encode_failure.h"

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {
const size_t recordHeadLength = 2;
// Where the u16 length lies, counted from the start of the payload's head.
const size_t lengthFieldOffset = 2;
} // namespace

StatsRecordList::StatsRecordList(const IBuffer& body, Factory factory)
{
    // Every turn consumes at least the two head bytes, so the loop ends.
    while (body.free() > 0) {
        uint8_t code = 0;
        uint8_t recordLength = 0;
        // A lone last byte is taken as a code; the length read then fails and the loop finds the
        // body empty.
        if (!(body.read(code) && body.read(recordLength)))
            continue;
        // A length that cannot hold its own head, or that points past the end,
        // drops the record; the bytes after its head are read as the next one.
        const bool valueFits =
            recordLength >= recordHeadLength && recordLength - recordHeadLength <= body.free();
        // Length 6 gives a 4-byte value. With a length of 0 or 1, or one past the end, the factory
        // is still called, but with an empty window.
        const size_t valueLength = valueFits ? recordLength - recordHeadLength : 0;
        IBuffer window(body, valueLength);
        add(factory(window, code));
        // The body moves on by the stated length, however much of the window the factory used.
        if (valueFits)
            body.skip(valueLength);
    }
}

void StatsRecordList::add(std::shared_ptr<StatsInfo> record)
{
    if (record)
        records_.push_back(std::move(record));
}

size_t StatsRecordList::length() const
{
    size_t total = 0;
    for (const auto& record : records_)
        total += record->length();
    return total;
}

bool StatsRecordList::encode(const Payload& payload, OBuffer& out) const
{
    // Kept for two uses: measuring the payload once it is written, and handing its start to the
    // failure path.
    const uint8_t* start = out.getPos();
    bool written = payload.encodeHeader(out);
    for (auto record = records_.begin(); written && record != records_.end(); ++record)
        written = (*record)->encode(out);
    if (written) {
        // The total is known only after the last record, so it is written over the field in the
        // head. A payload that starts at offset 16 of the writer has the field at offset 18.
        const size_t offset = static_cast<size_t>(start - out.start()) + lengthFieldOffset;
        OBuffer lengthField(out, offset, sizeof(uint16_t));
        written = lengthField.write(static_cast<uint16_t>(out.getPos() - start));
    }
    return written || logEncodeFailure(out, start);
}

Json::Value StatsRecordList::toJson(Json::Value value) const
{
    for (const auto& record : records_)
        value[record->name()] = record->toJson();
    return value;
}

StatsRecordPayload::StatsRecordPayload(type_t type) : Payload(type, 0, headLength, ENCODABLE) {}

StatsRecordPayload::StatsRecordPayload(type_t type, const IBuffer& body, StatsRecordList::Factory factory)
    : Payload(type, 0, headLength, DECODED), records_(body, factory)
{
}

// Summed on each call, so records added after construction count.
size_t StatsRecordPayload::length() const { return headLength + records_.length(); }

bool StatsRecordPayload::encode(OBuffer& out) const { return records_.encode(*this, out); }

std::ostream& StatsRecordPayload::print(std::ostream& os) const { return os; }

Json::Value StatsRecordPayload::toJson() const { return toJson(Json::Value()); }

Json::Value StatsRecordPayload::toJson(Json::Value value) const { return records_.toJson(std::move(value)); }

void StatsRecordPayload::addRecord(std::shared_ptr<StatsInfo> record) { records_.add(std::move(record)); }

std::shared_ptr<StatsInfo> decodeCodedStatsRecord(const StatsRecordDecoder* decoders, size_t count,
                                                  const IBuffer& window, uint8_t code, const char* kind)
{
    // The check also keeps code 0 from indexing before the table; code 3 uses decoders[2].
    if (code >= 1 && code <= count)
        return decoders[code - 1](window);
    ZLOG_DECODE_ERROR << "Unknown " << kind << " type " << unsigned(code);
    return {};
}

} // namespace zarvo
