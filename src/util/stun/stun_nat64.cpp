/*
 * Derives the NAT64 verdict and prefix from the first two resolved IPv6 addresses and prints it as
 * one line.
 */
#include "util/stun/stun_nat64.h"

#include <algorithm>

namespace zarvo {
namespace stun {

Nat64TestResult::Nat64TestResult(const std::vector<boost::asio::ip::address_v6>& addresses)
{
    present = !addresses.empty();
    // A single address shows presence but cannot confirm a prefix, so predictable stays false.
    if (addresses.size() < 2)
        return;
    const auto first = addresses[0].to_bytes();
    const auto second = addresses[1].to_bytes();
    // RFC 7050 names resolve to 192.0.0.170 and .171, embedded in the last 32 bits.
    predictable = std::equal(first.begin(), first.begin() + 12, second.begin()) && first[12] == 192 &&
                  first[13] == 0 && first[14] == 0;
    // Clearing the last four bytes turns 64:ff9b::c000:aa into 64:ff9b::. This happens even for an
    // unpredictable prefix, so check predictable before using it.
    auto prefixBytes = first;
    std::fill(prefixBytes.begin() + 12, prefixBytes.end(), 0);
    prefix = boost::asio::ip::address_v6(prefixBytes);
}

std::ostream& operator<<(std::ostream& os, const Nat64TestResult& result)
{
    if (!result.present)
        return os << "No Nat64 available.";
    os << "Nat64 Present";
    if (result.predictable)
        return os << " the Nat64 prefix is predictable the prefix is " << result.prefix;
    return os << " the Nat64 prefix is not predictable";
}

} // namespace stun
} // namespace zarvo
