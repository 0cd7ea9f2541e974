/*
 * Recovers an IPv4 address from one that is IPv4 already or is an IPv6 address carrying it in its
 * last four bytes, behind a mapped or compatible prefix; others yield none.
 */
#include "util/ip_converter.h"

#include <algorithm>

namespace zarvo {

namespace {

using V6Bytes = boost::asio::ip::address_v6::bytes_type;

bool zeroPrefix(const V6Bytes& bytes, size_t count)
{
    return std::all_of(bytes.begin(), bytes.begin() + count, [](unsigned char b) { return b == 0; });
}

bool isV4Mapped(const V6Bytes& bytes)
{
    return zeroPrefix(bytes, 10) && bytes[10] == 0xFF && bytes[11] == 0xFF;
}

// :: and ::1 are the unspecified and loopback addresses, not embedded IPv4 ones.
bool isV4Compatible(const V6Bytes& bytes)
{
    // ::2 has 15 zero bytes and a last byte above 1, so it counts as 0.0.0.2.
    return zeroPrefix(bytes, 15) ? bytes[15] > 1 : zeroPrefix(bytes, 12);
}

} // namespace

boost::optional<boost::asio::ip::address_v4>
IpConverter::convertToIpV4(const boost::asio::ip::address& address)
{
    if (address.is_v4())
        return address.to_v4();
    V6Bytes bytes = address.to_v6().to_bytes();
    if (!isV4Mapped(bytes) && !isV4Compatible(bytes))
        return boost::none;
    return boost::asio::ip::address_v4({bytes[12], bytes[13], bytes[14], bytes[15]});
}

} // namespace zarvo
