// The world of the scenarios across NATs: the NAT lab, the calling thread
// in its host A (where the client runs, in this process or as a child
// process started from this thread), and on the public segment the
// forwarding controller, the STUN server (stund), the relay gateway (and,
// on demand, a websocket gateway) and a UDP echo for raw round trips. The
// device is this test program again, run as a child process in host B, or
// in host A2 beside the client (the test NatDeviceSide.Serve that the world
// brings along), one process per connect. Scenarios share one world per
// suite through NatWorldTest.
#pragma once

#include "support/configuration_test_dir.h"
#include "support/forwarding_controller.h"
#include "support/named_device_certificate.h"
#include "support/nat_lab.h"
#include "support/relay_gateway.h"
#include "support/stun_responder.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zarvo {

// Bounds a quennic_app run in this world: its connect gives up after 15 s
// (maxConnectTimeCP) and the work of a mode is short.
constexpr std::chrono::seconds kNatWorldQuennicLimit{90};

class NatWorld
{
public:
    typedef std::chrono::steady_clock Clock;

    // Empty when a world can be built here; otherwise why not, in one line.
    static std::string missing();

    // The device id: the controller's public address, where the client
    // sends its connect requests.
    static std::string deviceId();
    // The client's settings: the remote attempt through the controller
    // with direct UDP and the TCP relay, the websocket paths off.
    static std::vector<std::string> clientConfiguration();
    // The same as a configuration file's lines for a client of the C API
    // or quennic_app: the STUN server is the lab's and the LAN attempt
    // stays silent.
    static std::string clientConfigurationFile();
    // The client's data directory trusts the test root that issued the device's certificate.
    static void trustTheTestRoot(const std::string& dataDir);

    NatWorld();
    ~NatWorld();
    NatWorld(const NatWorld&) = delete;
    NatWorld& operator=(const NatWorld&) = delete;

    // False when the lab, or its servers, could not be built; error() says what.
    bool labUp() const { return lab_.up(); }
    bool ready() const { return serving_; }
    const std::string& error() const { return lab_.error(); }

    // Builds both NATs anew.
    bool setNats(const zarvo_test::NatBehaviour& client, const zarvo_test::NatBehaviour& device);

    // Where the device runs: in host B behind a NAT of its own, or in host
    // A2 beside the client behind NAT A.
    enum class DeviceHost { ownNat, clientsNat };

    // Starts the device for one connect of a client that presents the
    // certificate at the path, once the controller forgot the last device.
    // It names the relays of the websocket gateway while one is open, else
    // the world's TCP relay. Its output goes to deviceLog(name). Its
    // configuration is the default one but for the key=value entries of
    // `configuration`.
    std::unique_ptr<zarvo_test::LabProcess> startDevice(const std::string& name,
                                                        const zarvo_test::NatBehaviour& device,
                                                        const std::string& userCertificatePath,
                                                        DeviceHost host = DeviceHost::ownNat,
                                                        const std::vector<std::string>& configuration = {});
    // True once the started device announced itself to the controller.
    bool awaitDevice() const;
    std::string deviceLog(const std::string& name) const;

    // Opens the websocket gateway: a relay gateway of its own on the public
    // segment that takes websocket relay connections beside TCP ones, open
    // while the handle lives. Its websocket side runs on the library's io
    // service, so the handle ends before the library shuts down. Empty when
    // the gateway cannot listen.
    std::shared_ptr<void> openWebsocketGateway();
    // The TCP port of the relay that devices started now name, at the
    // public address of the gateways.
    uint16_t relayPort() const { return namedGateway().tcpEndpoint().port(); }

    // The quickest of a few raw UDP round trips from host A to the public
    // segment; Clock::duration::max() when none came back.
    static Clock::duration rawRoundTrip();

    // The connection type and connect duration of the statistics datagram
    // that reports the client's open connection; the type is empty when
    // none came.
    struct Reported
    {
        std::string type;
        std::chrono::milliseconds duration{0};
    };
    Reported reportedConnection() const;

    ForwardingController& controller() { return *controller_; }
    const ConfigurationTestDir& dir() const { return dir_; }

private:
    bool publishGateway(const RelayGateway& gateway, const std::string& table);
    const RelayGateway& namedGateway() const { return websocketGateway_ ? *websocketGateway_ : *gateway_; }

    ConfigurationTestDir dir_;
    zarvo_test::NatLab lab_{"zn"};
    std::unique_ptr<zarvo_test::NetnsScope> client_;
    NamedDeviceCertificate certificate_;
    std::unique_ptr<RelayGateway> gateway_;
    std::unique_ptr<RelayGateway> websocketGateway_;
    std::string websocketUrl_;
    std::unique_ptr<ForwardingController> controller_;
    std::unique_ptr<zarvo_test::StunResponder> echo_;
    std::unique_ptr<zarvo_test::LabProcess> stund_;
    bool serving_ = false;
};

// A suite whose tests share one world; each test skips, with the reason,
// where no world can be built.
class NatWorldTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    static NatWorld& world() { return *world_; }

private:
    static std::string missing_;
    static NatWorld* world_;
};

// Milliseconds of a duration, with fractions.
double milliseconds(std::chrono::steady_clock::duration duration);

} // namespace zarvo
