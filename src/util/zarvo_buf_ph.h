// A byte dump whose format can be replaced process-wide, so that bytes on the
// wire can be logged as the packets they hold once a packet printer exists.
#pragma once

#include "util/buffer.h"

#include <cstdint>
#include <ostream>

namespace zarvo {

class ZarvoBufPH : public BufAccess
{
public:
    // A printer must accept any bytes, use only begin(), size(), maxSize() and
    // level(), write to the stream and return it.
    using Printer = std::ostream& (*)(std::ostream& os, const ZarvoBufPH& dump);

    ZarvoBufPH(const uint8_t* bytes, size_t length, int32_t level, unsigned maxSize)
        : BufAccess(bytes, length), maxSize_(maxSize), level_(level)
    {
    }
    ZarvoBufPH(const char* chars, size_t length, int32_t level, unsigned maxSize)
        : BufAccess(chars, length), maxSize_(maxSize), level_(level)
    {
    }

    unsigned maxSize() const { return maxSize_; }
    int32_t level() const { return level_; }

    // Makes printer the process-wide printer and returns the one it replaced.
    static Printer install(Printer printer);
    static std::ostream& currentPrinter(std::ostream& os, const ZarvoBufPH& dump);
    // A plain hexadecimal dump of at most maxSize() bytes.
    static std::ostream& defaultPrinter(std::ostream& os, const ZarvoBufPH& dump);

private:
    unsigned maxSize_;
    int32_t level_;
};

inline std::ostream& operator<<(std::ostream& os, const ZarvoBufPH& dump)
{
    return ZarvoBufPH::currentPrinter(os, dump);
}

} // namespace zarvo
