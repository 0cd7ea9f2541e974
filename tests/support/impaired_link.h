// A poor link between two network namespaces that the test makes itself:
// every frame is delayed on its way and some are dropped at random, as on
// a long or lossy path. The namespaces are the NAT lab's two hosts, joined
// here without NATs (the lab's public segment stays unused). Each holds the
// TAP of a vde_switch; wirefilter between the two switches delays the
// frames, and nftables in each namespace drops the share of the frames that
// arrive over the link (the kernel has no netem).
//
//   client 203.0.113.1 tap0 -- vde_switch -- wirefilter -- vde_switch -- tap0 203.0.113.2 device
#pragma once

#include "support/configuration_test_dir.h"
#include "support/nat_lab.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zarvo_test {

class ImpairedLink
{
public:
    // Each way.
    struct Impairment
    {
        unsigned delayMs = 0;
        unsigned lossPerMille = 0;
    };

    // Empty when the link can be made here (root, ip, nft, vde_switch,
    // wirefilter and ethtool installed); otherwise why not, in one line.
    static std::string missing();

    static const char* clientAddress() { return "203.0.113.1"; }
    static const char* deviceAddress() { return "203.0.113.2"; }

    // Makes the namespaces (named after the prefix and this process) and
    // the link between them.
    ImpairedLink(const std::string& prefix, const Impairment& impairment);
    // Stops the emulator and removes the namespaces.
    ~ImpairedLink();
    ImpairedLink(const ImpairedLink&) = delete;
    ImpairedLink& operator=(const ImpairedLink&) = delete;

    bool up() const { return error_.empty() && lab_.up(); }
    // What failed, with the command's output.
    std::string error() const { return lab_.error() + error_; }

    std::string clientNamespace() const { return lab_.hostNamespace(NatLab::A); }
    std::string deviceNamespace() const { return lab_.hostNamespace(NatLab::B); }

    // UDP that the client's namespace sends to 127.0.0.1 at these ports
    // crosses the link to the device namespace's 127.0.0.1, and the answers
    // come back the same way: for a device that binds loopback only and
    // announces 127.0.0.1.
    bool carryLoopbackUdp(const std::vector<uint16_t>& ports);

private:
    bool startSwitch(const std::string& name, const std::string& address, const std::string& socket);
    bool startWire(const Impairment& impairment);
    // Runs the program in the namespace, its standard input held open by
    // this object (vde_switch and wirefilter end at its end).
    void start(const std::string& name, const std::vector<std::string>& argv, const std::string& log);
    bool waitFor(const std::string& what, const std::string& command);
    bool datagramCrosses();
    bool dropAtRandom(unsigned lossPerMille);
    bool fail(const std::string& what);

    zarvo::ConfigurationTestDir dir_;
    NatLab lab_;
    // Both ends of a FIFO: the processes' standard input sees no end while it is open.
    int hold_ = -1;
    std::vector<std::unique_ptr<LabProcess>> processes_;
    std::string error_;
};

} // namespace zarvo_test
