#include "support/nat_lab.h"

#include "support/startup_external_peer.h"
#include "support/test_util.h"

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <cstdio>

namespace zarvo_test {

namespace {

// Ports the address-dependent mapping hands out: one per destination
// address and inside port, never the inside port itself.
const char* const dependentPorts = "mod 20000 offset 30000";


std::string mappingRule(const NatBehaviour& behaviour, const std::string& wan)
{
    switch (behaviour.mapping) {
    case NatBehaviour::endpointIndependent:
        // Linux keeps the inside port when it can.
        return "oifname \"wan\" masquerade\n";
    case NatBehaviour::addressDependent:
        return "oifname \"wan\" meta l4proto udp snat ip to " + wan + " : jhash ip daddr . udp sport " +
               dependentPorts + "\n    oifname \"wan\" masquerade\n";
    case NatBehaviour::addressAndPortDependent:
        return "oifname \"wan\" masquerade random\n";
    }
    return {};
}

std::string filteringRule(const NatBehaviour& behaviour, const std::string& host)
{
    switch (behaviour.filtering) {
    case NatBehaviour::endpointIndependentFilter:
        return "iifname \"wan\" udp dport 1024-65535 dnat ip to " + host + "\n";
    case NatBehaviour::addressDependentFilter:
        // Senders whose address the host has sent to from that public port.
        return "iifname \"wan\" meta l4proto udp ip saddr . udp dport @contacted dnat ip to " + host + "\n";
    case NatBehaviour::addressAndPortDependentFilter:
        // Plain connection tracking.
        return {};
    }
    return {};
}

} // namespace

std::string NatLab::missing()
{
    if (::geteuid() != 0)
        return "needs root for the NAT lab's network namespaces";
    for (const char* program : {"ip", "nft"})
        if (zarvo::ExternalPeer::findProgram(program).empty())
            return std::string("needs ") + program + " for the NAT lab";
    return {};
}

const char* NatLab::publicAddress(int index)
{
    static const char* const addresses[] = {"198.51.100.10", "198.51.100.11", "198.51.100.12"};
    return addresses[index];
}

NatLab::NatLab(const std::string& prefix) : prefix_(prefix + std::to_string(::getpid()) + "-")
{
    removeOrphans(prefix);
    for (const std::string& name : {publicNamespace(), hostNamespace(A), neighbourNamespace(), hostNamespace(B)})
        if (!run("ip netns add " + name) || !run("ip -n " + name + " link set lo up"))
            return;
    const std::string pub = "ip -n " + publicNamespace();
    if (!run(pub + " link add br0 type bridge") || !run(pub + " link set br0 up"))
        return;
    for (int index = 0; index < 3; ++index)
        if (!run(pub + " addr add " + publicAddress(index) + "/24 dev br0"))
            return;
    // The hosts' name lookups go to the machine's resolver, which the lab
    // cannot reach: they are refused at once, as where the resolver is down,
    // instead of waiting out the resolver's time-out whenever the ICMP
    // answer of the NAT's missing route is rate-limited away.
    for (const std::string& host : {hostNamespace(A), neighbourNamespace(), hostNamespace(B)})
        if (!load(host, "table ip dns {\n  chain out { type filter hook output priority 0;\n"
                        "    udp dport 53 reject\n  }\n}\n"))
            return;
}

void NatLab::removeOrphans(const std::string& prefix)
{
    // A lab whose program was killed stays behind; its process id tells.
    boost::system::error_code error;
    for (boost::filesystem::directory_iterator entry("/run/netns", error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        const size_t dash = name.find('-');
        if (name.compare(0, prefix.size(), prefix) != 0 || dash == std::string::npos)
            continue;
        const std::string pid = name.substr(prefix.size(), dash - prefix.size());
        if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos &&
            ::kill(::pid_t(std::stol(pid)), 0) != 0 && errno == ESRCH)
            zarvo::runCommand("ip netns del " + name + " 2>/dev/null");
    }
}

NatLab::~NatLab()
{
    for (const std::string& name : {hostNamespace(A), neighbourNamespace(), natNamespace(A), hostNamespace(B),
                                    natNamespace(B), publicNamespace()})
        zarvo::runCommand("ip netns del " + name + " 2>/dev/null");
}

std::vector<NatLab::LanPort> NatLab::lanPorts(Side side) const
{
    if (side == B)
        return {{"lan", hostNamespace(B), "100.64.2"}};
    return {{"lan", hostNamespace(A), "100.64.1"}, {"lan2", neighbourNamespace(), "100.64.3"}};
}

bool NatLab::setNat(Side side, const NatBehaviour& behaviour)
{
    const std::string nat = natNamespace(side);
    const std::string wanLink = side == A ? "wanA" : "wanB";
    error_.clear();
    // A namespace goes away in the background: its links are deleted first,
    // so that their names are free at once.
    zarvo::runCommand("ip -n " + publicNamespace() + " link del " + wanLink + " 2>/dev/null");
    for (const LanPort& port : lanPorts(side))
        zarvo::runCommand("ip -n " + port.host + " link del eth0 2>/dev/null");
    zarvo::runCommand("ip netns del " + nat + " 2>/dev/null");
    if (!(run("ip netns add " + nat) && run("ip -n " + nat + " link set lo up") &&
          run("ip -n " + nat + " link add wan type veth peer name " + wanLink + " netns " + publicNamespace()) &&
          run("ip -n " + publicNamespace() + " link set " + wanLink + " master br0 up") &&
          run("ip -n " + nat + " addr add " + wanAddress(side) + "/24 dev wan") &&
          run("ip -n " + nat + " link set wan up")))
        return false;
    for (const LanPort& port : lanPorts(side))
        if (!linkHost(nat, port))
            return false;
    return runIn(nat, "sysctl -qw net.ipv4.ip_forward=1") && load(nat, rules(side, behaviour));
}

bool NatLab::linkHost(const std::string& nat, const LanPort& port)
{
    const std::string net = port.network;
    return run("ip -n " + nat + " link add " + port.name + " type veth peer name eth0 netns " + port.host) &&
           run("ip -n " + nat + " addr add " + net + ".1/24 dev " + port.name) &&
           run("ip -n " + nat + " link set " + port.name + " up") &&
           run("ip -n " + port.host + " addr add " + net + ".2/24 dev eth0") &&
           run("ip -n " + port.host + " link set eth0 up") &&
           run("ip -n " + port.host + " route add default via " + net + ".1");
}

bool NatLab::load(const std::string& name, const std::string& rules)
{
    // nft -f is atomic: a rule it refuses leaves none of the file in force.
    const std::string path = "/tmp/" + name + ".nft";
    zarvo::writeFile(path, rules);
    const bool loaded = runIn(name, "nft -f " + path);
    std::remove(path.c_str());
    return loaded;
}

std::string NatLab::rules(Side side, const NatBehaviour& behaviour) const
{
    const std::string wan = wanAddress(side);
    const std::string host = hostAddress(side);
    std::string hairpinIn, hairpinOut, isolation;
    if (behaviour.hairpin) {
        // From inside to a public port: on to the inside endpoint the port
        // is mapped from, sent from the NAT's address on that LAN port.
        hairpinIn = "iifname != \"wan\" ip daddr " + wan + " dnat ip addr . port to udp dport map @owners\n";
        hairpinOut = "iifname != \"wan\" oifname != \"wan\" ct original ip daddr " + wan + " masquerade\n";
    }
    // Flows between LAN ports that were not sent to the public address.
    if (behaviour.isolatedPorts)
        isolation = "iifname != \"wan\" oifname != \"wan\" ct original ip daddr != " + wan + " drop\n";
    // Dropping new inbound packets before conntrack confirms them keeps an
    // unsolicited datagram from taking the tuple of a later real flow.
    const std::string guard = behaviour.defect ? "" : "iifname \"wan\" ct state new drop\n";
    // A rule ending in dnat or a set update needs a line end before its chain's brace.
    // The map of owners tells which inside endpoint a public port is mapped from.
    return "table ip lab {\n"
           "  set contacted { type ipv4_addr . inet_service; flags timeout; timeout 120s; }\n"
           "  map owners { type inet_service : ipv4_addr . inet_service; flags dynamic,timeout; timeout 120s; }\n"
           "  chain pre { type nat hook prerouting priority dstnat;\n    " +
           filteringRule(behaviour, host) + "    " + hairpinIn +
           "  }\n"
           "  chain post { type nat hook postrouting priority srcnat;\n    " +
           mappingRule(behaviour, wan) + "    " + hairpinOut +
           "  }\n"
           "  chain input { type filter hook input priority 0;\n    " +
           guard +
           "  }\n"
           "  chain forward { type filter hook forward priority 0;\n    " +
           isolation +
           "  }\n"
           "  chain track { type filter hook postrouting priority 200;\n"
           "    oifname \"wan\" meta l4proto udp update @contacted { ip daddr . udp sport }\n"
           "    oifname \"wan\" meta l4proto udp update @owners "
           "{ udp sport : ct original ip saddr . ct original proto-src }\n"
           "  }\n"
           "}\n";
}

bool NatLab::runIn(const std::string& name, const std::string& command)
{
    return run("ip netns exec " + name + " " + command);
}

bool NatLab::run(const std::string& command)
{
    std::string output;
    if (zarvo::runCommand(command + " 2>&1", &output) == 0)
        return true;
    error_ += command + ": " + output + "\n";
    return false;
}

NetnsScope::NetnsScope(const std::string& name)
{
    previous_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = previous_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0)
        ::close(target);
}

NetnsScope::~NetnsScope()
{
    if (entered_)
        ::setns(previous_, CLONE_NEWNET);
    if (previous_ >= 0)
        ::close(previous_);
}

LabProcess::LabProcess(const std::string& name, const std::vector<std::string>& argv,
                       const std::vector<std::string>& environment, const std::string& logPath)
{
    // Everything the child needs is made before the fork: after it, only
    // calls that are safe in a child of a threaded process.
    std::vector<std::string> words{"ip", "netns", "exec", name, "env"};
    words.insert(words.end(), environment.begin(), environment.end());
    words.insert(words.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (std::string& word : words)
        args.push_back(&word[0]);
    args.push_back(nullptr);
    const std::string ip = zarvo::ExternalPeer::findProgram("ip");
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0 || ip.empty())
        return;
    pid_ = ::fork();
    if (pid_ == 0) {
        // Goes with the test program, however that ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::setpgid(0, 0);
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        // Its standard descriptors only: the network library opens its
        // sockets inheritable, and the test's servers are none of the child's.
        ::close_range(STDERR_FILENO + 1, ~0U, 0);
        ::execv(ip.c_str(), args.data());
        ::_exit(127);
    }
    // Also here, so that a stop right after the fork finds the group.
    if (pid_ > 0)
        ::setpgid(pid_, pid_);
    ::close(log);
}

void LabProcess::stop()
{
    if (pid_ <= 0)
        return;
    ::kill(-pid_, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
}

} // namespace zarvo_test
