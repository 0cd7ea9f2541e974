// The IPv4 form of an address, for encoders that carry IPv4 only.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/optional.hpp>

namespace zarvo {

struct IpConverter
{
    // An IPv4 address as it is; the embedded address of an IPv4-mapped or
    // IPv4-compatible IPv6 address (:: and ::1 are not compatible); else nothing.
    static boost::optional<boost::asio::ip::address_v4>
    convertToIpV4(const boost::asio::ip::address& address);
};

} // namespace zarvo
