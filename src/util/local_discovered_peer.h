// The record of one device found on the LAN: its id, its kind, where to reach
// it, what it told about itself and the local address on which it was heard.
// Records order by device id alone, so a set holds one record per device.
#pragma once

#include "util/microinfo.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <string>

namespace zarvo {

struct LocalDiscoveredPeer
{
    // The announced peer types; other values are kept as they come.
    enum : uint8_t { MicroDevice = 1, ServerPeer = 2, GSP = 3 };

    std::string deviceId;
    uint8_t peerType = 0;
    boost::asio::ip::udp::endpoint endpoint{boost::asio::ip::address_v4::any(), 0};
    MicroInfo deviceInfo;
    boost::asio::ip::address localAddress{boost::asio::ip::address_v4::any()};

    bool operator<(const LocalDiscoveredPeer& other) const { return deviceId < other.deviceId; }
};

} // namespace zarvo
