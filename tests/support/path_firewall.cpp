/*
 * Turns the two port lists into the text of one nftables table, which the NftTable member loads
 * and removes. Both chains hook the process's own output; the nat chain has the lower priority
 * number and so runs before the filter chain.
 */
#include "support/path_firewall.h"

namespace zarvo {

namespace {

// Ports 3478 and 5000 give "{ 3478, 5000 }". The opening brace comes with the first port, so the
// list must not be empty.
std::string portSet(const std::vector<uint16_t>& ports)
{
    std::string set;
    for (const uint16_t port : ports)
        set += (set.empty() ? "{ " : ", ") + std::to_string(port);
    return set + " }";
}

} // namespace

const char* const PathFirewall::DEVICE_SIDE_ADDRESS = "127.0.0.2";

PathFirewall::PathFirewall(const std::string& table, const ConfigurationTestDir& dir,
                           const std::vector<uint16_t>& keptUdpPorts, const std::vector<uint16_t>& droppedTcpPorts)
    : table_(dir, table, chains(keptUdpPorts, droppedTcpPorts))
{
}

std::string PathFirewall::chains(const std::vector<uint16_t>& keptUdpPorts,
                                 const std::vector<uint16_t>& droppedTcpPorts)
{
    std::string rules = " chain nat {\n  type nat hook output priority -100; policy accept;\n";
    for (const uint16_t port : droppedTcpPorts)
        rules += std::string("  ip daddr ") + DEVICE_SIDE_ADDRESS + " tcp dport " + std::to_string(port) +
                 " dnat to 127.0.0.1\n";
    rules += " }\n chain output {\n  type filter hook output priority 0; policy accept;\n  udp dport " +
             portSet(keptUdpPorts) + " accept\n  udp sport " + portSet(keptUdpPorts) +
             " accept\n  meta l4proto udp drop\n";
    for (const uint16_t port : droppedTcpPorts)
        rules += std::string("  ct original ip daddr != ") + DEVICE_SIDE_ADDRESS + " tcp dport " +
                 std::to_string(port) + " drop\n";
    return rules + " }\n";
}

} // namespace zarvo
