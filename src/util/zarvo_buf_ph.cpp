#include "util/zarvo_buf_ph.h"

#include <algorithm>
#include <atomic>

namespace zarvo {

namespace {
// Atomic so that a printer installed while other threads log is seen whole.
std::atomic<ZarvoBufPH::Printer> printer_{&ZarvoBufPH::defaultPrinter};
} // namespace

ZarvoBufPH::Printer ZarvoBufPH::install(Printer printer) { return printer_.exchange(printer); }

std::ostream& ZarvoBufPH::currentPrinter(std::ostream& os, const ZarvoBufPH& dump)
{
    return printer_.load()(os, dump);
}

std::ostream& ZarvoBufPH::defaultPrinter(std::ostream& os, const ZarvoBufPH& dump)
{
    size_t shown = std::min<size_t>(dump.maxSize(), dump.size());
    return os << BufPH(dump.begin(), shown, 0);
}

} // namespace zarvo
