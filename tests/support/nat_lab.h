// A NAT lab in network namespaces the test makes itself: a public segment
// (a bridge holding the controller's and STUN server's addresses) and two
// private hosts, each behind a NAT namespace whose nftables rules give one
// mapping and filtering behaviour; NAT A has a second LAN port with a host
// of its own (A2), for two hosts behind one NAT. The addresses are
// documentation and shared-address ranges only, and no namespace has a
// route out of the lab; the hosts' name lookups are refused at once.
//
//   host A  100.64.1.2 -- NAT A (lan  100.64.1.1 |
//   host A2 100.64.3.2 --        lan2 100.64.3.1 | wan 198.51.100.21) --+
//                                                                       +-- pub: br0 198.51.100.10, .11, .12
//   host B  100.64.2.2 -- NAT B (lan  100.64.2.1 | wan 198.51.100.22) --+
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zarvo_test {

struct NatBehaviour
{
    // How the NAT picks the public port of a flow.
    enum Mapping { endpointIndependent, addressDependent, addressAndPortDependent };
    // Which outside senders reach a mapped port.
    enum Filtering { endpointIndependentFilter, addressDependentFilter, addressAndPortDependentFilter };

    Mapping mapping = endpointIndependent;
    Filtering filtering = addressAndPortDependentFilter;
    // A host may reach its own NAT's public endpoints, its own and its
    // neighbours', from inside: the NAT sends the datagram on to the inside
    // endpoint that owns the public one, from its own LAN address.
    bool hairpin = false;
    // The NAT forwards nothing from one LAN port to another but what it
    // hairpinned, as a router whose ports are isolated from each other.
    bool isolatedPorts = false;
    // An unsolicited inbound datagram leaves a conntrack entry that later
    // moves the mapping of the same inside port (the plain Linux NAT).
    bool defect = false;

    static NatBehaviour fullCone() { return {endpointIndependent, endpointIndependentFilter}; }
    static NatBehaviour addressRestricted() { return {endpointIndependent, addressDependentFilter}; }
    static NatBehaviour portRestricted() { return {endpointIndependent, addressAndPortDependentFilter}; }
    static NatBehaviour symmetric() { return {addressAndPortDependent, addressAndPortDependentFilter}; }
};

class NatLab
{
public:
    enum Side { A = 0, B = 1 };

    // Empty when the lab can be built here (root, ip and nft installed);
    // otherwise why not, in one line.
    static std::string missing();

    static const char* hostAddress(Side side) { return side == A ? "100.64.1.2" : "100.64.2.2"; }
    static const char* wanAddress(Side side) { return side == A ? "198.51.100.21" : "198.51.100.22"; }
    // The second host behind NAT A.
    static const char* neighbourAddress() { return "100.64.3.2"; }
    static const char* publicAddress(int index);

    // Makes the public segment and the two hosts, named after the prefix
    // and this process; each NAT comes with setNat. Labs of the prefix whose
    // process has gone are removed first.
    explicit NatLab(const std::string& prefix);
    // Removes every namespace of the lab.
    ~NatLab();
    NatLab(const NatLab&) = delete;
    NatLab& operator=(const NatLab&) = delete;

    bool up() const { return error_.empty(); }
    // What failed, with the command's output.
    const std::string& error() const { return error_; }

    // Builds the side's NAT anew (so no connection tracking survives from
    // an earlier behaviour) and links the side's hosts and the bridge to it.
    bool setNat(Side side, const NatBehaviour& behaviour);

    // The namespace names, for ip netns exec and NetnsScope.
    std::string publicNamespace() const { return prefix_ + "pub"; }
    std::string hostNamespace(Side side) const { return prefix_ + (side == A ? "hostA" : "hostB"); }
    std::string neighbourNamespace() const { return prefix_ + "hostA2"; }
    std::string natNamespace(Side side) const { return prefix_ + (side == A ? "natA" : "natB"); }

    // Runs the command inside the namespace; false (and error()) when it fails.
    bool runIn(const std::string& name, const std::string& command);
    // Loads an nftables rule set into the namespace.
    bool load(const std::string& name, const std::string& rules);

private:
    static void removeOrphans(const std::string& prefix);
    bool run(const std::string& command);
    // A LAN port of a NAT, with its host at .2 of the port's network and the NAT at .1.
    struct LanPort
    {
        const char* name;
        std::string host;
        const char* network;
    };
    std::vector<LanPort> lanPorts(Side side) const;
    bool linkHost(const std::string& nat, const LanPort& port);
    std::string rules(Side side, const NatBehaviour& behaviour) const;

    const std::string prefix_;
    std::string error_;
};

// The calling thread in a named network namespace until destruction: the
// sockets it opens meanwhile, and the threads it starts, belong there.
class NetnsScope
{
public:
    explicit NetnsScope(const std::string& name);
    ~NetnsScope();
    NetnsScope(const NetnsScope&) = delete;
    NetnsScope& operator=(const NetnsScope&) = delete;

    bool entered() const { return entered_; }

private:
    int previous_ = -1;
    bool entered_ = false;
};

// A program run inside one of the lab's namespaces, in a process group of
// its own, with its output in a log. Stopped with its group (TERM, then
// KILL after a grace time) by stop() or on destruction.
class LabProcess
{
public:
    // `environment` holds NAME=value entries added to the program's.
    LabProcess(const std::string& name, const std::vector<std::string>& argv,
               const std::vector<std::string>& environment, const std::string& logPath);
    ~LabProcess() { stop(); }
    LabProcess(const LabProcess&) = delete;
    LabProcess& operator=(const LabProcess&) = delete;

    bool started() const { return pid_ > 0; }
    void stop();

private:
    pid_t pid_ = -1;
};

} // namespace zarvo_test
