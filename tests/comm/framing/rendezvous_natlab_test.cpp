// Hole punching through real Linux NATs: two rendezvous, each in a private
// host namespace of the NAT lab (support/nat_lab.h), exchange their IPX data
// through files and punch toward each other. Needs root and ZARVO_NATLAB=1,
// so it stays out of ordinary runs. The same program plays each side when
// started with ZARVO_NATLAB_SIDE inside a host namespace.
#include "comm/framing/rendezvous.h"

#include "support/completions.h"
#include "support/nat_lab.h"
#include "support/packet_fixtures.h"
#include "support/test_file_selection.h"
#include "support/test_util.h"
#include "support/udp_test_peer.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zarvo::IPXdata;
typedef boost::asio::ip::udp::endpoint UdpEndpoint;

ZARVO_TEST_FILE_ENVIRONMENT(new zarvo::PacketTestEnvironment);

// Both sides run as separate processes and must agree on this value: a rendezvous drops datagrams
// that carry another session part.
constexpr uint32_t labSessionPart = 4711;
constexpr uint8_t symmetricNat = 7;

using zarvo_test::NatBehaviour;
using zarvo_test::NatLab;
using zarvo::selfPath;

// The name doubles as the stem of the side's files in the shared directory and as the value of
// ZARVO_NATLAB_SIDE; the host picks the namespace it runs in.
struct Side
{
    const char* name;
    NatLab::Side host;
};
// NatLabSide.Run takes A from index 0 and B from index 1, so this order matters.
const Side sides[] = {{"A", NatLab::A}, {"B", NatLab::B}};

// An unset variable and an empty one look the same to the callers.
std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The temporary stream is closed at the end of its statement, so the text is complete before the
// rename. The rename replaces the target in one step, which matters because readFile polls and
// would accept half a line as a whole one.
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
        // A file that exists but is still empty counts as not there yet; a last line without a
        // newline is accepted, as writeFile adds none.
        if (in && std::getline(in, line))
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::string ipxLine(const IPXdata& ipx)
{
    std::ostringstream out;
    // The order of the fields is the format parseIpx reads back. The NAT type is widened because a
    // uint8_t would be streamed as a character: 7 must appear as the digit, not as a control code.
    out << ipx.Private().address() << ' ' << ipx.Private().port() << ' ' << ipx.Global().address() << ' '
        << ipx.Global().port() << ' ' << unsigned(ipx.typeNAT());
    return out.str();
}

// Inverse of ipxLine. A line cut short leaves an address empty, and make_address then throws,
// which fails the test.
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
    // Any name other than "A" plays side B.
    const Side& me = sideName == "A" ? sides[0] : sides[1];
    const Side& peer = sideName == "A" ? sides[1] : sides[0];
    const std::string dir = env("ZARVO_NATLAB_DIR");
    const auto socket = zarvo::openLoopbackSocket();
    boost::system::error_code error;
    const uint16_t port = socket->local_endpoint(error).port();
    const IPXdata own(UdpEndpoint(boost::asio::ip::make_address(NatLab::hostAddress(me.host)), port),
                      UdpEndpoint(boost::asio::ip::make_address(NatLab::wanAddress(me.host)), port),
                      env("ZARVO_NATLAB_SYMMETRIC") == "1" ? symmetricNat : 0);
    // Published before waiting for the peer's file; if both sides waited first, neither would ever
    // get an answer.
    writeFile(dir + "/" + me.name + ".ipx", ipxLine(own));
    std::string peerLine;
    ASSERT_TRUE(readFile(dir + "/" + peer.name + ".ipx", peerLine, 20s));

    auto rendezvous = boost::make_shared<zarvo::Rendezvous>(me.name, labSessionPart);
    zarvo::Completions outcome;
    rendezvous->asyncConnect(socket, own, parseIpx(peerLine), outcome.handler());
    ASSERT_TRUE(outcome.waitFor(1, 20s));
    std::ostringstream result;
    // The outcome code and a space come first, since HolePunching compares just those two
    // characters. A side that times out above writes no file at all.
    result << outcome.codes()[0] << ' ' << rendezvous->chosenEndpoint() << ' ' << *rendezvous->stats();
    writeFile(dir + "/" + me.name + ".result", result.str());
}

int run(const std::string& command) { return std::system(command.c_str()); }

// The two texts label the printed line and select the row that is asserted; the behaviours
// configure the NATs, and the flags decide which NAT type each side reports. Nothing ties them
// together, so they must be changed together.
struct LabRow
{
    const char* natA;
    const char* natB;
    NatBehaviour behaviourA;
    NatBehaviour behaviourB;
    bool symmetricA;
    bool symmetricB;
};

const NatBehaviour addressDependentMapping{NatBehaviour::addressDependent,
                                           NatBehaviour::addressAndPortDependentFilter};

TEST(NatLab, HolePunching)
{
    const std::string missing = NatLab::missing();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    if (env("ZARVO_NATLAB") != "1")
        GTEST_SKIP() << "set ZARVO_NATLAB=1 to run the NAT lab";
    NatLab lab("znr");
    ASSERT_TRUE(lab.up()) << lab.error();

    const LabRow rows[] = {
        {"eim apdf", "eim apdf", NatBehaviour::portRestricted(), NatBehaviour::portRestricted(), false, false},
        {"eim adf", "eim apdf", NatBehaviour::addressRestricted(), NatBehaviour::portRestricted(), false, false},
        {"apdm apdf", "eim apdf", NatBehaviour::symmetric(), NatBehaviour::portRestricted(), true, false},
        {"apdm apdf", "eim eif", NatBehaviour::symmetric(), NatBehaviour::fullCone(), true, false},
        {"apdm apdf", "apdm apdf", NatBehaviour::symmetric(), NatBehaviour::symmetric(), true, true},
        {"adm apdf", "eim apdf", addressDependentMapping, NatBehaviour::portRestricted(), true, false}};
    const std::string self = selfPath();
    for (const LabRow& row : rows) {
        // Both NATs are switched before either side starts, so no probe meets the previous row's
        // behaviour.
        ASSERT_TRUE(lab.setNat(NatLab::A, row.behaviourA)) << lab.error();
        ASSERT_TRUE(lab.setNat(NatLab::B, row.behaviourB)) << lab.error();
        // mkdtemp overwrites the X's in place, hence a writable array. A fresh directory for each
        // row keeps a side from reading the endpoints or result of an earlier one.
        char pattern[] = "/tmp/zarvo-natlab-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        const std::string dir = pattern;
        std::vector<std::unique_ptr<zarvo_test::LabProcess>> processes;
        for (const Side& side : sides) {
            const bool symmetric = side.name[0] == 'A' ? row.symmetricA : row.symmetricB;
            // The child is this same binary, filtered down to the one test that plays a side; the
            // environment tells it which side, where the files are and whether to claim a
            // symmetric NAT.
            processes.push_back(std::make_unique<zarvo_test::LabProcess>(
                lab.hostNamespace(side.host),
                std::vector<std::string>{self, "--gtest_filter=NatLabSide.Run"},
                std::vector<std::string>{std::string("ZARVO_NATLAB_SIDE=") + side.name, "ZARVO_NATLAB_DIR=" + dir,
                                         std::string("ZARVO_NATLAB_SYMMETRIC=") + (symmetric ? "1" : "0")},
                dir + "/" + side.name + ".log"));
        }
        std::string resultA, resultB;
        // A side may spend 20 s waiting for the peer's file and 20 s on the attempt, hence 40 s. B
        // has been running all the while, so a few seconds more are enough for it.
        const bool endedA = readFile(dir + "/A.result", resultA, 40s);
        const bool endedB = readFile(dir + "/B.result", resultB, 5s);
        std::cout << "natA " << row.natA << " | natB " << row.natB << ": A " << (endedA ? resultA : "no result")
                  << "; B " << (endedB ? resultB : "no result") << std::endl;
        // Only this pair must connect; the other rows just print what happened. A missing result
        // leaves the string empty, which fails the comparison without throwing, and code 13 gives
        // "13" instead of "0 ".
        if (std::string(row.natA) == "eim apdf" && std::string(row.natB) == "eim apdf") {
            EXPECT_EQ(resultA.substr(0, 2), "0 ");
            EXPECT_EQ(resultB.substr(0, 2), "0 ");
        }
        // The processes go first, as their logs and exchange files live in the directory removed
        // next.
        processes.clear();
        run("rm -rf " + dir);
    }
}

} // namespace
