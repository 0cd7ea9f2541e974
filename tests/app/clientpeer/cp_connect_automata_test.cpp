// The remote connect attempt against the test controller: where and how
// often the requests go, how the controller's certificate is judged, and
// each end the race receives. The race itself is played by a recording
// automaton at its id. Runs in a private network namespace only: the
// attempt sends to fixed controller and STUN ports.
#include "app/clientpeer/cp_connect_automata.h"

#include "app/clientpeer/clientpeer.h"
#include "app/clientpeer/cp_facademessage.h"
#include "base/configuration.h"
#include "comm/fallback/fb_connection_cache.h"
#include "comm/fallback/fb_connection_tcp.h"
#include "comm/fallback/fb_connection_websocket.h"
#include "comm/handshake/facadecontextconnect.h"
#include "comm/handshake/retransmission.h"
#include "crypto/cryptocontext.h"
#include "framework/automatalist.h"
#include "support/configuration_test_dir.h"
#include "support/connecting_client_peer.h"
#include "support/crypto_fixtures.h"
#include "support/framework_test_util.h"
#include "support/log_capture.h"
#include "support/named_device_certificate.h"
#include "support/packet_log_level.h"
#include "support/private_hosts.h"
#include "support/netns_guard.h"
#include "support/startup_external_peer.h"
#include "support/test_controller.h"
#include "support/test_file_selection.h"
#include "support/threads_test_util.h"
#include "support/test_util.h"
#include "util/event.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

namespace zarvo {
namespace {

using namespace std::chrono_literals;
using Remote = ClientPeerConnectAutomata;
using UdpEndpoint = boost::asio::ip::udp::endpoint;

const uint8_t CP_REQ_SP = 11;
const uint8_t CP_CONN_SP = 12;
// The first resend interval of a handshake request, short to keep the
// real-time tests short.
const uint32_t TIMEOUT_CP_MS = 40;
// The waits of a request's resend schedule in multiples of timeoutCP (with
// two doublings): resends after 1, 2, 4, 4, 4 and 4, then a last wait after
// which the attempt gives up.
const uint32_t RESEND_FACTORS[] = {1, 2, 4, 4, 4, 4, 4};

UdpEndpoint loopback(uint16_t port, const char* address = "127.0.0.1")
{
    return UdpEndpoint(boost::asio::ip::make_address(address), port);
}

// A device id that resolves to two addresses.
const char* const TWO_ADDRESSES = "two.device.invalid";
ZARVO_TEST_FILE_ENVIRONMENT(
    new PrivateHosts(std::string("127.0.0.1 ") + TWO_ADDRESSES + "\n127.0.0.2 " + TWO_ADDRESSES + "\n"));

class RemoteConnectTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string& missing = zarvo_test::loopbackOnlyNamespaceMissing();
        if (!missing.empty())
            GTEST_SKIP() << missing;
        if (withStund())
            startStund();
        if (onManualClock())
            clock_ = std::make_shared<ManualTimerClock>();
        clientPeer_ = startConnectingClientPeer({"disableUDPHandshake=false", "disableWebsocketHandshake=true",
                                                 "controllerUDPPorts=5566", "timeoutCP=" + std::to_string(TIMEOUT_CP_MS),
                                                 "maxRetransSP=6",
                                                 "clientWebServicePort=0", "clientPeerWorkers=3",
                                                 "stunServerDNS=127.0.0.1", "disableDirectConnection=false"},
                                                clock_);
        ASSERT_TRUE(clientPeer_);
    }

    void TearDown() override
    {
        if (clientPeer_)
            clientPeer_->stop(false);
    }

    virtual bool withStund() const { return true; }
    // The client peer's timers then run only when the test moves clock_.
    virtual bool onManualClock() const { return false; }

    // stund answers the NAT analysis at once where it is installed;
    // elsewhere the analysis ends at its time limit.
    void startStund()
    {
        const std::string program = ExternalPeer::findProgram("stund");
        if (!program.empty())
            stund_.start({program, "-h", "127.0.0.1", "-a", "127.0.0.2", "-p", "3478", "-o", "3479"},
                         dir_.file("stund.log"), ExternalPeer::Protocol::udp, 3478);
    }

    // Starts a remote attempt as the race would; its end goes to race_.
    // The race passes the encryption mode that the device id's domain gives.
    boost::shared_ptr<Remote> start(const std::string& deviceId = "127.0.0.1",
                                    PeerCapability::p2pEncryption_t encryption = PeerCapability::P2P_ENCRYPTED)
    {
        ++nsi_;
        race_ = boost::make_shared<framework_test::RecordingAutomata>(clientPeer_.get(), AutomataId('n', nsi_, 0));
        clientPeer_->addAutomata(race_);
        auto remote = Remote::create(clientPeer_.get(), deviceId, nsi_, clientPeer_->getCertificate(), 2);
        FacadeContextCP_SP& context = *remote->context();
        context.p2pEncryption_ = encryption;
        context.maxCount_ = static_cast<uint32_t>(Configuration::instance->maxRetransSP(false));
        context.initialInterval_ = static_cast<uint32_t>(Configuration::instance->timeoutCP(false));
        context.resetRetransmit();
        clientPeer_->getAutomataList()->insertAutomata(remote);
        remote->startConnect();
        return remote;
    }

    // Once the controller's answer is accepted, ends the NAT analysis as its
    // limit would, whether or not stund answered it. On a manual clock
    // nothing else runs, so no request is repeated. False without an answer.
    bool endNatAnalysisOnceAnswered(const boost::shared_ptr<Remote>& remote)
    {
        if (!test::waitUntil([&] { return remote->state() != Remote::RC_REQUESTING; }))
            return false;
        clientPeer_->getAutomataList()->sendMessage(CpStunTimeoutMessage::create(remote->getAutomataId()));
        return true;
    }

    // The end of an attempt the controller answers.
    boost::shared_ptr<CpRemoteConnectEnded> awaitAnsweredEnd(const boost::shared_ptr<Remote>& remote)
    {
        return endNatAnalysisOnceAnswered(remote) ? awaitEnd() : nullptr;
    }

    // The end the race received, once it came.
    boost::shared_ptr<CpRemoteConnectEnded> awaitEnd(std::chrono::milliseconds limit = 15s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (race_->received().empty() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(5ms);
        const auto received = race_->received();
        return received.empty() ? nullptr : boost::dynamic_pointer_cast<CpRemoteConnectEnded>(received.front());
    }

    // On the manual clock: plays the resend schedule of `parallel` requests
    // of `type`, one per endpoint, whose first sends the controller has.
    // Each step's waits must be the schedule's (plus a jitter of under a
    // quarter) and nothing may be resent before the clock reaches them.
    // `armedAfter`: the clock's last wait before the first of them.
    void playResendSchedule(const TestController& controller, uint8_t type, size_t parallel, uint64_t armedAfter)
    {
        size_t sent = parallel;
        for (size_t step = 0; step < std::size(RESEND_FACTORS); ++step) {
            SCOPED_TRACE(step);
            const uint32_t interval = RESEND_FACTORS[step] * TIMEOUT_CP_MS;
            const std::chrono::milliseconds shortest(interval);
            const std::chrono::milliseconds longest(Retransmission::withJitter(interval, UINT8_MAX));
            const auto inSchedule = [&] {
                std::vector<std::chrono::nanoseconds> armed;
                for (const auto delay : clock_->pendingDelays(armedAfter))
                    if (delay >= shortest && delay <= longest)
                        armed.push_back(delay);
                return armed;
            };
            ASSERT_TRUE(test::waitUntil([&] { return inSchedule().size() >= parallel; }));
            const auto armed = inSchedule();
            EXPECT_EQ(parallel, armed.size());
            EXPECT_EQ(sent, controller.received(type).size());
            armedAfter = clock_->lastWait();
            clock_->advance(armed.back());
            if (step + 1 < std::size(RESEND_FACTORS)) {
                sent += parallel;
                ASSERT_TRUE(controller.awaitReceived(type, sent, 5s));
            }
        }
    }

    ConfigurationTestDir dir_;
    std::shared_ptr<ManualTimerClock> clock_;
    ExternalPeer stund_;
    std::shared_ptr<ClientPeer> clientPeer_;
    boost::shared_ptr<framework_test::RecordingAutomata> race_;
    uint32_t nsi_ = 0x7000;
};

// The attempt's timers run on a manual clock: whatever a test sees happen
// was not caused by a timer it did not let run, however loaded the machine.
class RemoteConnectManualClockTest : public RemoteConnectTest
{
protected:
    bool onManualClock() const override { return true; }
};

// Each port's request runs its own resend timers: two waits at each step of
// the schedule, and the attempt ends when the first gives up.
TEST_F(RemoteConnectManualClockTest, EveryPortGetsItsOwnRequestAndTimers)
{
    framework_test::configure({"controllerUDPPorts=5567,5566"});
    TestController::Script silent;
    silent.silentToRequest = true;
    TestController controller({loopback(5566), loopback(5567)}, silent);
    const uint64_t beforeStart = clock_->lastWait();
    const auto remote = start();
    ASSERT_TRUE(controller.awaitReceived(CP_REQ_SP, 2, 5s));
    playResendSchedule(controller, CP_REQ_SP, 2, beforeStart);
    const auto ended = awaitEnd();
    ASSERT_TRUE(ended);
    EXPECT_EQ(Event::NO_RSP_FROM_CONTROLLER, ended->errorCode());
    EXPECT_FALSE(ended->context());
    EXPECT_EQ(Remote::RC_FAILED, remote->state());
    const auto requests = controller.received(CP_REQ_SP);
    ASSERT_EQ(14u, requests.size());
    // Endpoint order: the lower port first.
    EXPECT_EQ(5566, requests[0].to.port());
    EXPECT_EQ(5567, requests[1].to.port());
    for (const uint16_t port : {5566, 5567})
        EXPECT_EQ(7, std::count_if(requests.begin(), requests.end(),
                                   [port](const auto& request) { return request.to.port() == port; }))
            << port;
}

// Without a destination nothing is sent and no end comes: the race's limit
// ends the attempt, here its abort.
// Each address of the device id gets a request on each port, in endpoint
// order, and the first answer counts.
TEST_F(RemoteConnectManualClockTest, EveryAddressAndPortInEndpointOrder)
{
    if (!PrivateHosts::missing().empty())
        GTEST_SKIP() << PrivateHosts::missing();
    framework_test::configure({"controllerUDPPorts=5567,5566"});
    TestController::Script device;
    device.certificate = namedDeviceCertificate(dir_, TWO_ADDRESSES).certificate;
    TestController controller({loopback(5566), loopback(5567), loopback(5566, "127.0.0.2"),
                               loopback(5567, "127.0.0.2")},
                              device);
    const auto ended = awaitAnsweredEnd(start(TWO_ADDRESSES));
    framework_test::configure({"controllerUDPPorts=5566"});
    ASSERT_TRUE(ended);
    EXPECT_EQ(0, ended->errorCode());
    // On a loaded machine the first endpoint's resend may come before the
    // last endpoint's first request: the order is that of first requests.
    std::vector<UdpEndpoint> firstRequests;
    for (const auto& request : controller.received(CP_REQ_SP))
        if (std::find(firstRequests.begin(), firstRequests.end(), request.to) == firstRequests.end())
            firstRequests.push_back(request.to);
    const std::vector<UdpEndpoint> order{loopback(5566), loopback(5567), loopback(5566, "127.0.0.2"),
                                         loopback(5567, "127.0.0.2")};
    EXPECT_EQ(order, firstRequests);
    EXPECT_EQ(1u, controller.received(CP_CONN_SP).size());
    for (const auto& relay : ended->fallbackConnections())
        relay->stop();
}

TEST_F(RemoteConnectManualClockTest, NothingToSendWaitsForTheRace)
{
    struct Row
    {
        const char* what;
        std::vector<std::string> keys;
        std::string deviceId;
        const char* line; // the last line before anything would be sent
    };
    const Row rows[] = {
        {"empty port list", {"controllerUDPPorts="}, "127.0.0.1", "dnsIsResolved"},
        {"both handshakes disabled", {"disableUDPHandshake=true", "disableWebsocketHandshake=true"}, "127.0.0.1",
         "Websocket handshake disabled"},
        {"name not resolved", {}, "nowhere.invalid", "Can't resolve address "},
    };
    const PacketLogLevel trace(Log::AUTOMATA, LogMask::trace);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        framework_test::configure({"controllerUDPPorts=5566", "disableUDPHandshake=false",
                                   "disableWebsocketHandshake=true"});
        framework_test::configure(row.keys);
        TestController controller({loopback(5566)}, TestController::Script());
        LogCapture log;
        const auto remote = start(row.deviceId);
        ASSERT_TRUE(test::waitUntil([&] { return log.contains(row.line); }));
        // The abort is handled under the lock the sends are made under: once
        // it is through, anything sent has reached the controller's socket.
        clientPeer_->getAutomataList()->sendMessage(CpAbortConnect::create(remote->getAutomataId()));
        ASSERT_TRUE(test::waitUntil([&] { return remote->state() == Remote::RC_ABORTED; }));
        EXPECT_FALSE(controller.awaitReceived(CP_REQ_SP, 1, 50ms));
        EXPECT_TRUE(race_->received().empty());
    }
    framework_test::configure({"controllerUDPPorts=5566", "disableUDPHandshake=false"});
}

TEST_F(RemoteConnectTest, NoRequestForAnEmptyDeviceId)
{
    start("");
    const auto ended = awaitEnd();
    ASSERT_TRUE(ended);
    EXPECT_EQ(Event::RESSOURCE_PROBLEM, ended->errorCode());
    EXPECT_FALSE(ended->stunClient());
    EXPECT_FALSE(ended->context());
}

// A websocket handshake host that does not answer leaves the UDP requests
// to carry the attempt.
TEST_F(RemoteConnectTest, FailedWebsocketConnectLeavesTheUdpRequests)
{
    const uint16_t closed = ExternalPeer::freeLoopbackPort(ExternalPeer::Protocol::tcp);
    framework_test::configure({"disableWebsocketHandshake=false", "websocketHandshakePort=" + std::to_string(closed)});
    TestController::Script device;
    device.certificate = namedDeviceCertificate(dir_, "127.0.0.1").certificate;
    TestController controller({loopback(5566)}, device);
    LogCapture log;
    start();
    const auto ended = awaitEnd();
    framework_test::configure({"disableWebsocketHandshake=true"});
    ASSERT_TRUE(ended);
    EXPECT_EQ(0, ended->errorCode());
    EXPECT_TRUE(test::waitUntil([&] { return log.contains("Could not connect to controller websocket host."); }));
    for (const auto& request : controller.received(CP_REQ_SP))
        EXPECT_FALSE(request.websocket);
    for (const auto& relay : ended->fallbackConnections())
        relay->stop();
}

// A certificate that fails a check makes the connect request impossible;
// the request's timer, still running, then ends the attempt.
TEST_F(RemoteConnectManualClockTest, ControllerCertificateTable)
{
    const uint32_t timeoutCp = 300;
    framework_test::configure({"timeoutCP=" + std::to_string(timeoutCp)});
    struct Row
    {
        const char* what;
        std::shared_ptr<Certificate> certificate;
        FacadeContext::accessFailure_t failure;
        int end;
    };
    const Row rows[] = {
        {"names another device", nullptr, FacadeContext::ERROR_BAD_CERT_ID, Event::NO_RSP_FROM_SERVERPEER},
        {"does not verify", namedDeviceCertificate(dir_, "127.0.0.1", false).certificate,
         FacadeContext::ERROR_SP_CERTIFICATE, Event::NO_RSP_FROM_SERVERPEER},
        {"group of the device", namedDeviceCertificate(dir_, "*.0.0.1").certificate,
         FacadeContext::NO_ACCESS_FAILURE, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TestController::Script script;
        script.certificate = row.certificate;
        script.gateway = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 4443);
        TestController controller({loopback(5566)}, script);
        const auto remote = start();
        boost::shared_ptr<CpRemoteConnectEnded> ended;
        if (row.end == 0) {
            ended = awaitAnsweredEnd(remote);
        } else {
            ASSERT_TRUE(endNatAnalysisOnceAnswered(remote));
            ASSERT_TRUE(test::waitUntil([&] { return remote->state() == Remote::RC_CONNECT_SENT; }));
            EXPECT_TRUE(race_->received().empty());
            clock_->advance(std::chrono::milliseconds(Retransmission::withJitter(timeoutCp, UINT8_MAX)));
            ended = awaitEnd();
        }
        ASSERT_TRUE(ended);
        EXPECT_EQ(row.end, ended->errorCode());
        EXPECT_EQ(row.failure, remote->context()->accessFailureCode_);
        EXPECT_EQ(row.end == 0 ? 1u : 0u, controller.received(CP_CONN_SP).size());
        for (const auto& relay : ended->fallbackConnections())
            relay->stop();
    }
}

// The connect request follows the same resend schedule as the request to
// the controller, which was answered.
TEST_F(RemoteConnectManualClockTest, UnansweredConnectRequestEndsAsNoResponseFromTheDevice)
{
    TestController::Script device;
    device.certificate = namedDeviceCertificate(dir_, "127.0.0.1").certificate;
    device.silentToConnect = true;
    TestController controller({loopback(5566)}, device);
    const uint64_t beforeStart = clock_->lastWait();
    const auto remote = start();
    // The request's resend timer is the first wait armed: the answer that
    // leads to the connect request needs the request sent.
    const uint64_t requestTimer = beforeStart + 1;
    ASSERT_TRUE(endNatAnalysisOnceAnswered(remote));
    ASSERT_TRUE(controller.awaitReceived(CP_CONN_SP, 1, 5s));
    playResendSchedule(controller, CP_CONN_SP, 1, requestTimer);
    const auto ended = awaitEnd();
    ASSERT_TRUE(ended);
    EXPECT_EQ(Event::NO_RSP_FROM_SERVERPEER, ended->errorCode());
    // The first send and its six repetitions.
    EXPECT_EQ(7u, controller.received(CP_CONN_SP).size());
}

TEST_F(RemoteConnectTest, RefusalEndsWithItsStatus)
{
    TestController::Script refusing;
    refusing.refusal = FacadeContext::ERROR_UNKNOWN_MICRO;
    TestController controller({loopback(5566)}, refusing);
    const auto remote = start();
    const auto ended = awaitEnd();
    ASSERT_TRUE(ended);
    EXPECT_EQ(Event::event(static_cast<int>(remote->context()->notifyCode_), Event::UNSPECIFIED_ERROR),
              ended->errorCode());
    EXPECT_NE(Event::NO_RSP_FROM_CONTROLLER, ended->errorCode());
    EXPECT_TRUE(controller.received(CP_CONN_SP).empty());
}

TEST_F(RemoteConnectManualClockTest, AcceptedDeviceEndsWithItsRelay)
{
    TestController::Script device;
    device.certificate = namedDeviceCertificate(dir_, "127.0.0.1").certificate;
    ASSERT_TRUE(device.certificate);
    device.gateway = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 4443);
    TestController controller({loopback(5566)}, device);
    const auto remote = start();
    const auto ended = awaitAnsweredEnd(remote);
    ASSERT_TRUE(ended);
    EXPECT_EQ(0, ended->errorCode());
    ASSERT_TRUE(ended->context());
    EXPECT_EQ(FacadeContextCP_SP::CONNECTED_TO_SP, ended->context()->state_);
    EXPECT_TRUE(ended->cryptoHelper());
    EXPECT_TRUE(ended->stunClient());
    EXPECT_EQ(1u, ended->fallbackConnections().size());
    EXPECT_EQ(Remote::RC_CONNECTED, remote->state());
    EXPECT_EQ(1u, controller.received(CP_CONN_SP).size());
    for (const auto& relay : ended->fallbackConnections())
        relay->stop();
}

// The first accepted answer chooses the path: here the websocket's, since the
// UDP answer is held until the attempt has connected; the connect request
// goes back over the websocket alone, and the late UDP answer is dropped.
TEST_F(RemoteConnectManualClockTest, WebsocketAnsweringFirstCarriesTheConnectRequest)
{
    const uint16_t port = ExternalPeer::freeLoopbackPort(ExternalPeer::Protocol::tcp);
    framework_test::configure({"disableWebsocketHandshake=false", "websocketHandshakePort=" + std::to_string(port)});
    TestController::Script device;
    device.certificate = namedDeviceCertificate(dir_, "127.0.0.1").certificate;
    device.gateway = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 4443);
    device.websocketPort = port;
    device.holdUdpRequestAnswers = true;
    TestController controller({loopback(5566)}, device);
    const PacketLogLevel trace(Log::AUTOMATA, LogMask::trace);
    LogCapture log;
    const auto ended = awaitAnsweredEnd(start());
    framework_test::configure({"disableWebsocketHandshake=true"});
    ASSERT_TRUE(ended);
    EXPECT_EQ(0, ended->errorCode());
    ASSERT_TRUE(controller.awaitReceived(CP_CONN_SP, 1, 5s));
    // No timer ran: one request each way, unless the websocket's answer came
    // before the name was resolved, which leaves nothing to send over UDP.
    const auto requests = controller.received(CP_REQ_SP);
    EXPECT_EQ(1, std::count_if(requests.begin(), requests.end(), [](const auto& one) { return one.websocket; }));
    const auto overUdp = std::count_if(requests.begin(), requests.end(), [](const auto& one) { return !one.websocket; });
    EXPECT_GE(1, overUdp);
    controller.releaseHeldAnswers();
    if (overUdp == 1) {
        EXPECT_TRUE(test::waitUntil([&] { return log.contains("CP_REQ_SP response ignored in RC_CONNECTED"); }));
    }
    const auto connects = controller.received(CP_CONN_SP);
    ASSERT_EQ(1u, connects.size());
    EXPECT_TRUE(connects.front().websocket);
    // The handshake connection is closed once the attempt has connected.
    EXPECT_TRUE(test::waitUntil([&] { return controller.websocketsEnded() == 1; }));
    for (const auto& relay : ended->fallbackConnections())
        relay->stop();
}

// Which relays a success carries: bit 10 adds the websocket relay (and makes
// the TCP relay unencrypted); a disable key or a missing gateway leaves one
// out, as the log block says.
TEST_F(RemoteConnectManualClockTest, RelaySelectionTable)
{
    const boost::asio::ip::tcp::endpoint gateway(boost::asio::ip::make_address("127.0.0.1"), 4443);
    struct Row
    {
        const char* what;
        bool handshakeU;
        boost::asio::ip::tcp::endpoint gateway;
        std::string websocketUrl;
        const char* disable;
        int tcpRelays;
        int websocketRelays;
        const char* tcpLine;
        const char* websocketLine;
    };
    const std::string url = "ws://127.0.0.1:4444/";
    const Row rows[] = {
        {"bit 10", true, gateway, url, "", 1, 1, " (enabled)", " (enabled)"},
        {"no bit 10", false, gateway, url, "", 1, 0, " (enabled)", " (enabled)"},
        {"TCP relay disabled", true, gateway, url, "disableTcpFallback=true", 0, 1, " (disabled)", " (enabled)"},
        {"websocket relay disabled", true, gateway, url, "disableWebsocketFallback=true", 1, 0, " (enabled)",
         " (disabled)"},
        {"no websocket URL", true, gateway, "", "", 1, 0, " (enabled)", " (none)"},
        {"no gateway", true, {}, url, "", 0, 1, " (none)", " (enabled)"},
    };
    const auto certificate = namedDeviceCertificate(dir_, "127.0.0.1").certificate;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        framework_test::configure({"disableTcpFallback=false", "disableWebsocketFallback=false"});
        if (*row.disable)
            framework_test::configure({row.disable});
        TestController::Script device;
        device.certificate = certificate;
        device.handshakeU = row.handshakeU;
        device.gateway = row.gateway;
        device.websocketUrl = row.websocketUrl;
        TestController controller({loopback(5566)}, device);
        const PacketLogLevel debug(Log::AUTOMATA, LogMask::debug);
        LogCapture log;
        auto ended = awaitAnsweredEnd(start());
        ASSERT_TRUE(ended);
        EXPECT_EQ(0, ended->errorCode());
        int tcp = 0;
        int websocket = 0;
        for (const auto& relay : ended->fallbackConnections()) {
            tcp += boost::dynamic_pointer_cast<FallbackConnectionTCP>(relay) ? 1 : 0;
            websocket += boost::dynamic_pointer_cast<FallbackConnectionWebsocket>(relay) ? 1 : 0;
        }
        EXPECT_EQ(row.tcpRelays, tcp);
        EXPECT_EQ(row.websocketRelays, websocket);
        // "/api/1/client/fallbacks" lists the TCP relays made, and none once
        // they are stopped and released.
        EXPECT_EQ(Json::ArrayIndex(tcp), FallbackConnectionCacheAsJson().size());
        for (const auto& relay : ended->fallbackConnections())
            relay->stop();
        ended.reset();
        race_->forgetReceived();
        EXPECT_TRUE(test::waitUntil([] { return FallbackConnectionCacheAsJson().empty(); }));
        const auto tcpLines = log.linesContaining(" TCP Gateway: ");
        ASSERT_EQ(1u, tcpLines.size());
        EXPECT_NE(std::string::npos, tcpLines.front().find(row.tcpLine)) << tcpLines.front();
        const auto websocketLines = log.linesContaining(" Websocket Gateway: ");
        ASSERT_EQ(1u, websocketLines.size());
        EXPECT_NE(std::string::npos, websocketLines.front().find(row.websocketLine)) << websocketLines.front();
    }
    framework_test::configure({"disableTcpFallback=false", "disableWebsocketFallback=false"});
}

// The data phase goes unencrypted only when the device id lies in an
// unencrypted domain (the mode the race passes) and the device has bit 2.
TEST_F(RemoteConnectManualClockTest, CryptoModeTable)
{
    struct Row
    {
        const char* what;
        PeerCapability::p2pEncryption_t encryption;
        bool deviceUnencrypted;
        bool nullData;
    };
    const Row rows[] = {
        {"unencrypted domain, bit 2", PeerCapability::P2P_UNENCRYPTED_DOMAIN, true, true},
        {"unencrypted domain, no bit 2", PeerCapability::P2P_UNENCRYPTED_DOMAIN, false, false},
        {"encrypted id, bit 2", PeerCapability::P2P_ENCRYPTED, true, false},
    };
    const auto certificate = namedDeviceCertificate(dir_, "127.0.0.1").certificate;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TestController::Script device;
        device.certificate = certificate;
        device.unencrypted = row.deviceUnencrypted;
        TestController controller({loopback(5566)}, device);
        const auto ended = awaitAnsweredEnd(start("127.0.0.1", row.encryption));
        ASSERT_TRUE(ended);
        ASSERT_EQ(0, ended->errorCode());
        EXPECT_EQ(row.nullData, ended->context()->cryptoContext_->dataCode_ == CryptoContext::CRYPT_W_NULL_DATA);
        for (const auto& relay : ended->fallbackConnections())
            relay->stop();
    }
}

// Without a STUN server the NAT analysis runs until the limit that an
// accepted answer sets: the attempt waits in RC_AWAIT_STUN meanwhile.
class RemoteConnectAwaitingStunTest : public RemoteConnectManualClockTest
{
protected:
    bool withStund() const override { return false; }
};

// The answer is held while the clock moves on by the row's delay, so the
// attempt measures exactly that delay; the limit is the delay the NAT
// analysis's time-out is armed with.
TEST_F(RemoteConnectAwaitingStunTest, ConnectRequestWaitsForTheNatLimit)
{
    struct Row
    {
        std::chrono::milliseconds answerDelay;
        std::chrono::milliseconds limit; // max(1000, 2 x elapsed)
    };
    for (const Row& row : {Row{300ms, 1000ms}, Row{501ms, 1002ms}, Row{800ms, 1600ms}}) {
        SCOPED_TRACE(row.answerDelay.count());
        TestController::Script device;
        device.certificate = namedDeviceCertificate(dir_, "127.0.0.1").certificate;
        device.holdUdpRequestAnswers = true;
        TestController controller({loopback(5566)}, device);
        const auto remote = start();
        ASSERT_TRUE(test::waitUntil([&] { return controller.heldAnswers() == 1; }));
        clock_->advance(row.answerDelay);
        controller.releaseHeldAnswers();
        ASSERT_TRUE(test::waitUntil([&] { return remote->state() == Remote::RC_AWAIT_STUN; }));
        const auto armed = clock_->pendingDelays();
        EXPECT_EQ(1, std::count(armed.begin(), armed.end(), row.limit));
        EXPECT_TRUE(controller.received(CP_CONN_SP).empty());
        clock_->advance(row.limit);
        const auto ended = awaitEnd();
        ASSERT_TRUE(ended);
        EXPECT_EQ(0, ended->errorCode());
        EXPECT_EQ(1u, controller.received(CP_CONN_SP).size());
        for (const auto& relay : ended->fallbackConnections())
            relay->stop();
    }
}

TEST_F(RemoteConnectAwaitingStunTest, AbortWhileAwaitingStunSendsNoConnectRequest)
{
    TestController::Script device;
    device.certificate = namedDeviceCertificate(dir_, "127.0.0.1").certificate;
    TestController controller({loopback(5566)}, device);
    const PacketLogLevel trace(Log::AUTOMATA, LogMask::trace);
    // Without a server the analysis gives up by itself 3.5 s after the start,
    // on the steady clock: a machine slow enough to pass that before the
    // abort has the attempt connect first, and the case is tried again.
    bool abortedWhileAwaiting = false;
    for (int attempt = 0; attempt < 3 && !abortedWhileAwaiting; ++attempt) {
        LogCapture log;
        const auto remote = start();
        ASSERT_TRUE(test::waitUntil([&] { return remote->state() == Remote::RC_AWAIT_STUN; }));
        clientPeer_->getAutomataList()->sendMessage(CpAbortConnect::create(remote->getAutomataId()));
        ASSERT_TRUE(test::waitUntil([&] { return remote->state() == Remote::RC_ABORTED; }));
        // Past the NAT limit, whose end would otherwise send the connect request.
        clock_->advance(1000ms);
        const auto connectSent = [&] {
            for (const auto& request : controller.received(CP_CONN_SP))
                if (request.nsiCP == nsi_)
                    return true;
            return false;
        };
        ASSERT_TRUE(test::waitUntil(
            [&] { return log.contains("NAT analysis end ignored in RC_ABORTED") || connectSent(); }));
        abortedWhileAwaiting = !connectSent();
        if (abortedWhileAwaiting) {
            EXPECT_TRUE(race_->received().empty());
            EXPECT_TRUE(FallbackConnectionCacheAsJson().empty());
        }
    }
    EXPECT_TRUE(abortedWhileAwaiting);
}

} // namespace
} // namespace zarvo
