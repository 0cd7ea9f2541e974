// Hole punching through real Linux NATs: two rendezvous, each in a private
// host namespace of the NAT lab (/work/shared/lab/natlab.sh), exchange their
// IPX data through files and punch toward each other. Needs root and
// ZARVO_NATLAB=1, so it stays out of ordinary runs. The same program plays
// each side when started with ZARVO_NATLAB_SIDE inside a host namespace.
#include "comm/framing/rendezvous.h"

#include "support/completions.h"
#include "support/packet_fixtures.h"
#include "support/udp_test_peer.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using zarvo::IPXdata;
typedef boost::asio::ip::udp::endpoint UdpEndpoint;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new zarvo::PacketTestEnvironment);

const char* const labScript = "/work/shared/lab/natlab.sh";
constexpr uint32_t sessionPart = 4711;
constexpr uint8_t symmetricNat = 7;

struct Side
{
    const char* name;
    const char* privateAddress;
    const char* wanAddress;
};
const Side sides[] = {{"A", "100.64.1.2", "198.51.100.21"}, {"B", "100.64.2.2", "198.51.100.22"}};

std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path + ".tmp") << text;
    std::rename((path + ".tmp").c_str(), path.c_str());
}

// The file's first line, waiting up to `wait` for the file to appear.
bool readFile(const std::string& path, std::string& line, std::chrono::seconds wait)
{
    const auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream in(path);
        if (in && std::getline(in, line))
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::string ipxLine(const IPXdata& ipx)
{
    std::ostringstream out;
    out << ipx.Private().address() << ' ' << ipx.Private().port() << ' ' << ipx.Global().address() << ' '
        << ipx.Global().port() << ' ' << unsigned(ipx.typeNAT());
    return out.str();
}

IPXdata parseIpx(const std::string& line)
{
    std::istringstream in(line);
    std::string privateAddress, globalAddress;
    unsigned privatePort = 0, globalPort = 0, nat = 0;
    in >> privateAddress >> privatePort >> globalAddress >> globalPort >> nat;
    return IPXdata(UdpEndpoint(boost::asio::ip::make_address(privateAddress), uint16_t(privatePort)),
                   UdpEndpoint(boost::asio::ip::make_address(globalAddress), uint16_t(globalPort)), uint8_t(nat));
}

// One side, run inside its host namespace: the global endpoint is guessed as
// the NAT's WAN address with the local port, which an endpoint-independent
// mapping keeps; a symmetric side says so with NAT type 7.
TEST(NatLabSide, Run)
{
    const std::string sideName = env("ZARVO_NATLAB_SIDE");
    if (sideName.empty())
        GTEST_SKIP() << "only run by NatLab.HolePunching inside a lab namespace";
    const Side& me = sideName == "A" ? sides[0] : sides[1];
    const Side& peer = sideName == "A" ? sides[1] : sides[0];
    const std::string dir = env("ZARVO_NATLAB_DIR");
    const auto socket = zarvo::openLoopbackSocket();
    boost::system::error_code error;
    const uint16_t port = socket->local_endpoint(error).port();
    const IPXdata own(UdpEndpoint(boost::asio::ip::make_address(me.privateAddress), port),
                      UdpEndpoint(boost::asio::ip::make_address(me.wanAddress), port),
                      env("ZARVO_NATLAB_SYMMETRIC") == "1" ? symmetricNat : 0);
    writeFile(dir + "/" + me.name + ".ipx", ipxLine(own));
    std::string peerLine;
    ASSERT_TRUE(readFile(dir + "/" + peer.name + ".ipx", peerLine, 20s));

    auto rendezvous = boost::make_shared<zarvo::Rendezvous>(me.name, sessionPart);
    zarvo::Completions outcome;
    rendezvous->asyncConnect(socket, own, parseIpx(peerLine), outcome.handler());
    ASSERT_TRUE(outcome.waitFor(1, 20s));
    std::ostringstream result;
    result << outcome.codes()[0] << ' ' << rendezvous->chosenEndpoint() << ' ' << *rendezvous->stats();
    writeFile(dir + "/" + me.name + ".result", result.str());
}

std::string selfPath()
{
    char path[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, size_t(n)) : std::string();
}

int run(const std::string& command) { return std::system(command.c_str()); }

struct LabRow
{
    const char* natA;
    const char* natB;
    bool symmetricA;
    bool symmetricB;
};

TEST(NatLab, HolePunching)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for network namespaces";
    if (env("ZARVO_NATLAB") != "1")
        GTEST_SKIP() << "set ZARVO_NATLAB=1 to run the NAT lab";
    if (run("ip netns add eco-probe-transports >/dev/null 2>&1 && ip netns del eco-probe-transports") != 0)
        GTEST_SKIP() << "ip netns add fails here";
    if (run("ip netns list | grep -q '^eco-'") == 0)
        GTEST_SKIP() << "the NAT lab is in use";
    ASSERT_EQ(run(std::string("bash ") + labScript + " up"), 0);

    const LabRow rows[] = {{"eim apdf", "eim apdf", false, false}, {"eim adf", "eim apdf", false, false},
                           {"apdm apdf", "eim apdf", true, false}, {"apdm apdf", "eim eif", true, false},
                           {"apdm apdf", "apdm apdf", true, true}, {"adm apdf", "eim apdf", true, false}};
    const std::string self = selfPath();
    for (const LabRow& row : rows) {
        ASSERT_EQ(run(std::string("bash ") + labScript + " nat A " + row.natA), 0);
        ASSERT_EQ(run(std::string("bash ") + labScript + " nat B " + row.natB), 0);
        char pattern[] = "/tmp/zarvo-natlab-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        const std::string dir = pattern;
        for (const Side& side : sides) {
            const bool symmetric = side.name[0] == 'A' ? row.symmetricA : row.symmetricB;
            run("ip netns exec eco-host" + std::string(side.name) + " env ZARVO_NATLAB_SIDE=" + side.name +
                " ZARVO_NATLAB_DIR=" + dir + " ZARVO_NATLAB_SYMMETRIC=" + (symmetric ? "1" : "0") + " " + self +
                " --gtest_filter=NatLabSide.Run > " + dir + "/" + side.name + ".log 2>&1 &");
        }
        std::string resultA, resultB;
        const bool endedA = readFile(dir + "/A.result", resultA, 40s);
        const bool endedB = readFile(dir + "/B.result", resultB, 5s);
        std::cout << "natA " << row.natA << " | natB " << row.natB << ": A " << (endedA ? resultA : "no result")
                  << "; B " << (endedB ? resultB : "no result") << std::endl;
        if (std::string(row.natA) == "eim apdf" && std::string(row.natB) == "eim apdf") {
            EXPECT_EQ(resultA.substr(0, 2), "0 ");
            EXPECT_EQ(resultB.substr(0, 2), "0 ");
        }
        run("rm -rf " + dir);
    }
    run(std::string("bash ") + labScript + " down");
}

} // namespace
