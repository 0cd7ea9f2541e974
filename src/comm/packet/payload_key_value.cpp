/*
 * Stores string pairs as a plain run of length-prefixed keys and values; no count is written, so
 * the end of the body ends the list.
 */
#include "comm/packet/payload_key_value.h"

namespace zarvo {

namespace {
const size_t lengthFields = 4;
} // namespace

PayloadKeyValue::PayloadKeyValue(type_t type, const Pairs& pairs)
    : Payload(type, 0, lengthFor(pairs), ENCODABLE), pairs_(pairs)
{
}

PayloadKeyValue::PayloadKeyValue(type_t type, const IBuffer& body)
{
    // The base's decoding constructor takes no type, so it is set here.
    type_ = type;
    std::string key;
    std::string value;
    while (body.free() > 0 && body.readStringWithLength(key) && body.readStringWithLength(value))
        pairs_.emplace(key, value);
    state_ = DECODED;
}

size_t PayloadKeyValue::lengthFor(const Pairs& pairs)
{
    size_t length = headLength;
    for (const auto& pair : pairs)
        length += lengthFields + pair.first.size() + pair.second.size();
    // A pair "ab" and "cde" adds 4 + 2 + 3 = 9, for a payload of 13 bytes.
    return length;
}

bool PayloadKeyValue::encode(OBuffer& out) const
{
    const uint8_t* start = out.getPos();
    if (!encodeHeader(out))
        return false;
    for (const auto& pair : pairs_) {
        // Also takes back the head and the pairs already written.
        if (!(out.writeStringWithLength(pair.first) && out.writeStringWithLength(pair.second)))
            return rollBack(out, start);
    }
    return true;
}

std::ostream& PayloadKeyValue::print(std::ostream& os) const { return os; }

} // namespace zarvo
