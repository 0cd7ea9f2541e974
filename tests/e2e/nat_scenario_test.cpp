// Direct paths through NATs end to end: the client (this program) sits in
// the NAT world's host A, the device (this program again, as a child
// process) in host B, each behind a NAT of the lab's kinds (nat_world.h),
// or in host A2 behind the client's own NAT.
// For each pair of NAT behaviours the client connects
// through the connection factory; the framing must choose the path the
// rendezvous rules give (direct UDP where a hole can be punched, the relay
// otherwise) and report it in its statistics, a stream over it must come
// back echoed, and no pair may hang.
// Rows beyond the suite's time budget carry "Lab" in their names and run
// under the label e2e-lab only, which the test script leaves out.
#include "app/clientpeer/clientpeer.h"
#include "app/common/connection/connection_factory.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "comm/framing/framing.h"
#include "e2e/echo_measure.h"
#include "nat_world.h"
#include "support/connecting_client_peer.h"
#include "support/crypto_fixtures.h"
#include "support/stream_test_support.h"
#include "support/test_session.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>

namespace zarvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zarvo_test::NatBehaviour;

// A pair must be settled (a path chosen) within this: the rendezvous gives
// up after 5 s, the framing after 15 s.
const auto SETTLE_LIMIT = 25s;

const char* pathName(Framing::connect_t type)
{
    switch (type) {
    case Framing::UDP_P2P:
        return "direct UDP";
    case Framing::FB_MICRO_RELAY:
        return "relay";
    case Framing::NO_TRANSCEIVER:
        return "none";
    default:
        return "other";
    }
}

// The path a pair should take: direct UDP, the relay, or either path where
// only a guess can meet.
enum class NatPath { direct, relay, either };

const char* pathName(NatPath path)
{
    switch (path) {
    case NatPath::direct:
        return "direct UDP";
    case NatPath::relay:
        return "relay";
    case NatPath::either:
        return "direct UDP if a guess meets, else relay";
    }
    return "";
}

bool expectedPath(NatPath path, Framing::connect_t type)
{
    switch (path) {
    case NatPath::direct:
        return type == Framing::UDP_P2P;
    case NatPath::relay:
        return type == Framing::FB_MICRO_RELAY;
    case NatPath::either:
        return type == Framing::UDP_P2P || type == Framing::FB_MICRO_RELAY;
    }
    return false;
}

struct NatRow
{
    const char* name;
    const char* clientNat;
    NatBehaviour client;
    const char* deviceNat;
    NatBehaviour device;
    NatPath expected;
    NatWorld::DeviceHost deviceHost = NatWorld::DeviceHost::ownNat;
};

class NatScenarioTest : public NatWorldTest, public ::testing::WithParamInterface<NatRow>
{
protected:
    // The first stream opened over the path echoes a random message; how
    // long that took, the stream's set-up included.
    static Clock::duration streamEcho(const boost::shared_ptr<Framing>& framing)
    {
        std::mt19937 random(11);
        std::vector<uint8_t> message(4096);
        std::generate(message.begin(), message.end(), [&] { return uint8_t(random()); });
        const auto started = Clock::now();
        EXPECT_EQ(1u, shortEchoedStreams(framing, 1, message));
        return Clock::now() - started;
    }
};

TEST_P(NatScenarioTest, PairConnectsOverTheExpectedPath)
{
    const NatRow& row = GetParam();
    ASSERT_TRUE(world().setNats(row.client, row.device)) << world().error();
    const Clock::duration raw = NatWorld::rawRoundTrip();
    ASSERT_NE(Clock::duration::max(), raw) << "no raw round trip through the client's NAT";

    const auto device = world().startDevice(row.name, row.device, CryptoFixtures::get().userCert, row.deviceHost);
    ASSERT_TRUE(device->started());
    ASSERT_TRUE(world().awaitDevice()) << "the device never announced itself; see " << world().deviceLog(row.name);

    auto session = TestSession::create();
    // A device beside the client is to be met through the NAT, not found on the LAN.
    std::vector<std::string> configuration = NatWorld::clientConfiguration();
    configuration.push_back(std::string("disableLocalDiscovery=") +
                            (row.deviceHost == NatWorld::DeviceHost::clientsNat ? "true" : "false"));
    const auto clientPeer = startConnectingClientPeer(configuration);
    ASSERT_TRUE(clientPeer);
    const std::shared_ptr<void> stopClient(nullptr, [&](void*) { clientPeer->stop(false); });
    session->setClientPeer(clientPeer);
    const auto factory = std::make_shared<FramingConnectionAdapterFactory>(session);

    const auto started = Clock::now();
    std::shared_ptr<AbstractConnection> connection;
    int errorCode = -1;
    ASSERT_TRUE(factory->createConnectionToHost(connection, NatWorld::deviceId(), errorCode))
        << errorCode << ", forwarded to the device " << world().controller().forwardedToDevice() << ", to the client "
        << world().controller().forwardedToClient() << "\ndevice: " << readFile(world().deviceLog(row.name));
    const auto adapter = std::dynamic_pointer_cast<FramingConnectionAdapter>(connection);
    ASSERT_TRUE(adapter && adapter->framing());
    Framing& framing = *adapter->framing();
    const auto end = Clock::now() + SETTLE_LIMIT;
    while (framing.framingType() == Framing::NO_TRANSCEIVER && !framing.isClosed() && Clock::now() < end)
        std::this_thread::sleep_for(10ms);
    const auto connected = Clock::now() - started;
    const Framing::connect_t type = framing.framingType();
    EXPECT_TRUE(expectedPath(row.expected, type)) << pathName(type) << " instead of " << pathName(row.expected);
    ASSERT_NE(Framing::NO_TRANSCEIVER, type) << "no path within " << SETTLE_LIMIT.count() << " s";
    EXPECT_EQ(type == Framing::UDP_P2P ? "P2P" : "TCP_RELAY", world().reportedConnection().type);
    const auto echoed = streamEcho(adapter->framing());

    const auto ms = milliseconds;
    std::ostringstream line;
    line << "- NAT " << row.clientNat << " (client) / " << row.deviceNat << " (device): " << pathName(type)
         << " (expected " << pathName(row.expected) << "), connect " << ms(connected) << " ms = "
         << ms(connected) / ms(raw) << " x the raw UDP round trip (" << ms(raw) << " ms); first stream's echo of 4096 bytes (stream set-up included) "
         << ms(echoed) << " ms";
    std::cout << line.str() << std::endl;
    zarvo_test::report(line.str());
    adapter->close();
}

NatBehaviour withHairpin(NatBehaviour behaviour)
{
    behaviour.hairpin = true;
    return behaviour;
}

NatBehaviour withIsolatedPorts(NatBehaviour behaviour)
{
    behaviour.isolatedPorts = true;
    return behaviour;
}

NatBehaviour withDefect(NatBehaviour behaviour)
{
    behaviour.defect = true;
    return behaviour;
}

const NatBehaviour fullCone = NatBehaviour::fullCone();
const NatBehaviour addressRestricted = NatBehaviour::addressRestricted();
const NatBehaviour portRestricted = NatBehaviour::portRestricted();
const NatBehaviour symmetric = NatBehaviour::symmetric();
const NatBehaviour isolated = withIsolatedPorts(portRestricted);
const NatBehaviour hairpinIsolated = withHairpin(isolated);

// Endpoint-independent mappings on both sides: each side's probes to the
// other's public endpoint open its own NAT for the other's, so a hole is
// punched whatever the filtering. A symmetric side is reached when the
// other side's NAT lets in a datagram from a port it never sent to (full
// cone) or from an address it sent to (address-restricted); against a
// port-restricted or symmetric NAT only the guessing of ports and sockets
// can meet, by chance.
const NatRow ciRows[] = {
    {"FullCone_FullCone", "full cone", fullCone, "full cone", fullCone, NatPath::direct},
    {"PortRestricted_PortRestricted", "port-restricted", portRestricted, "port-restricted", portRestricted,
     NatPath::direct},
    {"Symmetric_FullCone", "symmetric", symmetric, "full cone", fullCone, NatPath::direct},
    // Mostly the relay, after the rendezvous gave up.
    {"Symmetric_Symmetric", "symmetric", symmetric, "symmetric", symmetric, NatPath::either},
    // Client and device behind one NAT. The rendezvous probes the device's
    // public and private endpoints alike. Where the NAT's LAN ports reach
    // each other only through its hairpin, the probes to the public
    // endpoint are the ones that meet; without the hairpin nothing meets
    // and the relay takes over. Where the ports reach each other, the
    // probes to the private endpoint meet.
    {"SharedNat_Hairpin_IsolatedPorts", "port-restricted + hairpin, isolated ports", hairpinIsolated, "the same NAT",
     hairpinIsolated, NatPath::direct, NatWorld::DeviceHost::clientsNat},
    {"SharedNat_NoHairpin", "port-restricted, no hairpin", portRestricted, "the same NAT", portRestricted,
     NatPath::direct, NatWorld::DeviceHost::clientsNat},
    {"SharedNat_NoHairpin_IsolatedPorts", "port-restricted, no hairpin, isolated ports", isolated, "the same NAT",
     isolated, NatPath::relay, NatWorld::DeviceHost::clientsNat},
};

const NatRow labRows[] = {
    {"Lab_FullCone_AddressRestricted", "full cone", fullCone, "address-restricted", addressRestricted, NatPath::direct},
    {"Lab_FullCone_PortRestricted", "full cone", fullCone, "port-restricted", portRestricted, NatPath::direct},
    {"Lab_FullCone_Symmetric", "full cone", fullCone, "symmetric", symmetric, NatPath::direct},
    {"Lab_AddressRestricted_FullCone", "address-restricted", addressRestricted, "full cone", fullCone, NatPath::direct},
    {"Lab_AddressRestricted_AddressRestricted", "address-restricted", addressRestricted, "address-restricted",
     addressRestricted, NatPath::direct},
    {"Lab_AddressRestricted_PortRestricted", "address-restricted", addressRestricted, "port-restricted",
     portRestricted, NatPath::direct},
    {"Lab_AddressRestricted_Symmetric", "address-restricted", addressRestricted, "symmetric", symmetric,
     NatPath::direct},
    {"Lab_PortRestricted_FullCone", "port-restricted", portRestricted, "full cone", fullCone, NatPath::direct},
    {"Lab_PortRestricted_AddressRestricted", "port-restricted", portRestricted, "address-restricted",
     addressRestricted, NatPath::direct},
    {"Lab_PortRestricted_Symmetric", "port-restricted", portRestricted, "symmetric", symmetric, NatPath::either},
    {"Lab_Symmetric_AddressRestricted", "symmetric", symmetric, "address-restricted", addressRestricted,
     NatPath::direct},
    {"Lab_Symmetric_PortRestricted", "symmetric", symmetric, "port-restricted", portRestricted, NatPath::either},
    {"Lab_DefectFirewall", "port-restricted, defect", withDefect(portRestricted), "port-restricted, defect",
     withDefect(portRestricted), NatPath::either},
};

std::string rowName(const ::testing::TestParamInfo<NatRow>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Pairs, NatScenarioTest, ::testing::ValuesIn(ciRows), rowName);
INSTANTIATE_TEST_SUITE_P(LabPairs, NatScenarioTest, ::testing::ValuesIn(labRows), rowName);

} // namespace
} // namespace zarvo
