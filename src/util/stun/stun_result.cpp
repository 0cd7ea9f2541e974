/*
 * Turns the outcome of a NAT analysis into readable text. The enum operators each pass a constant
 * name table and the value as an int to one shared lookup, and the report operator relies on them
 * for its mapping and filtering lines. No state outlives a call except those tables, which have to
 * follow the numbering of their enums.
 */
#include "util/stun/stun_result.h"

namespace zarvo {
namespace stun {

namespace {

// N comes from the table itself, so the bound follows its length. Values count from 1: 1 picks
// names[0], while 5 against a table of four is written as "5".
template <size_t N>
std::ostream& printName(std::ostream& os, const char* const (&names)[N], int value)
{
    // Zero needs the first test: it would pass the second one and read names[-1].
    if (value >= 1 && static_cast<size_t>(value) <= N)
        return os << names[value - 1];
    return os << value;
}

} // namespace

std::ostream& operator<<(std::ostream& os, StunMappingType type)
{
    // Entries stand in enumerator order without gaps, so PORT_DEPENDENT = 6 picks names[5]. A
    // value inserted in the middle of the enum needs its name at the same place here.
    static const char* const names[] = {"BLOCKED",     "NO_NAT",           "NAT",
                                        "INDEPENDENT", "ADDRESS_DEPENDENT", "PORT_DEPENDENT"};
    return printName(os, names, static_cast<int>(type));
}

std::ostream& operator<<(std::ostream& os, StunFilteringType type)
{
    // INDEPENDENT is 2 here but 4 among the mapping types, so the two tables cannot be merged.
    static const char* const names[] = {"PENDING", "INDEPENDENT", "ADDRESS_DEPENDENT",
                                        "PORT_DEPENDENT"};
    return printName(os, names, static_cast<int>(type));
}

std::ostream& operator<<(std::ostream& os, Nat64Type type)
{
    static const char* const names[] = {"NOT_PRESENT", "UNPREDICTABLE", "PREDICTABLE"};
    return printName(os, names, static_cast<int>(type));
}

std::ostream& operator<<(std::ostream& os, const StunResult& result)
{
    // BLOCKED is also the default, so a result that was never filled in gets this headline too.
    if (result.mappingType == StunMappingType::BLOCKED)
        os << "STUN client was examined with success but is not P2P enabled (is UDP blocked?)" << std::endl;
    else
        os << "STUN client was examined with success and is P2P enabled" << std::endl;
    os << "Known STUN servers: " << std::endl;
    // The set yields the servers in endpoint order, not by latency.
    for (const auto& server : result.servers)
        os << " - " << server << std::endl;
    os << "Fastest responding STUN server : " << result.fastestServer << std::endl;
    os << "DNS latency         : " << result.dnsLatency << "ms" << std::endl;
    os << "UDP latency         : " << result.udpLatency << "ms" << std::endl;
    os << "Stun mapping type   : " << result.mappingType << std::endl;
    os << "Stun filtering type : " << result.filteringType << std::endl;
    // The flags print as 1 or 0 unless the caller's stream has boolalpha set.
    os << "Hairpin             : " << result.hairpin << std::endl;
    os << "Generic nat alg     : " << result.genericNatAlg << std::endl;
    os << "Port preserving nat : " << result.portPreserving << std::endl;
    os << "Global IP Changes   : " << result.globalIpChanges << std::endl;
    os << "Local address                  : " << result.localEndpoint << std::endl;
    os << "Mapped address                 : " << result.mappedEndpoint << std::endl;
    os << "Mapped address changed address : " << result.changedAddressEndpoint << std::endl;
    os << "Mapped address changed port    : " << result.changedPortEndpoint << std::endl;
    return os << result.nat64 << std::endl;
}

} // namespace stun
} // namespace zarvo
