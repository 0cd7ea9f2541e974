// Relay fallback end to end: the client connects through the connection
// factory to a device that the test controller's device role places behind
// test relay gateways, while nftables rules in the program's private network
// namespace take paths away. With UDP dropped (the controller and STUN ports
// aside) the TCP relay carries the session; with the TCP relay's port dropped
// as well the websocket relay carries it, and also when the TCP relay
// swallows the relay handshake; a swallowing relay alone makes the framing
// give up at its connect limit, not later.
// Runs in a private network namespace only: the rules must never touch the
// host's, and the remote attempt uses fixed controller and STUN ports.
#include "app/clientpeer/clientpeer.h"
#include "app/common/connection/connection_factory.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "comm/fallback/fb_connection_cache.h"
#include "comm/framing/framing.h"
#include "comm/handshake/facadecontextconnect.h"
#include "crypto/cryptocontext.h"
#include "support/configuration_test_dir.h"
#include "support/connecting_client_peer.h"
#include "support/named_device_certificate.h"
#include "support/netns_guard.h"
#include "support/path_firewall.h"
#include "support/relay_device_end.h"
#include "support/relay_gateway.h"
#include "support/startup_external_peer.h"
#include "support/test_controller.h"
#include "support/test_session.h"
#include "support/test_util.h"
#include "support/threads_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace zarvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using UdpEndpoint = boost::asio::ip::udp::endpoint;

const uint16_t CONTROLLER_PORT = 5566;
// The packet framing gives its transceivers this long to connect.
const auto FRAMING_CONNECT_LIMIT = 15s;
// Scheduling slack on top of a time limit under the sanitizers.
const auto SLACK = 2s;
const char* const RULES_TABLE = "relay_scenario";
const char* const DEVICE_SIDE_ADDRESS = PathFirewall::DEVICE_SIDE_ADDRESS;

// The paths a row offers and takes away.
struct RelayRow
{
    const char* what;
    bool websocketGateway;
    bool tcpPortDropped;
    // The TCP relay named to the client is another gateway, one that
    // swallows the relay handshake.
    bool tcpRelaySwallows;
    // Relay connections of the client that the registry lists while connected.
    Json::ArrayIndex clientTcpRelays;
};

class RelayScenarioTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string& missing = zarvo_test::loopbackOnlyNamespaceMissing();
        if (!missing.empty())
            GTEST_SKIP() << missing;
        if (ExternalPeer::findProgram("nft").empty())
            GTEST_SKIP() << "needs nft (nftables)";
        const std::string stund = ExternalPeer::findProgram("stund");
        if (!stund.empty())
            stund_.start({stund, "-h", "127.0.0.1", "-a", "127.0.0.2", "-p", "3478", "-o", "3479"},
                         dir_.file("stund.log"), ExternalPeer::Protocol::udp, 3478);
        clientPeer_ = startConnectingClientPeer(
            {"disableReachabilityProbe=true", "clientWebServicePort=0", "clientPeerWorkers=3",
             "stunServerDNS=127.0.0.1", "localDiscoveryInterval=20", "disableUDPHandshake=false",
             "disableWebsocketHandshake=true", "controllerUDPPorts=" + std::to_string(CONTROLLER_PORT),
             "timeoutCP=200", "maxRetransSP=6", "disableDirectConnection=true", "disableTcpFallback=false",
             "disableWebsocketFallback=false", "localDiscoveryTimeout=300", "maxConnectTimeCP=15000"});
        ASSERT_TRUE(clientPeer_);
        session_->setClientPeer(clientPeer_);
        factory_ = std::make_shared<FramingConnectionAdapterFactory>(session_);
        certificate_ = namedDeviceCertificate(dir_, "127.0.0.1");
        ASSERT_TRUE(certificate_.certificate);
    }

    void TearDown() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            deviceEnd_.reset();
        }
        if (clientPeer_)
            clientPeer_->stop(false);
    }

    RelayGateway::Script gatewayScript(RelayGateway::Script::Answer answer) const
    {
        RelayGateway::Script script;
        script.answer = answer;
        script.keyPemPath = certificate_.keyPath;
        return script;
    }

    // The device role, whose relay end meets the client at the pairing
    // gateway, over the address given.
    TestController::Script deviceScript(const boost::asio::ip::tcp::endpoint& endpoint)
    {
        TestController::Script device;
        device.certificate = certificate_.certificate;
        device.microDevice = true;
        device.dataCode = CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256;
        device.connected = [this, endpoint](const boost::shared_ptr<FacadeContextSP_CP>& context) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!deviceEnd_)
                deviceEnd_ = RelayDeviceEnd::create(context, endpoint);
        };
        return device;
    }

    // Takes the paths away, then lets the controller answer as the device.
    void start(const TestController::Script& device, const std::vector<uint16_t>& droppedTcpPorts)
    {
        firewall_ = std::make_unique<PathFirewall>(RULES_TABLE, dir_, std::vector<uint16_t>{3478, 3479, CONTROLLER_PORT},
                                                   droppedTcpPorts);
        ASSERT_TRUE(firewall_->installed()) << firewall_->error();
        controller_ = std::make_unique<TestController>(
            std::vector<UdpEndpoint>{UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), CONTROLLER_PORT)},
            device);
    }

    // The adapter, empty unless it came with a framing.
    std::shared_ptr<FramingConnectionAdapter> connect()
    {
        std::shared_ptr<AbstractConnection> connection;
        int errorCode = -1;
        EXPECT_TRUE(factory_->createConnectionToHost(connection, "127.0.0.1", errorCode)) << errorCode;
        const auto adapter = std::dynamic_pointer_cast<FramingConnectionAdapter>(connection);
        return adapter && adapter->framing() ? adapter : nullptr;
    }

    // Random requests of growing size come back answered byte for byte; the
    // quickest exchange is the relay's round trip.
    static Clock::duration echo(Framing& framing)
    {
        std::mt19937 random(7);
        Clock::duration quickest = Clock::duration::max();
        for (size_t size = 1; size <= 1024; size *= 2) {
            std::string request(size, '\0');
            std::generate(request.begin(), request.end(), [&] { return char('a' + random() % 26); });
            std::vector<uint8_t> buffer(2048);
            std::copy(request.begin(), request.end(), buffer.begin());
            size_t replyLength = 0;
            const auto sent = Clock::now();
            EXPECT_EQ(Framing::OK, framing.sendRecv(buffer.data(), buffer.size(), size, replyLength, 3000, 300))
                << size;
            quickest = std::min(quickest, Clock::now() - sent);
            EXPECT_EQ("reply " + request, std::string(buffer.begin(), buffer.begin() + replyLength)) << size;
        }
        return quickest;
    }

    ConfigurationTestDir dir_;
    ExternalPeer stund_;
    std::shared_ptr<TestSession> session_ = TestSession::create();
    std::shared_ptr<ClientPeer> clientPeer_;
    std::shared_ptr<FramingConnectionAdapterFactory> factory_;
    NamedDeviceCertificate certificate_;
    std::mutex mutex_;
    boost::shared_ptr<RelayDeviceEnd> deviceEnd_;
    // Outlives the firewall: its accept loop ends by a connect to itself.
    std::unique_ptr<RelayGateway> gateway_;
    std::unique_ptr<RelayGateway> swallowing_;
    std::unique_ptr<PathFirewall> firewall_;
    std::unique_ptr<TestController> controller_;
};

class RelayPathTest : public RelayScenarioTest, public ::testing::WithParamInterface<RelayRow>
{
};

TEST_P(RelayPathTest, RelayCarriesTheSession)
{
    const RelayRow& row = GetParam();
    gateway_ = std::make_unique<RelayGateway>(gatewayScript(RelayGateway::Script::gwConnU));
    RelayGateway& gateway = *gateway_;
    const auto deviceSide =
        row.tcpPortDropped
            ? boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(DEVICE_SIDE_ADDRESS),
                                             gateway.tcpEndpoint().port())
            : gateway.tcpEndpoint();
    TestController::Script device = deviceScript(deviceSide);
    device.gateway = gateway.tcpEndpoint();
    if (row.tcpRelaySwallows) {
        swallowing_ = std::make_unique<RelayGateway>(gatewayScript(RelayGateway::Script::silence));
        device.gateway = swallowing_->tcpEndpoint();
    }
    if (row.websocketGateway) {
        device.websocketUrl = gateway.listenWebsocket();
        ASSERT_FALSE(device.websocketUrl.empty());
    }
    std::vector<uint16_t> droppedTcp;
    if (row.tcpPortDropped)
        droppedTcp.push_back(gateway.tcpEndpoint().port());
    ASSERT_NO_FATAL_FAILURE(start(device, droppedTcp));

    const auto started = Clock::now();
    const auto adapter = connect();
    ASSERT_TRUE(adapter);
    // Usable once the framing chose its relay and the device's end met it.
    ASSERT_TRUE(test::waitUntil([&] {
        return adapter->framing()->framingType() != Framing::NO_TRANSCEIVER && gateway.paired() == 1;
    }));
    const auto connected = Clock::now() - started;
    // A relay that is lost or silent costs the others no wait.
    EXPECT_LT(connected, FRAMING_CONNECT_LIMIT);
    EXPECT_EQ(Framing::FB_MICRO_RELAY, adapter->framing()->framingType());
    const auto roundTrip = echo(*adapter->framing());
    EXPECT_TRUE(test::waitUntil(
        [&] { return FallbackConnectionCacheAsJson().size() == row.clientTcpRelays + 1; }))
        << FallbackConnectionCacheAsJson().toStyledString();
    // The silent relay was tried and then let go.
    if (swallowing_) {
        EXPECT_TRUE(test::waitUntil([&] { return swallowing_->ended() == 1; })) << swallowing_->ended();
    }
    std::cout << row.what << ": connected in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(connected).count() << " ms, relay round trip "
              << std::chrono::duration_cast<std::chrono::microseconds>(roundTrip).count() << " us\n";
}

INSTANTIATE_TEST_SUITE_P(Paths, RelayPathTest,
                         ::testing::Values(RelayRow{"TcpRelayWithoutUdp", false, false, false, 1},
                                           RelayRow{"WebsocketRelayWithoutUdpAndTcpRelay", true, true, false, 0},
                                           RelayRow{"WebsocketRelayBesideSwallowingTcpRelay", true, false, true, 0}),
                         [](const ::testing::TestParamInfo<RelayRow>& info) { return std::string(info.param.what); });

// The gateway takes the TCP connection and the handshake but never answers:
// the framing fails at its connect limit, not before and not much after.
TEST_F(RelayScenarioTest, SwallowingRelayEndsTheConnectAtTheLimit)
{
    gateway_ = std::make_unique<RelayGateway>(gatewayScript(RelayGateway::Script::silence));
    RelayGateway& swallowing = *gateway_;
    TestController::Script device = deviceScript(swallowing.tcpEndpoint());
    device.gateway = swallowing.tcpEndpoint();
    ASSERT_NO_FATAL_FAILURE(start(device, {}));

    const auto started = Clock::now();
    const auto adapter = connect();
    ASSERT_TRUE(adapter);
    const auto returned = Clock::now();
    const auto failed = [&] { return adapter->framing()->isClosed(); };
    // Polls past the bounded wait of the helper: the limit itself is longer.
    while (!failed() && Clock::now() - returned < FRAMING_CONNECT_LIMIT + SLACK)
        std::this_thread::sleep_for(10ms);
    const auto end = Clock::now();
    ASSERT_TRUE(failed()) << "still connecting after the limit";
    EXPECT_EQ(Framing::NO_TRANSCEIVER, adapter->framing()->framingType());
    EXPECT_GE(end - started, FRAMING_CONNECT_LIMIT);
    EXPECT_LE(end - returned, FRAMING_CONNECT_LIMIT + SLACK);
    EXPECT_EQ(0, swallowing.paired());
    std::cout << "swallowing relay: framing failed "
              << std::chrono::duration_cast<std::chrono::milliseconds>(end - started).count() << " ms after the connect began\n";
}

} // namespace
} // namespace zarvo
