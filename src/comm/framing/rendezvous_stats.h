// What one rendezvous (hole punching) did, carried on to the connection statistics.
#pragma once

#include <cstdint>

namespace zarvo {

struct RendezvousStats
{
    int32_t socketsOpened = 0;
    int32_t portsOpened = 0;
    // The whole flags byte of each side's IPX data; its low nibble is the NAT type.
    uint8_t clientNatType = 0;
    uint8_t deviceNatType = 0;
    // True when port or socket guessing was switched on for either side.
    bool rendezvousType = false;
};

} // namespace zarvo
