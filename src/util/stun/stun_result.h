// The outcome of one analysis of the local NAT, and the printed names of its
// classifications.
#pragma once

#include "util/stun/stun_nat64.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <ostream>
#include <set>

namespace zarvo {
namespace stun {

// How the NAT maps an internal endpoint to external ones.
enum class StunMappingType {
    BLOCKED = 1,
    NO_NAT = 2,
    NAT = 3,
    INDEPENDENT = 4,
    ADDRESS_DEPENDENT = 5,
    PORT_DEPENDENT = 6
};

// Which senders the NAT lets through to a mapping; PENDING when it was not tested.
enum class StunFilteringType {
    PENDING = 1,
    INDEPENDENT = 2,
    ADDRESS_DEPENDENT = 3,
    PORT_DEPENDENT = 4
};

struct StunResult
{
    Nat64TestResult nat64;
    StunFilteringType filteringType = StunFilteringType::PENDING;
    StunMappingType mappingType = StunMappingType::BLOCKED;
    // Empty when the defect-firewall test did not run.
    boost::optional<bool> missingRouterFirewall;
    bool portPreserving = false;
    bool hairpin = false;
    bool genericNatAlg = false;
    bool globalIpChanges = false;
    // Endpoints not learned are 0.0.0.0:0.
    boost::asio::ip::udp::endpoint localEndpoint;
    boost::asio::ip::udp::endpoint mappedEndpoint;
    boost::asio::ip::udp::endpoint changedAddressEndpoint;
    boost::asio::ip::udp::endpoint changedPortEndpoint;
    uint32_t dnsLatency = 0; // milliseconds
    uint32_t udpLatency = 0; // milliseconds
    std::set<boost::asio::ip::udp::endpoint> servers;
    boost::asio::ip::udp::endpoint fastestServer;
};

// Each writes the value's name, or its decimal number when it has none.
std::ostream& operator<<(std::ostream& os, StunMappingType type);
std::ostream& operator<<(std::ostream& os, StunFilteringType type);
std::ostream& operator<<(std::ostream& os, Nat64Type type);
// The multi-line report, each line flushed.
std::ostream& operator<<(std::ostream& os, const StunResult& result);

} // namespace stun
} // namespace zarvo
