// What the NAT64 detection found, and its compact form for statistics.
#pragma once

#include <boost/asio/ip/address_v6.hpp>

#include <ostream>
#include <vector>

namespace zarvo {
namespace stun {

// Whether a NAT64 sits in the path and whether its address prefix can be derived.
struct Nat64TestResult
{
    Nat64TestResult() = default;
    // From the IPv6 answers for the well-known name, in answer order: the
    // prefix is predictable when the first two agree in their /96 and the
    // first embeds an address of 192.0.0.0/24. Later answers are not examined.
    explicit Nat64TestResult(const std::vector<boost::asio::ip::address_v6>& addresses);

    bool predictable = false;
    bool present = false;
    boost::asio::ip::address_v6 prefix; // the /96, last four bytes zero
};

// The report line, without a line break.
std::ostream& operator<<(std::ostream& os, const Nat64TestResult& result);

// The statistics form of a Nat64TestResult.
enum class Nat64Type { NOT_PRESENT = 1, UNPREDICTABLE = 2, PREDICTABLE = 3 };

} // namespace stun
} // namespace zarvo
