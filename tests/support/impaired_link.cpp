#include "support/impaired_link.h"

#include "support/startup_external_peer.h"
#include "support/test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace zarvo_test {

namespace {

// The programs start in well under a second; the margin is for a loaded
// machine under the sanitizers.
const auto startLimit = std::chrono::seconds(10);
const auto pollInterval = std::chrono::milliseconds(20);

// An IPv4 UDP socket bound to the address, with the port the system
// chooses; -1 when that fails.
int boundSocket(const char* address, sockaddr_in& bound)
{
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bound = sockaddr_in{};
    bound.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &bound.sin_addr);
    socklen_t length = sizeof bound;
    if (socket >= 0 && ::bind(socket, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) == 0 &&
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) == 0)
        return socket;
    if (socket >= 0)
        ::close(socket);
    return -1;
}

} // namespace

std::string ImpairedLink::missing()
{
    if (::geteuid() != 0)
        return "needs root for the impaired link's network namespaces";
    const std::string lab = NatLab::missing();
    if (!lab.empty())
        return lab;
    for (const char* program : {"vde_switch", "wirefilter", "ethtool"})
        if (zarvo::ExternalPeer::findProgram(program).empty())
            return std::string("needs ") + program + " for the impaired link (scripts/install-deps.sh --with-tests)";
    return {};
}

ImpairedLink::ImpairedLink(const std::string& prefix, const Impairment& impairment) : lab_(prefix)
{
    if (!lab_.up())
        return;
    const std::string fifo = dir_.file("hold");
    if (::mkfifo(fifo.c_str(), 0600) != 0 || (hold_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC)) < 0) {
        fail("no FIFO for the programs' input at " + fifo);
        return;
    }
    // The loss comes last: the probe that the wire carries frames must not be lost.
    if (startSwitch(clientNamespace(), clientAddress(), dir_.file("client")) &&
        startSwitch(deviceNamespace(), deviceAddress(), dir_.file("device")) && startWire(impairment))
        dropAtRandom(impairment.lossPerMille);
}

ImpairedLink::~ImpairedLink()
{
    // The wire first, then the switches, each with its process group.
    while (!processes_.empty())
        processes_.pop_back();
    if (hold_ >= 0)
        ::close(hold_);
}

bool ImpairedLink::startSwitch(const std::string& name, const std::string& address, const std::string& socket)
{
    start(name, {"vde_switch", "-s", socket, "-t", "tap0"}, socket + ".log");
    // Offloads off: the kernel would otherwise hand the link 64 KiB
    // segments, and one drop would take a whole one.
    return waitFor("vde_switch's control socket " + socket, "test -S " + socket + "/ctl") &&
           waitFor("the TAP in " + name, "ip -n " + name + " link show dev tap0") &&
           lab_.runIn(name, "ip addr add " + address + "/24 dev tap0") && lab_.runIn(name, "ip link set tap0 up") &&
           lab_.runIn(name, "ethtool -K tap0 tso off gso off gro off");
}

bool ImpairedLink::startWire(const Impairment& impairment)
{
    start(clientNamespace(),
          {"wirefilter", "-v", dir_.file("client") + ":" + dir_.file("device"), "-d",
           std::to_string(impairment.delayMs)},
          dir_.file("wirefilter.log"));
    return datagramCrosses() || fail("no datagram crossed the link within the start limit: " +
                                     zarvo::readFile(dir_.file("wirefilter.log")));
}

void ImpairedLink::start(const std::string& name, const std::vector<std::string>& argv, const std::string& log)
{
    std::vector<std::string> command{"sh", "-c", "exec \"$@\" <\"$0\"", dir_.file("hold")};
    command.insert(command.end(), argv.begin(), argv.end());
    processes_.push_back(std::make_unique<LabProcess>(name, command, std::vector<std::string>{}, log));
}

bool ImpairedLink::waitFor(const std::string& what, const std::string& command)
{
    const auto end = std::chrono::steady_clock::now() + startLimit;
    while (zarvo::runCommand(command + " >/dev/null 2>&1") != 0) {
        if (std::chrono::steady_clock::now() >= end)
            return fail("no " + what + " within the start limit");
        std::this_thread::sleep_for(pollInterval);
    }
    return true;
}

// Datagrams from the client's namespace to the device's, one after
// another, until one arrives: the switches and the wire between them are up.
bool ImpairedLink::datagramCrosses()
{
    sockaddr_in to{};
    sockaddr_in from{};
    int receiver = -1;
    int sender = -1;
    {
        NetnsScope device(deviceNamespace());
        if (device.entered())
            receiver = boundSocket(deviceAddress(), to);
    }
    {
        NetnsScope client(clientNamespace());
        if (client.entered())
            sender = boundSocket(clientAddress(), from);
    }
    bool crossed = false;
    const auto end = std::chrono::steady_clock::now() + startLimit;
    while (receiver >= 0 && sender >= 0 && !crossed && std::chrono::steady_clock::now() < end) {
        const char probe = 'p';
        ::sendto(sender, &probe, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        pollfd arrival{receiver, POLLIN, 0};
        crossed = ::poll(&arrival, 1, 100) == 1;
    }
    for (const int socket : {receiver, sender})
        if (socket >= 0)
            ::close(socket);
    return crossed;
}

bool ImpairedLink::dropAtRandom(unsigned lossPerMille)
{
    // Before connection tracking (priority raw), so that a dropped frame
    // leaves no trace; on arrival, since a drop on the way out fails the
    // sender's call instead of losing the frame silently.
    const std::string rules = "table ip impairment {\n"
                              "  chain arrival { type filter hook prerouting priority raw;\n"
                              "    iifname \"tap0\" numgen random mod 1000 < " +
                              std::to_string(lossPerMille) + " drop\n  }\n}\n";
    return lossPerMille == 0 || (lab_.load(clientNamespace(), rules) && lab_.load(deviceNamespace(), rules));
}

bool ImpairedLink::carryLoopbackUdp(const std::vector<uint16_t>& ports)
{
    std::string set;
    for (const uint16_t port : ports)
        set += (set.empty() ? "" : ", ") + std::to_string(port);
    // Addresses of 127.0.0.0/8 may cross the link only with route_localnet.
    const std::string localnet = "sysctl -qw net.ipv4.conf.all.route_localnet=1 net.ipv4.conf.tap0.route_localnet=1";
    // Destination NAT on the way out (priority -100: nft names it dstnat
    // only in prerouting).
    const std::string out = "table ip loopback_carrier {\n"
                            "  chain out { type nat hook output priority -100;\n"
                            "    ip daddr 127.0.0.1 udp dport { " +
                            set + " } dnat ip to " + deviceAddress() +
                            "\n  }\n"
                            "  chain post { type nat hook postrouting priority srcnat;\n"
                            "    oifname \"tap0\" ip saddr 127.0.0.0/8 masquerade\n  }\n}\n";
    const std::string in = "table ip loopback_carrier {\n"
                           "  chain pre { type nat hook prerouting priority dstnat;\n"
                           "    iifname \"tap0\" ip daddr " +
                           std::string(deviceAddress()) + " udp dport { " + set +
                           " } dnat ip to 127.0.0.1\n  }\n}\n";
    return lab_.runIn(clientNamespace(), localnet) && lab_.runIn(deviceNamespace(), localnet) &&
           lab_.load(clientNamespace(), out) && lab_.load(deviceNamespace(), in);
}

bool ImpairedLink::fail(const std::string& what)
{
    error_ += what + "\n";
    return false;
}

} // namespace zarvo_test
