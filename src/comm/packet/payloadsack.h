// The SACK payload: the ranges (start, end) of sequence numbers that a stream
// receiver holds beyond its cumulative acknowledgement.
#pragma once

#include "comm/packet/payload.h"

#include <utility>
#include <vector>

namespace zarvo {

class PayloadSack : public Payload
{
public:
    typedef std::pair<uint32_t, uint32_t> Range;
    typedef std::vector<Range> Ranges;

    // The stream protocol acknowledges at most this many ranges per packet.
    static constexpr size_t maxRanges = 4;

    // Keeps the first maxRanges ranges.
    explicit PayloadSack(Ranges ranges);
    // Reads as many whole ranges as the body holds; trailing bytes stay unread.
    explicit PayloadSack(const IBuffer& body);

    bool encode(OBuffer& out) const override;
    std::ostream& print(std::ostream& os) const override;
    // Replaces ranges with the carried ones.
    virtual bool getSack(Ranges& ranges) const;

private:
    static constexpr size_t rangeLength = 8;

    Ranges ranges_;
};

} // namespace zarvo
