#include "support/path_firewall.h"

#include "support/startup_external_peer.h"
#include "support/test_util.h"

namespace zarvo {

namespace {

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
    : table_(table)
{
    std::string rules = "table ip " + table + " {\n chain nat {\n  type nat hook output priority -100; policy accept;\n";
    for (const uint16_t port : droppedTcpPorts)
        rules += std::string("  ip daddr ") + DEVICE_SIDE_ADDRESS + " tcp dport " + std::to_string(port) +
                 " dnat to 127.0.0.1\n";
    rules += " }\n chain output {\n  type filter hook output priority 0; policy accept;\n  udp dport " +
             portSet(keptUdpPorts) + " accept\n  udp sport " + portSet(keptUdpPorts) +
             " accept\n  meta l4proto udp drop\n";
    for (const uint16_t port : droppedTcpPorts)
        rules += std::string("  ct original ip daddr != ") + DEVICE_SIDE_ADDRESS + " tcp dport " +
                 std::to_string(port) + " drop\n";
    rules += " }\n}\n";
    const std::string path = dir.file(table + ".nft");
    writeFile(path, rules);
    std::string output;
    installed_ = runCommand(ExternalPeer::findProgram("nft") + " -f " + path + " 2>&1", &output) == 0;
    error_ = output;
}

PathFirewall::~PathFirewall()
{
    if (installed_)
        runCommand(ExternalPeer::findProgram("nft") + " delete table ip " + table_);
}

} // namespace zarvo
