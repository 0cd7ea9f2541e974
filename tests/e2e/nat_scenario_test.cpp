// Direct paths through NATs end to end: the client (this program) sits in
// the NAT lab's host A, the device (this program again, as a child process)
// in host B, each behind a NAT of the lab's kinds; the forwarding
// controller, the STUN server (stund) and the relay gateway are on the
// public segment. For each pair of NAT behaviours the client connects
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
#include "comm/packet/packet.h"
#include "comm/packet/payload_connection_info.h"
#include "crypto/cryptocontext.h"
#include "nat_test_device.h"
#include "support/configuration_test_dir.h"
#include "support/crypto_fixtures.h"
#include "support/connecting_client_peer.h"
#include "support/forwarding_controller.h"
#include "support/framework_test_util.h"
#include "support/named_device_certificate.h"
#include "support/nat_lab.h"
#include "support/relay_gateway.h"
#include "support/startup_external_peer.h"
#include "support/stream_test_support.h"
#include "support/stun_responder.h"
#include "support/test_session.h"
#include "support/test_util.h"
#include "support/threads_test_util.h"
#include "util/zarvo_io_service.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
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
using UdpEndpoint = boost::asio::ip::udp::endpoint;
using zarvo_test::NatBehaviour;
using zarvo_test::NatLab;

const uint16_t CONTROLLER_PORT = 5566;
const uint16_t DEVICE_PORT = 5567;
const uint16_t STUN_PORT = 3478;
const uint16_t ECHO_PORT = 7007;
// The device id is the controller's address: the client sends its connect
// requests there.
const int CONTROLLER_ADDRESS = 2;
const char* const DEVICE_ENVIRONMENT = "ZARVO_NAT_DEVICE";
// The device's whole life; each row ends it sooner.
const auto DEVICE_LIFE = 60s;
// A pair must be settled (a path chosen) within this: the rendezvous gives
// up after 5 s, the framing after 15 s.
const auto SETTLE_LIMIT = 25s;
const char* const reportName = "e2e-report.md";

// The client's settings: the remote attempt through the controller with
// direct UDP and the TCP relay.
std::vector<std::string> clientConfiguration()
{
    return {"disableReachabilityProbe=true", "clientWebServicePort=0", "clientPeerWorkers=3",
            std::string("stunServerDNS=") + NatLab::publicAddress(0), "disableUDPHandshake=false",
            "disableWebsocketHandshake=true", "controllerUDPPorts=" + std::to_string(CONTROLLER_PORT),
            "timeoutCP=300", "maxRetransSP=6", "disableDirectConnection=false", "disableTcpFallback=false",
            "disableWebsocketFallback=true", "localDiscoveryTimeout=300", "maxConnectTimeCP=15000"};
}

void report(const std::string& line)
{
    const bool fresh = !std::ifstream(reportName).good();
    std::ofstream file(reportName, std::ios::app);
    if (fresh)
        file << "# End-to-end report\n\n";
    file << line << "\n";
}

std::string selfPath()
{
    char path[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, size_t(n)) : std::string();
}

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

// The path a pair should take: direct UDP, or either path where only a
// guess can meet (the relay otherwise).
enum class NatPath { direct, either };

const char* pathName(NatPath path)
{
    switch (path) {
    case NatPath::direct:
        return "direct UDP";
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
};

// The device side, started by the suite inside host B.
TEST(NatDeviceSide, Serve)
{
    const char* setup = std::getenv(DEVICE_ENVIRONMENT);
    if (!setup)
        GTEST_SKIP() << "only run by the NAT scenario inside the lab";
    framework_test::configure();
    EXPECT_EQ("", NatTestDevice::serve(NatDeviceSetup::parse(setup), DEVICE_LIFE));
}

class NatScenarioTest : public ::testing::TestWithParam<NatRow>
{
protected:
    static void SetUpTestSuite()
    {
        missing_ = NatLab::missing();
        if (missing_.empty() && ExternalPeer::findProgram("stund").empty())
            missing_ = "needs stund (stun-server) on the public segment";
        if (!missing_.empty())
            return;
        world_ = new World;
        if (!world_->lab.up())
            missing_ = "the NAT lab cannot be built: " + world_->lab.error();
    }

    static void TearDownTestSuite()
    {
        delete world_;
        world_ = nullptr;
    }

    void SetUp() override
    {
        if (!missing_.empty())
            GTEST_SKIP() << missing_;
        ASSERT_TRUE(world_->ready()) << world_->lab.error();
    }

    // What the suite shares: the lab, this thread in host A, and the public
    // segment's servers.
    struct World
    {
        World()
        {
            client = std::make_unique<zarvo_test::NetnsScope>(lab.hostNamespace(NatLab::A));
            if (!client->entered())
                return;
            // The shared workers start here, in host A: the sockets they
            // open for the rendezvous belong to the client's host.
            framework_test::configure(clientConfiguration());
            ZarvoIoServiceSingleton::instance();
            certificate = namedDeviceCertificate(dir, NatLab::publicAddress(CONTROLLER_ADDRESS));
            zarvo_test::NetnsScope pub(lab.publicNamespace());
            if (!pub.entered() || !certificate.certificate)
                return;
            RelayGateway::Script script;
            script.keyPemPath = certificate.keyPath;
            gateway = std::make_unique<RelayGateway>(script);
            const auto controllerAddress = boost::asio::ip::make_address(NatLab::publicAddress(CONTROLLER_ADDRESS));
            controller = std::make_unique<ForwardingController>(UdpEndpoint(controllerAddress, CONTROLLER_PORT),
                                                                UdpEndpoint(controllerAddress, DEVICE_PORT));
            echo = std::make_unique<zarvo_test::StunResponder>(
                std::vector<UdpEndpoint>{UdpEndpoint(controllerAddress, ECHO_PORT)});
            echo->setInterceptor([this](size_t socket, const UdpEndpoint& from, std::vector<uint8_t>& bytes) {
                echo->sendFrom(socket, bytes, from);
                return true;
            });
            stund = std::make_unique<zarvo_test::LabProcess>(
                lab.publicNamespace(),
                std::vector<std::string>{ExternalPeer::findProgram("stund"), "-h", NatLab::publicAddress(0), "-a",
                                         NatLab::publicAddress(1)},
                std::vector<std::string>{}, dir.file("stund.log"));
            serving = stund->started() && publishGateway();
        }

        ~World()
        {
            stund.reset();
            echo.reset();
            controller.reset();
            // Its accept loop ends by a connect to itself, on its own loopback.
            zarvo_test::NetnsScope pub(lab.publicNamespace());
            gateway.reset();
        }

        bool ready() const { return serving; }

        // The gateway listens on the public namespace's loopback; its public
        // address leads there.
        bool publishGateway()
        {
            const std::string port = std::to_string(gateway->tcpEndpoint().port());
            return lab.runIn(lab.publicNamespace(), "sysctl -qw net.ipv4.conf.all.route_localnet=1") &&
                   lab.runIn(lab.publicNamespace(), "sysctl -qw net.ipv4.conf.br0.route_localnet=1") &&
                   lab.load(lab.publicNamespace(),
                            std::string("table ip gateway {\n  chain pre { type nat hook prerouting priority dstnat;\n"
                                        "    ip daddr ") +
                                NatLab::publicAddress(CONTROLLER_ADDRESS) + " tcp dport " + port +
                                " dnat ip to 127.0.0.1\n  }\n}\n");
        }

        boost::asio::ip::tcp::endpoint gatewayEndpoint() const
        {
            return boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(NatLab::publicAddress(CONTROLLER_ADDRESS)),
                                                  gateway->tcpEndpoint().port());
        }

        ConfigurationTestDir dir;
        NatLab lab{"zn"};
        std::unique_ptr<zarvo_test::NetnsScope> client;
        NamedDeviceCertificate certificate;
        std::unique_ptr<RelayGateway> gateway;
        std::unique_ptr<ForwardingController> controller;
        std::unique_ptr<zarvo_test::StunResponder> echo;
        std::unique_ptr<zarvo_test::LabProcess> stund;
        bool serving = false;
    };

    // The device in host B, announced to the controller.
    std::unique_ptr<zarvo_test::LabProcess> startDevice(const NatRow& row)
    {
        NatDeviceSetup setup;
        setup.stun = UdpEndpoint(boost::asio::ip::make_address(NatLab::publicAddress(0)), STUN_PORT);
        setup.controller =
            UdpEndpoint(boost::asio::ip::make_address(NatLab::publicAddress(CONTROLLER_ADDRESS)), DEVICE_PORT);
        setup.gateway = world_->gatewayEndpoint();
        setup.privateAddress = boost::asio::ip::make_address(NatLab::hostAddress(NatLab::B));
        setup.certificatePath = world_->certificate.keyPath.substr(0, world_->certificate.keyPath.size() - 4) + ".crt";
        setup.keyPath = world_->certificate.keyPath;
        setup.userCertificatePath = CryptoFixtures::get().userCert;
        setup.symmetric = row.device.mapping != NatBehaviour::endpointIndependent;
        return std::make_unique<zarvo_test::LabProcess>(
            world_->lab.hostNamespace(NatLab::B),
            std::vector<std::string>{selfPath(), "--gtest_filter=NatDeviceSide.Serve"},
            std::vector<std::string>{std::string(DEVICE_ENVIRONMENT) + "=" + setup.text(), "LC_ALL=C"},
            world_->dir.file(std::string(row.name) + "-device.log"));
    }

    // The quickest of a few raw UDP round trips from host A to the public segment.
    static Clock::duration rawRoundTrip()
    {
        boost::asio::io_context io;
        boost::asio::ip::udp::socket socket(io, UdpEndpoint(boost::asio::ip::udp::v4(), 0));
        const UdpEndpoint echo(boost::asio::ip::make_address(NatLab::publicAddress(CONTROLLER_ADDRESS)), ECHO_PORT);
        const timeval wait{1, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        Clock::duration quickest = Clock::duration::max();
        for (int i = 0; i < 10; ++i) {
            std::array<uint8_t, 64> buffer{};
            const auto sent = Clock::now();
            boost::system::error_code error;
            socket.send_to(boost::asio::buffer(buffer), echo, 0, error);
            UdpEndpoint from;
            if (!error && socket.receive_from(boost::asio::buffer(buffer), from, 0, error) > 0 && !error)
                quickest = std::min(quickest, Clock::now() - sent);
        }
        return quickest;
    }

    // The connection type of the statistics datagram that reports the open
    // connection; empty when none came.
    static std::string reportedConnectionType()
    {
        std::string type;
        test::waitUntil([&] {
            for (const std::vector<uint8_t>& bytes : world_->controller->statistics()) {
                const auto packet = std::make_shared<Packet>(gsl::span<const uint8_t>(bytes), Endpoint());
                std::shared_ptr<Payload> container;
                const auto info = packet->readPayloads()
                                      ? std::dynamic_pointer_cast<PayloadConnectionInfo>(
                                            packet->getPayload(Payload::CONNECTION_INFO, container))
                                      : nullptr;
                if (info && info->toJson()["type"].asString() != "CONNECTING")
                    type = info->toJson()["type"].asString();
            }
            return !type.empty();
        });
        return type;
    }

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

    static std::string missing_;
    static World* world_;
};

std::string NatScenarioTest::missing_;
NatScenarioTest::World* NatScenarioTest::world_ = nullptr;

TEST_P(NatScenarioTest, PairConnectsOverTheExpectedPath)
{
    const NatRow& row = GetParam();
    ASSERT_TRUE(world_->lab.setNat(NatLab::A, row.client)) << world_->lab.error();
    ASSERT_TRUE(world_->lab.setNat(NatLab::B, row.device)) << world_->lab.error();
    const Clock::duration raw = rawRoundTrip();
    ASSERT_NE(Clock::duration::max(), raw) << "no raw round trip through the client's NAT";

    world_->controller->forgetDevice();
    const auto device = startDevice(row);
    ASSERT_TRUE(device->started());
    ASSERT_TRUE(test::waitUntil([&] { return world_->controller->device() != UdpEndpoint(); }))
        << "the device never announced itself; see " << world_->dir.file(std::string(row.name) + "-device.log");

    auto session = TestSession::create();
    const auto clientPeer = startConnectingClientPeer(clientConfiguration());
    ASSERT_TRUE(clientPeer);
    const std::shared_ptr<void> stopClient(nullptr, [&](void*) { clientPeer->stop(false); });
    session->setClientPeer(clientPeer);
    const auto factory = std::make_shared<FramingConnectionAdapterFactory>(session);

    const auto started = Clock::now();
    std::shared_ptr<AbstractConnection> connection;
    int errorCode = -1;
    ASSERT_TRUE(factory->createConnectionToHost(connection, NatLab::publicAddress(CONTROLLER_ADDRESS), errorCode))
        << errorCode << ", forwarded to the device " << world_->controller->forwardedToDevice() << ", to the client "
        << world_->controller->forwardedToClient() << "\ndevice: " << readFile(world_->dir.file(std::string(row.name) + "-device.log"));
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
    EXPECT_EQ(type == Framing::UDP_P2P ? "P2P" : "TCP_RELAY", reportedConnectionType());
    const auto echoed = streamEcho(adapter->framing());

    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::ostringstream line;
    line << "- NAT " << row.clientNat << " (client) / " << row.deviceNat << " (device): " << pathName(type)
         << " (expected " << pathName(row.expected) << "), connect " << ms(connected) << " ms = "
         << ms(connected) / ms(raw) << " x the raw UDP round trip (" << ms(raw) << " ms); first stream's echo of 4096 bytes (stream set-up included) "
         << ms(echoed) << " ms";
    std::cout << line.str() << std::endl;
    report(line.str());
    adapter->close();
}

NatBehaviour withHairpin(NatBehaviour behaviour)
{
    behaviour.hairpin = true;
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
    {"Lab_Hairpin", "port-restricted + hairpin", withHairpin(portRestricted), "port-restricted + hairpin",
     withHairpin(portRestricted), NatPath::direct},
    {"Lab_DefectFirewall", "port-restricted, defect", withDefect(portRestricted), "port-restricted, defect",
     withDefect(portRestricted), NatPath::either},
};

std::string rowName(const ::testing::TestParamInfo<NatRow>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Pairs, NatScenarioTest, ::testing::ValuesIn(ciRows), rowName);
INSTANTIATE_TEST_SUITE_P(LabPairs, NatScenarioTest, ::testing::ValuesIn(labRows), rowName);

} // namespace
} // namespace zarvo
