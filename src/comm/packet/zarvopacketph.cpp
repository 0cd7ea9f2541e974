/*
 * Prints packets for log lines, as a one-line summary or by cutting dumped bytes into packets.
 * Once installed, packet_printer handles the dumps given to ZarvoBufPH.
 */
#include "comm/packet/zarvopacketph.h"

#include <algorithm>

namespace zarvo {

std::ostream& operator<<(std::ostream& os, const PacketHdrPH& summary)
{
    const Packet& packet = summary.packet_;
    const Header& header = packet.header();
    if (!summary.shortForm_)
        os << header.nsi() << " ";
    os << header.strtype() << " " << header.strreqrsp();
    if (!summary.shortForm_) {
        os << "[v" << unsigned(header.version()) << ",#" << header.sequence();
        // The third field shows only when nonzero, as in "[v2,#7,1]" against "[v2,#7]".
        if (header.getRetrans() != 0)
            os << "," << unsigned(header.getRetrans());
        os << "]";
    }
    return os << ", " << header.length() << " bytes";
}

namespace {

void dumpAtMost(std::ostream& os, const uint8_t* bytes, size_t count, unsigned maxSize)
{
    os << BufPH(bytes, std::min<size_t>(count, maxSize), 0);
}

} // namespace

std::ostream& packet_printer(std::ostream& os, const ZarvoBufPH& dump)
{
    const uint8_t* next = dump.begin();
    size_t remaining = dump.size();
    while (remaining > 0) {
        const size_t length = Packet::lengthFromBuffer(next, remaining);
        // Without a length there is no next packet start to step to, so the whole rest goes into
        // one dump, cut at maxSize.
        if (length == 0) {
            dumpAtMost(os, next, remaining, dump.maxSize());
            break;
        }
        Packet packet(gsl::span<const uint8_t>(next, length), Endpoint());
        if (packet.isValid()) {
            packet.readPayloads();
            packet.print(os);
        } else {
            // The length is known even though the packet is invalid, so the loop can go on with
            // the bytes behind it.
            dumpAtMost(os, next, length, dump.maxSize());
        }
        next += length;
        remaining -= length;
    }
    return os;
}

ZarvoBufPH::Printer installPacketPrinter() { return ZarvoBufPH::install(&packet_printer); }

} // namespace zarvo
