/*
 * Writes a pair of UDP endpoints as JSON and, together with the NAT type and flags from the shared
 * flags byte, as one line of text.
 */
#include "util/ipxdata.h"

namespace zarvo {

namespace {

// Indexed by the NAT type number, so the order is fixed: 0 is "Unknown" and 8 is "Firewall".
const char* const natTypeNames[] = {
    "Unknown", "Failure", "Open", "Blocked", "ConeNAT", "RstrcNAT", "PortRNAT", "SymNAT", "Firewall",
};

Json::Value endpointToJson(const IPXdata::Endpoint& endpoint)
{
    Json::Value value(Json::objectValue);
    value["addr"] = endpoint.address().to_string();
    value["port"] = endpoint.port();
    return value;
}

IPXdata::Endpoint anyIpV4Endpoint()
{
    return IPXdata::Endpoint(boost::asio::ip::address_v4::any(), 0);
}

} // namespace

IPXdata::IPXdata() : private_(anyIpV4Endpoint()), global_(anyIpV4Endpoint()), flags_(0) {}

IPXdata::IPXdata(const Endpoint& privateEndpoint, const Endpoint& globalEndpoint, uint8_t flags)
    : private_(privateEndpoint), global_(globalEndpoint), flags_(flags)
{
}

const char* IPXdata::natTypeAsString() const
{
    // The mask drops the flag bits first: 0x87 becomes 7, "SymNAT". Four bits can hold 9 to 15,
    // for which the table has no name, so those give "?" instead of a read past its end.
    size_t natType = flags_ & natTypeMask;
    if (natType >= sizeof natTypeNames / sizeof natTypeNames[0])
        return "?";
    return natTypeNames[natType];
}

Json::Value IPXdata::toJson() const
{
    Json::Value value(Json::objectValue);
    value["private"] = endpointToJson(private_);
    value["global"] = endpointToJson(global_);
    return value;
}

std::ostream& operator<<(std::ostream& os, const IPXdata& data)
{
    os << "private/global: " << data.Private() << "/" << data.Global() << "/"
       << data.natTypeAsString();
    if (data.typeNAT() & IPXdata::noRendezvousFlag)
        os << " no-rendez-vous";
    if (data.typeNAT() & IPXdata::asyncFlag)
        os << " cp-async";
    return os;
}

} // namespace zarvo
