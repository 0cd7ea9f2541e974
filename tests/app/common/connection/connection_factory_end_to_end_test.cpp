// Connects through the connection factory to in-test devices and carries
// requests over the framing of the adapter it returns: over the LAN (plain
// and with a pre-shared key, discovery included), and over TCP and websocket
// relays, where the test controller's device role meets the client at the
// test gateway. Device ids that are names resolve through a private
// /etc/hosts. Runs in a private network namespace only: LAN discovery
// broadcasts, and the remote attempt uses fixed controller and STUN ports.
#include "app/common/connection/connection_factory.h"

#include "app/clientpeer/clientpeer.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "comm/fallback/fb_connection_cache.h"
#include "comm/framing/framing.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/handshake/facadecontextconnect.h"
#include "comm/packet/header.h"
#include "crypto/cryptocontext.h"
#include "support/black_hole.h"
#include "support/configuration_test_dir.h"
#include "support/connecting_client_peer.h"
#include "support/lan_test_device.h"
#include "support/named_device_certificate.h"
#include "support/netns_guard.h"
#include "support/private_hosts.h"
#include "support/relay_device_end.h"
#include "support/relay_gateway.h"
#include "support/startup_external_peer.h"
#include "support/test_controller.h"
#include "support/test_file_selection.h"
#include "support/test_framing_device.h"
#include "support/test_session.h"
#include "support/threads_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>

namespace zarvo {
namespace {

using namespace std::chrono_literals;
using zarvo_test::LanTestDevice;
using UdpEndpoint = boost::asio::ip::udp::endpoint;

const uint8_t CP_CONN_SP = 12;

// A device id in one of the built-in unencrypted domains.
const char* const PLAIN_DEVICE = "dev.plain-a.invalid";

ZARVO_TEST_FILE_ENVIRONMENT(new PrivateHosts(std::string("127.0.0.1 ") + PLAIN_DEVICE + "\n"));

// The LAN device's data phase: datagrams to its device port that are no
// connect exchange are opened and answered by a framing device, keyed for the
// session of the first one.
class LanDataPhase
{
public:
    explicit LanDataPhase(LanTestDevice& device, bool psk) : device_(device), psk_(psk)
    {
        device_.setScript([this](const LanTestDevice::Received& received, const LanTestDevice::Replies& defaults) {
            if (received.socket != LanTestDevice::devicePort || received.bytes.size() < Header::fixedLength ||
                received.bytes[8] != Header::DATA)
                return defaults;
            const auto reply = framingDevice(received.bytes)->answer(received.bytes);
            return reply.empty() ? LanTestDevice::Replies() : LanTestDevice::Replies{{LanTestDevice::devicePort, reply}};
        });
    }
    ~LanDataPhase() { device_.setScript({}); }

private:
    static uint32_t u32At(const std::vector<uint8_t>& bytes, size_t at)
    {
        return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 |
               uint32_t(bytes[at + 3]);
    }

    boost::shared_ptr<TestFramingDevice> framingDevice(const std::vector<uint8_t>& first)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!framing_) {
            const NSI nsi{u32At(first, 0), u32At(first, 4), 0};
            if (psk_) {
                framing_ = TestFramingDevice::create(CryptoHelper::createHelper(device_.dataContext(), nsi, 2));
            } else {
                const auto crypto = CryptoContext::create();
                crypto->setDataMode(CryptoContext::CRYPT_W_NULL_DATA);
                framing_ = TestFramingDevice::create(CryptoHelper::createHelper(crypto, nsi, 2));
            }
        }
        return framing_;
    }

    LanTestDevice& device_;
    const bool psk_;
    std::mutex mutex_;
    boost::shared_ptr<TestFramingDevice> framing_;
};

class FactoryEndToEndTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string& missing = zarvo_test::loopbackOnlyNamespaceMissing();
        if (!missing.empty())
            GTEST_SKIP() << missing;
    }

    void TearDown() override
    {
        if (clientPeer_)
            clientPeer_->stop(false);
    }

    void startClientPeer(const std::vector<std::string>& keyValues)
    {
        std::vector<std::string> all = {"disableReachabilityProbe=true", "clientWebServicePort=0",
                                        "clientPeerWorkers=3", "stunServerDNS=127.0.0.1",
                                        "localDiscoveryInterval=20"};
        all.insert(all.end(), keyValues.begin(), keyValues.end());
        clientPeer_ = startConnectingClientPeer(all);
        ASSERT_TRUE(clientPeer_);
        session_->setClientPeer(clientPeer_);
        factory_ = std::make_shared<FramingConnectionAdapterFactory>(session_);
    }

    std::shared_ptr<AbstractConnection> connect(const std::string& host)
    {
        std::shared_ptr<AbstractConnection> connection;
        int errorCode = -1;
        EXPECT_TRUE(factory_->createConnectionToHost(connection, host, errorCode)) << errorCode;
        return connection;
    }

    // Two requests through the adapter's framing come back answered.
    static void exchange(const std::shared_ptr<AbstractConnection>& connection)
    {
        const auto adapter = std::dynamic_pointer_cast<FramingConnectionAdapter>(connection);
        ASSERT_TRUE(adapter);
        ASSERT_TRUE(adapter->framing());
        for (const std::string request : {"R1", "second request"}) {
            uint8_t buffer[64] = {};
            std::copy(request.begin(), request.end(), buffer);
            size_t replyLength = 0;
            ASSERT_EQ(Framing::OK, adapter->framing()->sendRecv(buffer, sizeof buffer, request.size(), replyLength,
                                                                  3000, 300));
            EXPECT_EQ("reply " + request, std::string(buffer, buffer + replyLength));
        }
    }

    std::shared_ptr<TestSession> session_ = TestSession::create();
    std::shared_ptr<ClientPeer> clientPeer_;
    std::shared_ptr<FramingConnectionAdapterFactory> factory_;
};

// The remote attempt sends nothing: the LAN attempt wins.
TEST_F(FactoryEndToEndTest, LanDeviceAnswersRequests)
{
    for (const bool psk : {false, true}) {
        SCOPED_TRACE(psk ? "pre-shared key" : "plain");
        LanTestDevice device;
        MicroInfo info;
        info[4] = "1";
        info[6] = "1";
        device.setDiscoveryAnswer("lan-device", info);
        LanDataPhase dataPhase(device, psk);
        startClientPeer({"disableUDPHandshake=true", "disableWebsocketHandshake=true", "maxConnectTimeCP=10000",
                         "localDiscoveryTimeout=3000",
                         "uDevicePort=" + std::to_string(device.endpoint(LanTestDevice::discoveryPort).port())});
        if (psk) {
            LocalConnectionPsk key;
            key.key = LanTestDevice::testKey();
            clientPeer_->setSharedKey("lan-device", key);
        }
        {
            const auto connection = connect("lan-device");
            ASSERT_TRUE(connection);
            exchange(connection);
            EXPECT_EQ(psk ? 1u : 0u, device.receivedOfType(Header::U_VERIFY_PSK).size());
            EXPECT_TRUE(FallbackConnectionCacheAsJson().empty());
        }
        clientPeer_->stop(false);
        clientPeer_.reset();
    }
}

// The ways a relay path can be offered. The controller's device role takes
// the unencrypted relay handshake (bit 10) unless GW_CONN is asked for.
struct RelayRow
{
    const char* what;
    bool gwConnU;
    bool tcpGateway;
    bool websocketGateway;
    // The TCP gateway takes no connection: the websocket relay carries the data.
    bool tcpBlackHoled;
    // Client relays the registry lists while the adapter lives.
    Json::ArrayIndex clientTcpRelays;
    const char* deviceId = "127.0.0.1";
    // Capability bit 2: the device allows an unencrypted data phase.
    bool deviceUnencrypted = false;
    // The data phase then runs without encryption.
    bool nullData = false;
};

class FactoryRelayTest : public FactoryEndToEndTest, public ::testing::WithParamInterface<RelayRow>
{
protected:
    void SetUp() override
    {
        FactoryEndToEndTest::SetUp();
        if (IsSkipped())
            return;
        const std::string program = ExternalPeer::findProgram("stund");
        if (!program.empty())
            stund_.start({program, "-h", "127.0.0.1", "-a", "127.0.0.2", "-p", "3478", "-o", "3479"},
                         dir_.file("stund.log"), ExternalPeer::Protocol::udp, 3478);
        // No direct UDP: the device role would wait for a rendezvous nobody runs.
        startClientPeer({"disableUDPHandshake=false", "disableWebsocketHandshake=true", "controllerUDPPorts=5566",
                         "timeoutCP=200", "maxRetransSP=6", "disableDirectConnection=true",
                         "disableTcpFallback=false", "disableWebsocketFallback=false", "localDiscoveryTimeout=300",
                         "maxConnectTimeCP=15000"});
    }

    ConfigurationTestDir dir_;
    ExternalPeer stund_;
};

TEST_P(FactoryRelayTest, DeviceBehindTheGatewayAnswersRequests)
{
    const RelayRow& row = GetParam();
    if (row.deviceId != std::string("127.0.0.1") && !PrivateHosts::missing().empty())
        GTEST_SKIP() << PrivateHosts::missing();
    const NamedDeviceCertificate certificate = namedDeviceCertificate(dir_, row.deviceId);
    ASSERT_TRUE(certificate.certificate);
    RelayGateway::Script gatewayScript;
    // A GW_CONN is sealed for the device certificate the controller presented.
    gatewayScript.keyPemPath = certificate.keyPath;
    RelayGateway gateway(gatewayScript);
    const BlackHole blackHole;
    TestController::Script device;
    device.certificate = certificate.certificate;
    device.handshakeU = row.gwConnU;
    device.microDevice = true;
    device.unencrypted = row.deviceUnencrypted;
    // A data code this client has a cipher for.
    device.dataCode = CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256;
    if (row.tcpGateway)
        device.gateway = row.tcpBlackHoled ? blackHole.endpoint() : gateway.tcpEndpoint();
    if (row.websocketGateway) {
        device.websocketUrl = gateway.listenWebsocket();
        ASSERT_FALSE(device.websocketUrl.empty());
    }
    std::mutex mutex;
    boost::shared_ptr<RelayDeviceEnd> deviceEnd;
    CryptoContext::code_t deviceDataCode = 0;
    device.connected = [&](const boost::shared_ptr<FacadeContextSP_CP>& context) {
        std::lock_guard<std::mutex> lock(mutex);
        if (deviceEnd)
            return;
        deviceEnd = RelayDeviceEnd::create(context, gateway.tcpEndpoint());
        deviceDataCode = context->cryptoContext_->dataCode_;
    };
    TestController controller({UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 5566)}, device);
    {
        const auto connection = connect(row.deviceId);
        const auto returned = std::chrono::steady_clock::now();
        ASSERT_TRUE(connection);
        // The race never waits on relay connects, not even on a dead gateway:
        // the call returns right after the connect request's answer.
        const auto connects = controller.received(CP_CONN_SP);
        ASSERT_FALSE(connects.empty());
        EXPECT_LT(returned - connects.back().at, 1s);
        ASSERT_TRUE(test::waitUntil([&] { return gateway.paired() == 1; }));
        EXPECT_EQ(0, gateway.rejected());
        exchange(connection);
        // The client's relays in use, and the device end's own.
        EXPECT_TRUE(test::waitUntil(
            [&] { return FallbackConnectionCacheAsJson().size() == row.clientTcpRelays + 1; }))
            << FallbackConnectionCacheAsJson().toStyledString();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(row.nullData, deviceDataCode == CryptoContext::CRYPT_W_NULL_DATA) << deviceDataCode;
        deviceEnd.reset();
    }
    EXPECT_TRUE(test::waitUntil([] { return FallbackConnectionCacheAsJson().empty(); }))
        << FallbackConnectionCacheAsJson().toStyledString();
}

INSTANTIATE_TEST_SUITE_P(
    Relays, FactoryRelayTest,
    ::testing::Values(RelayRow{"TcpGwConnU", true, true, false, false, 1},
                      RelayRow{"TcpGwConn", false, true, false, false, 1},
                      RelayRow{"Websocket", true, false, true, false, 0},
                      RelayRow{"BlackHoledTcpGateway", true, true, true, true, 0},
                      RelayRow{"UnencryptedDomain", true, true, false, false, 1, PLAIN_DEVICE, true, true},
                      RelayRow{"UnencryptedDomainWithoutBit2", true, true, false, false, 1, PLAIN_DEVICE, false,
                               false}),
    [](const ::testing::TestParamInfo<RelayRow>& info) { return std::string(info.param.what); });

} // namespace
} // namespace zarvo
