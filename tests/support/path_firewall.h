// An nftables table in the calling thread's network namespace that takes
// paths away: it drops UDP other than to and from the ports kept (the
// controller's and STUN's), and the TCP to the given ports at any address
// but DEVICE_SIDE_ADDRESS (connections made to it still reach the port on
// 127.0.0.1); removed again on destruction. Only for namespaces the test
// made itself.
#pragma once

#include "support/configuration_test_dir.h"
#include "support/nft_table.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zarvo {

class PathFirewall
{
public:
    // A device's own way to a port whose TCP the firewall drops: this
    // address, mapped onto 127.0.0.1.
    static const char* const DEVICE_SIDE_ADDRESS;

    PathFirewall(const std::string& table, const ConfigurationTestDir& dir, const std::vector<uint16_t>& keptUdpPorts,
                 const std::vector<uint16_t>& droppedTcpPorts = {});

    bool installed() const { return table_.installed(); }
    // nft's output when the table could not be installed.
    const std::string& error() const { return table_.error(); }

private:
    static std::string chains(const std::vector<uint16_t>& keptUdpPorts, const std::vector<uint16_t>& droppedTcpPorts);

    NftTable table_;
};

} // namespace zarvo
