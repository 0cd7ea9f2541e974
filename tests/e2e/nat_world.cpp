/*
 * Builds and tears down a small network of namespaces in which a client thread reaches a device
 * across NATs. The constructor parks the calling thread in host A, then steps into the public
 * namespace to open the gateway, controller and echo sockets there and to start stund as a child
 * process. A scenario sets the NATs, starts this same test binary again as the device, waits until
 * the controller has seen it, and later reads the connection's outcome from statistics datagrams.
 * The device child gets its setup through two environment variables, so what is written there must
 * match what its test reads back.
 */
#include "nat_world.h"

#include "comm/packet/packet.h"
#include "comm/packet/payload_connection_info.h"
#include "nat_test_device.h"
#include "support/crypto_fixtures.h"
#include "support/framework_test_util.h"
#include "support/startup_external_peer.h"
#include "support/test_util.h"
#include "support/threads_test_util.h"
#include "util/zarvo_io_service.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/replace.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <sstream>

namespace zarvo {

namespace {

using namespace std::chrono_literals;
using UdpEndpoint = boost::asio::ip::udp::endpoint;
using zarvo_test::NatBehaviour;
using zarvo_test::NatLab;

// The client sends to this port and the device to the next one, so the controller can tell the two
// sides apart.
const uint16_t CONTROLLER_PORT = 5566;
const uint16_t DEVICE_PORT = 5567;
const uint16_t STUN_PORT = 3478;
const uint16_t ECHO_PORT = 7007;
// An index into the lab's public addresses, not an address itself; stund takes 0 and 1. The
// gateways and the UDP echo share this address on ports of their own.
const int CONTROLLER_ADDRESS = 2;
const char* const DEVICE_ENVIRONMENT = "ZARVO_NAT_DEVICE";
// The device's configuration keys, as key=value entries separated by blanks.
const char* const DEVICE_CONFIGURATION_ENVIRONMENT = "ZARVO_NAT_DEVICE_CONFIGURATION";
// Used both to load the rule and to delete it, and different from the table of the lasting
// gateway, so removing this one leaves that one reachable.
const char* const WEBSOCKET_GATEWAY_TABLE = "websocket_gateway";
// The device's whole life; each test ends it sooner.
const auto DEVICE_LIFE = 60s;

boost::asio::ip::address controllerAddress()
{
    return boost::asio::ip::make_address(NatLab::publicAddress(CONTROLLER_ADDRESS));
}

// The device side, started by a scenario inside host B.
TEST(NatDeviceSide, Serve)
{
    const char* setup = std::getenv(DEVICE_ENVIRONMENT);
    if (!setup)
        GTEST_SKIP() << "only run by a NAT scenario inside the lab";
    // Entries are split at whitespace, so no value may contain a blank: "a=1 b=2" becomes two
    // entries, and an unset variable gives none.
    const char* keys = std::getenv(DEVICE_CONFIGURATION_ENVIRONMENT);
    std::istringstream words(keys ? keys : "");
    framework_test::configure({std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()});
    EXPECT_EQ("", NatTestDevice::serve(NatDeviceSetup::parse(setup), DEVICE_LIFE));
}

} // namespace

std::string NatWorld::missing()
{
    // A reason from the lab comes first; stund is looked for only when the lab lacks nothing.
    const std::string missing = NatLab::missing();
    if (missing.empty() && ExternalPeer::findProgram("stund").empty())
        return "needs stund (stun-server) on the public segment";
    return missing;
}

std::string NatWorld::deviceId() { return NatLab::publicAddress(CONTROLLER_ADDRESS); }

std::vector<std::string> NatWorld::clientConfiguration()
{
    return {"disableReachabilityProbe=true", "clientWebServicePort=0", "clientPeerWorkers=3",
            std::string("stunServerDNS=") + NatLab::publicAddress(0), "disableUDPHandshake=false",
            "disableWebsocketHandshake=true", "controllerUDPPorts=" + std::to_string(CONTROLLER_PORT),
            "timeoutCP=300", "maxRetransSP=6", "disableDirectConnection=false", "disableTcpFallback=false",
            "disableWebsocketFallback=true", "localDiscoveryTimeout=300", "maxConnectTimeCP=15000"};
}

std::string NatWorld::clientConfigurationFile()
{
    std::string lines;
    for (const std::string& keyValue : clientConfiguration())
        lines += keyValue + "\n";
    return lines + "stunServer=" + NatLab::publicAddress(0) + "\ndisableLocalDiscovery=1\n";
}

void NatWorld::trustTheTestRoot(const std::string& dataDir)
{
    writeFile(dataDir + "/roots/zarvo-test-root.crt", readFile(CryptoFixtures::get().rootCert));
}

NatWorld::NatWorld()
{
    // Each early return leaves serving_ false, so ready() tells a half-built world from a working
    // one.
    if (!lab_.up())
        return;
    // Kept as a member so that the thread stays in host A between calls. It is declared after the
    // lab, so it ends before the lab does.
    client_ = std::make_unique<zarvo_test::NetnsScope>(lab_.hostNamespace(NatLab::A));
    if (!client_->entered())
        return;
    // The shared workers start here, in host A: the sockets they open for
    // the rendezvous belong to the client's host.
    framework_test::configure(clientConfiguration());
    ZarvoIoServiceSingleton::instance();
    certificate_ = namedDeviceCertificate(dir_, deviceId());
    // A socket belongs to the namespace its thread is in when it is opened, so the servers are
    // created under this scope. It ends with the constructor.
    zarvo_test::NetnsScope pub(lab_.publicNamespace());
    if (!pub.entered() || !certificate_.certificate)
        return;
    RelayGateway::Script script;
    script.keyPemPath = certificate_.keyPath;
    gateway_ = std::make_unique<RelayGateway>(script);
    controller_ = std::make_unique<ForwardingController>(UdpEndpoint(controllerAddress(), CONTROLLER_PORT),
                                                         UdpEndpoint(controllerAddress(), DEVICE_PORT));
    echo_ = std::make_unique<zarvo_test::StunResponder>(std::vector<UdpEndpoint>{UdpEndpoint(controllerAddress(), ECHO_PORT)});
    // Sends the datagram back from the socket it arrived on, so the reply comes from the address
    // and port that the sender used.
    echo_->setInterceptor([this](size_t socket, const UdpEndpoint& from, std::vector<uint8_t>& bytes) {
        echo_->sendFrom(socket, bytes, from);
        return true;
    });
    stund_ = std::make_unique<zarvo_test::LabProcess>(
        lab_.publicNamespace(),
        std::vector<std::string>{ExternalPeer::findProgram("stund"), "-h", NatLab::publicAddress(0), "-a",
                                 NatLab::publicAddress(1)},
        std::vector<std::string>{}, dir_.file("stund.log"));
    serving_ = stund_->started() && publishGateway(*gateway_, "gateway");
}

NatWorld::~NatWorld()
{
    // The controller and echo end before the gateway. After an early return from the constructor
    // these pointers are empty and the resets do nothing.
    stund_.reset();
    echo_.reset();
    controller_.reset();
    // Its accept loop ends by a connect to itself, on its own loopback.
    zarvo_test::NetnsScope pub(lab_.publicNamespace());
    gateway_.reset();
}

// A gateway listens on the public namespace's loopback; the public address
// of the gateways leads there.
bool NatWorld::publishGateway(const RelayGateway& gateway, const std::string& table)
{
    const std::string port = std::to_string(gateway.tcpEndpoint().port());
    return lab_.runIn(lab_.publicNamespace(), "sysctl -qw net.ipv4.conf.all.route_localnet=1") &&
           lab_.runIn(lab_.publicNamespace(), "sysctl -qw net.ipv4.conf.br0.route_localnet=1") &&
           lab_.load(lab_.publicNamespace(),
                     "table ip " + table + " {\n  chain pre { type nat hook prerouting priority dstnat;\n" +
                         "    ip daddr " + deviceId() + " tcp dport " + port + " dnat ip to 127.0.0.1\n  }\n}\n");
}

std::shared_ptr<void> NatWorld::openWebsocketGateway()
{
    // Listens, and ends, in the public namespace: the websocket side on
    // every address there, the public one too.
    zarvo_test::NetnsScope pub(lab_.publicNamespace());
    RelayGateway::Script script;
    script.keyPemPath = certificate_.keyPath;
    auto gateway = std::make_unique<RelayGateway>(script);
    // The listener reports a loopback URL, which another host cannot use, so the host part becomes
    // the public address.
    const std::string url = boost::replace_first_copy(gateway->listenWebsocket(), "127.0.0.1", deviceId());
    if (!pub.entered() || url.empty() || !publishGateway(*gateway, WEBSOCKET_GATEWAY_TABLE))
        return nullptr;
    // The members change only after the gateway is published; on failure the local gateway ends
    // while the thread is still in the public namespace.
    websocketGateway_ = std::move(gateway);
    websocketUrl_ = url;
    // The handle owns no memory: its deleter removes the rule, then ends the gateway inside the
    // public namespace. It uses the world, so it must end before the world does, and before
    // another websocket gateway is opened.
    return std::shared_ptr<void>(websocketGateway_.get(), [this](void*) {
        lab_.runIn(lab_.publicNamespace(), std::string("nft delete table ip ") + WEBSOCKET_GATEWAY_TABLE);
        zarvo_test::NetnsScope pub(lab_.publicNamespace());
        websocketGateway_.reset();
        websocketUrl_.clear();
    });
}

bool NatWorld::setNats(const NatBehaviour& client, const NatBehaviour& device)
{
    // NAT B is left as it was when NAT A cannot be set.
    return lab_.setNat(NatLab::A, client) && lab_.setNat(NatLab::B, device);
}

std::unique_ptr<zarvo_test::LabProcess> NatWorld::startDevice(const std::string& name, const NatBehaviour& device,
                                                              const std::string& userCertificatePath, DeviceHost host,
                                                              const std::vector<std::string>& configuration)
{
    const bool besideClient = host == DeviceHost::clientsNat;
    // Done before the child starts; otherwise awaitDevice() could return at once on the previous
    // device's endpoint.
    controller_->forgetDevice();
    NatDeviceSetup setup;
    setup.stun = UdpEndpoint(boost::asio::ip::make_address(NatLab::publicAddress(0)), STUN_PORT);
    setup.controller = UdpEndpoint(controllerAddress(), DEVICE_PORT);
    // While a websocket gateway is open this is that gateway's TCP port, so both relays the device
    // names lead to the same gateway.
    setup.gateway = boost::asio::ip::tcp::endpoint(controllerAddress(), relayPort());
    setup.websocketUrl = websocketUrl_;
    setup.privateAddress =
        boost::asio::ip::make_address(besideClient ? NatLab::neighbourAddress() : NatLab::hostAddress(NatLab::B));
    // Swaps a four-character ending, dot included: "dev.key" gives "dev.crt". The certificate must
    // lie beside its key under the same base name.
    setup.certificatePath = certificate_.keyPath.substr(0, certificate_.keyPath.size() - 4) + ".crt";
    setup.keyPath = certificate_.keyPath;
    setup.userCertificatePath = userCertificatePath;
    // Any mapping other than endpoint-independent counts as symmetric here.
    setup.symmetric = device.mapping != NatBehaviour::endpointIndependent;
    return std::make_unique<zarvo_test::LabProcess>(
        besideClient ? lab_.neighbourNamespace() : lab_.hostNamespace(NatLab::B),
        std::vector<std::string>{selfPath(), "--gtest_filter=NatDeviceSide.Serve"},
        std::vector<std::string>{std::string(DEVICE_ENVIRONMENT) + "=" + setup.text(), "LC_ALL=C",
                                 std::string(DEVICE_CONFIGURATION_ENVIRONMENT) + "=" +
                                     boost::algorithm::join(configuration, " ")},
        deviceLog(name));
}

bool NatWorld::awaitDevice() const
{
    // A default endpoint, address and port zero, stands for no device yet.
    return test::waitUntil([this] { return controller_->device() != UdpEndpoint(); });
}

std::string NatWorld::deviceLog(const std::string& name) const { return dir_.file(name + "-device.log"); }

NatWorld::Clock::duration NatWorld::rawRoundTrip()
{
    boost::asio::io_context io;
    // Opened in the caller's namespace, so the call must come from the thread in host A for the
    // time to include NAT A.
    boost::asio::ip::udp::socket socket(io, UdpEndpoint(boost::asio::ip::udp::v4(), 0));
    const UdpEndpoint echo(controllerAddress(), ECHO_PORT);
    const timeval wait{1, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    Clock::duration quickest = Clock::duration::max();
    // The minimum discards rounds slowed by address resolution or scheduling: 3 ms, 1 ms and 2 ms
    // give 1 ms.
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

NatWorld::Reported NatWorld::reportedConnection() const
{
    Reported reported;
    // Each poll parses the collected datagrams again from the start. If the wait runs out, the
    // type stays empty and the duration zero.
    test::waitUntil([&] {
        for (const std::vector<uint8_t>& bytes : controller_->statistics()) {
            const auto packet = std::make_shared<Packet>(gsl::span<const uint8_t>(bytes), Endpoint());
            std::shared_ptr<Payload> container;
            const auto info = packet->readPayloads() ? std::dynamic_pointer_cast<PayloadConnectionInfo>(
                                                           packet->getPayload(Payload::CONNECTION_INFO, container))
                                                     : nullptr;
            // Skips datagrams without readable connection info and those sent while the connect
            // was still under way.
            if (!info || info->toJson()["type"].asString() == "CONNECTING")
                continue;
            // The loop goes on after a match, so the last matching datagram in the list wins.
            reported.type = info->toJson()["type"].asString();
            reported.duration = std::chrono::milliseconds(info->toJson()["duration"].asUInt());
        }
        return !reported.type.empty();
    });
    return reported;
}

std::string NatWorldTest::missing_;
NatWorld* NatWorldTest::world_ = nullptr;

void NatWorldTest::SetUpTestSuite()
{
    missing_ = NatWorld::missing();
    if (!missing_.empty())
        return;
    world_ = new NatWorld;
    // A lab that cannot be built makes the tests skip. The world is kept even then and freed in
    // TearDownTestSuite().
    if (!world_->labUp())
        missing_ = "the NAT lab cannot be built: " + world_->error();
}

void NatWorldTest::TearDownTestSuite()
{
    // Null when the suite was skipped before a world was made, which delete accepts.
    delete world_;
    world_ = nullptr;
}

void NatWorldTest::SetUp()
{
    if (!missing_.empty())
        GTEST_SKIP() << missing_;
    // The lab stands at this point, so servers that did not come up are a failure, not a reason to
    // skip.
    ASSERT_TRUE(world_->ready()) << world_->error();
}

double milliseconds(std::chrono::steady_clock::duration duration)
{
    // Converts to a floating-point count, so 1500 microseconds give 1.5 rather than 1.
    return std::chrono::duration<double, std::milli>(duration).count();
}

} // namespace zarvo
