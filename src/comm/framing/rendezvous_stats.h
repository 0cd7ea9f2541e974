// What one rendezvous (hole punching) did, carried on to the connection statistics.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <ostream>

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
    // The device's address on the path found; 0.0.0.0 when none was found.
    boost::asio::ip::address deviceAddress = boost::asio::ip::address_v4::any();
};

// One line without a line end.
std::ostream& operator<<(std::ostream& os, const RendezvousStats& stats);

} // namespace zarvo
