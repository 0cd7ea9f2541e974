// Printers that put a packet into a log line: the one-line summary, the full
// form, and the byte-dump printer that shows logged bytes as packets.
#pragma once

#include "comm/packet/packet.h"
#include "util/zarvo_buf_ph.h"

#include <ostream>

namespace zarvo {

// The one-line summary; made inside a log statement, it must not outlive the packet.
class PacketHdrPH
{
public:
    PacketHdrPH(const Packet& packet, bool shortForm) : packet_(packet), shortForm_(shortForm) {}

    friend std::ostream& operator<<(std::ostream& os, const PacketHdrPH& summary);

private:
    const Packet& packet_;
    bool shortForm_;
};

// The full form of a packet, as Packet::print writes it.
class PacketPH
{
public:
    explicit PacketPH(const Packet& packet) : packet_(packet) {}

    friend std::ostream& operator<<(std::ostream& os, const PacketPH& full)
    {
        return full.packet_.print(os);
    }

private:
    const Packet& packet_;
};

// The same full form, for callers that name the body.
using PacketBodyPH = PacketPH;

// Writes the bytes of a dump as the packets they hold, with a hex dump of
// whatever does not frame as a packet.
std::ostream& packet_printer(std::ostream& os, const ZarvoBufPH& dump);

// Makes packet_printer the process-wide dump printer; returns the one before.
ZarvoBufPH::Printer installPacketPrinter();

} // namespace zarvo
