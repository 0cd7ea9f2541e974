#include "comm/packet/stats_record_list.h"

#include "comm/packet/payload_encode_failure.h"

namespace zarvo {

namespace {
const size_t recordHeadLength = 2;
const size_t lengthFieldOffset = 2;
} // namespace

StatsRecordList::StatsRecordList(const IBuffer& body, Factory factory)
{
    // Every turn consumes at least the two head bytes, so the loop ends.
    while (body.free() > 0) {
        uint8_t code = 0;
        uint8_t recordLength = 0;
        if (!(body.read(code) && body.read(recordLength)))
            continue;
        // A length that cannot hold its own head, or that points past the end,
        // drops the record; the bytes after its head are read as the next one.
        const bool valueFits =
            recordLength >= recordHeadLength && recordLength - recordHeadLength <= body.free();
        const size_t valueLength = valueFits ? recordLength - recordHeadLength : 0;
        IBuffer window(body, valueLength);
        add(factory(window, code));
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
    const uint8_t* start = out.getPos();
    bool written = payload.encodeHeader(out);
    for (auto record = records_.begin(); written && record != records_.end(); ++record)
        written = (*record)->encode(out);
    if (written) {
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

} // namespace zarvo
