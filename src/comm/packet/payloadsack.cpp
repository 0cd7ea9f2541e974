/*
 * Converts between a list of sequence ranges and the packet body. A sender constructs from ranges
 * and calls encode; a receiver constructs from a body, checks the state, and takes the ranges with
 * getSack.
 */
#include "comm/packet/payloadsack.h"

#include "base/log.h"
#include "comm/packet/decode_log_scope.h"

#include <algorithm>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

// The base is built before ranges_, so the size is read before the move. Both apply the same
// limit: 6 ranges give headLength + 32, matching the four pairs encode writes.
PayloadSack::PayloadSack(Ranges ranges)
    : Payload(SACK, 0, headLength + rangeLength * std::min(ranges.size(), maxRanges), ENCODABLE),
      ranges_(std::move(ranges))
{
    if (ranges_.size() > maxRanges)
        ranges_.resize(maxRanges);
}

PayloadSack::PayloadSack(const IBuffer& body)
{
    const size_t count = body.free() / rangeLength;
    for (size_t k = 0; k < count; ++k) {
        Range range;
        if (!(body.read(range.first) && body.read(range.second))) {
            ZLOG_DECODE_AT(LogMask::user1) << "Can't read Sack";
            return;
        }
        ranges_.push_back(range);
    }
    // An empty body also ends here, decoded with no ranges.
    state_ = DECODED;
}

bool PayloadSack::encode(OBuffer& out) const
{
    const uint8_t* start = out.getPos();
    if (!encodeHeader(out))
        return false;
    for (const Range& range : ranges_) {
        if (!(out.write(range.first) && out.write(range.second)))
            return rollBack(out, start);
    }
    return true;
}

std::ostream& PayloadSack::print(std::ostream& os) const
{
    printHeader(os, "SACK");
    os << "Pairs= " << ranges_.size() << "\n - ";
    for (const Range& range : ranges_)
        os << " [" << range.first << "," << range.second << "]";
    return os << "\n";
}

bool PayloadSack::getSack(Ranges& ranges) const
{
    ranges = ranges_;
    return true;
}

} // namespace zarvo
