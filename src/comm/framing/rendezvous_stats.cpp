/*
 * Prints only the two guessing counters and the flag; NAT types and device address stay out.
 */
#include "comm/framing/rendezvous_stats.h"

namespace zarvo {

std::ostream& operator<<(std::ostream& os, const RendezvousStats& stats)
{
    return os << "Rendezvous stats. Ports opened " << stats.portsOpened << ", Sockets opened "
              << stats.socketsOpened << ", rendezvous type " << (stats.rendezvousType ? 1 : 0);
}

} // namespace zarvo
