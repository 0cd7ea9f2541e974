// The LAN scenario through the C API, as an application runs it: the client
// and the test device share one private network segment (the loopback-only
// namespace of netns_run.sh, where discovery may broadcast). Discovery finds
// the device; the plain LAN connect carries a stream echo back byte-exact;
// the pre-shared-key connect carries an RPC query whose JSON is the one the
// device's fixture predicts, through the driver the device announces (nginx
// serves it on the default HTTP port), and so does the C API's RPC invoke
// with the device's interface; a device lost mid-transfer is noticed within
// the keep-alive time-out and a restarted one connects again; a device that answers the key exchange
// wrongly is refused without a hang; datagrams sprayed at the client leave
// a transfer byte-exact; a tunnel through the device carries an HTTP GET by
// curl to lighttpd and a socat echo byte-exact, and reconnects for its next
// client once its lost device is back. The real quennic_app, run as
// a child process on the same segment, passes its echo test, stream
// greetings, RPC device query and tunnel mode against the same device, and
// sends the line it logs on connecting to rsyslogd when configured to. The
// time to connect beside the raw round trip of the same path, the echo's
// goodput beside kernel TCP's, and the tunnel's echo beside socat's own go
// to e2e-report.md in the build directory.
#include "app/client/api/zarvo_client_api.h"

#include "app/client/impl/uzarvo/format_json.h"
#include "app/quennic/quennic_child.h"
#include "base/configuration.h"
#include "comm/packet/header.h"
#include "crypto/shared_key_crypto_aes.h"
#include "e2e/echo_measure.h"
#include "e2e/lan_scenario_fixture.h"
#include "support/bundle_server.h"
#include "support/configuration_test_dir.h"
#include "support/startup_external_peer.h"
#include "support/stream_responder.h"
#include "support/stream_test_support.h"
#include "support/syslog_receiver.h"
#include "support/test_util.h"
#include "support/zip_builder.h"
#include "util/buffer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zarvo {
namespace {

using namespace lan_scenario;
using zarvo_test::DeviceRpcAnswerer;
using zarvo_test::LanTestDevice;
using zarvo_test::echo;
using zarvo_test::kernelTcpEchoMs;
using zarvo_test::mbitPerSecond;
using zarvo_test::report;
using zarvo_test::reportName;
using zarvo_test::tcpEchoMs;

// Receives on the socket give up after a second, so that a lost datagram
// ends the measurement instead of hanging it.
void boundReceives(boost::asio::ip::udp::socket& socket)
{
    const timeval second{1, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
}

// The kernel's own UDP round trip on this path between two threads, as the
// client and the device answer each other: the median of a few.
double rawRoundTripMs()
{
    boost::asio::io_context io;
    const boost::asio::ip::udp::endpoint any(boost::asio::ip::make_address("127.0.0.1"), 0);
    boost::asio::ip::udp::socket client(io, any);
    boost::asio::ip::udp::socket device(io, any);
    boundReceives(client);
    boundReceives(device);
    const int samples = 21;
    std::thread echo([&device] {
        uint8_t byte = 0;
        boost::asio::ip::udp::endpoint from;
        boost::system::error_code error;
        for (int i = 0; i < samples && !error; ++i) {
            device.receive_from(boost::asio::buffer(&byte, 1), from, 0, error);
            device.send_to(boost::asio::buffer(&byte, 1), from, 0, error);
        }
    });
    std::vector<double> times;
    uint8_t byte = 0;
    boost::asio::ip::udp::endpoint from;
    boost::system::error_code error;
    for (int i = 0; i < samples && !error; ++i) {
        const auto start = Clock::now();
        client.send_to(boost::asio::buffer(&byte, 1), device.local_endpoint(), 0, error);
        client.receive_from(boost::asio::buffer(&byte, 1), from, 0, error);
        times.push_back(millisecondsSince(start));
    }
    echo.join();
    std::nth_element(times.begin(), times.begin() + long(times.size() / 2), times.end());
    return times[times.size() / 2];
}

class LanScenarioTest : public LanScenarioFixture
{
protected:
    // Transfers run on the client's own keep-alive time-out: the short one
    // of the lost-device scenarios would end a data phase whose packets a
    // loaded sanitizer run holds up for three seconds.
    LanScenarioTest() { shortKeepAlive_ = false; }

    // A run that measures starts the report afresh, once: the derived
    // suites add to the same report.
    static void SetUpTestSuite()
    {
        static std::once_flag fresh;
        if (zarvo_test::loopbackOnlyNamespaceMissing().empty())
            std::call_once(fresh, [] { std::remove(reportName); });
    }

    // The device comes back on the discovery port the client is configured
    // for, so the configuration is not changed under the client's threads.
    void restartDevice()
    {
        const uint16_t port = device_->discoveryPort();
        device_.reset();
        // The old device's sockets close once its last pending handler has run.
        const auto end = Clock::now() + std::chrono::seconds(5);
        for (;;) {
            try {
                device_ = std::make_unique<zarvo_test::TestDevice>(deviceId, service_, port);
                return;
            } catch (const std::exception&) {
                if (Clock::now() > end)
                    throw;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }

    // A data directory for the real quennic_app, with this LAN's configuration
    // (and any more keys) and the guest's profile.
    std::string quennicDataDir(test::QuennicChild& child, const std::string& extraConfig = "") const
    {
        const std::string dataDir = child.dataDir("disableLocalDiscovery=0\n" + lanConfiguration() + extraConfig);
        EXPECT_EQ(0, child.run({"--homedir", dataDir, "--install-static-resources", dataDir})) << child.err();
        return dataDir;
    }

    struct Fetched
    {
        zarvo_status status = ZARVO_FAILED;
        std::string body;
        std::string mimeType;
    };

    Fetched fetch(const char* url)
    {
        char* result = nullptr;
        uint64_t length = 0;
        char* mimeType = nullptr;
        Fetched fetched;
        fetched.status = zarvoFetchUrl(session_, url, &result, &length, &mimeType);
        if (result)
            fetched.body.assign(result, length);
        if (mimeType)
            fetched.mimeType = mimeType;
        zarvoFree(result);
        zarvoFree(mimeType);
        return fetched;
    }

};

TEST_F(LanScenarioTest, DiscoveryFindsTheDeviceAndAPlainConnectCarriesAByteExactEcho)
{
    const double roundTripMs = rawRoundTripMs();
    const auto connectStart = Clock::now();
    zarvo_opaque_stream stream = openStream();
    const double connectMs = millisecondsSince(connectStart);
    ASSERT_NE(nullptr, stream);
    EXPECT_FALSE(device_->lan().receivedOfType(Header::U_CONNECT).empty());
    EXPECT_TRUE(device_->lan().receivedOfType(Header::U_CONNECT_PSK).empty());
    EXPECT_EQ(1, device_->dataPhases());
    zarvo_connection_type type = ZARVO_CONNECTION_UNKNOWN;
    EXPECT_EQ(ZARVO_OK, zarvoStreamConnectionType(stream, &type));
    EXPECT_EQ(ZARVO_CONNECTION_LOCAL, type);

    const Bytes out = streamPattern(scaledTransfer(64u << 20, 1u << 20), 7);
    const auto echoStart = Clock::now();
    const Bytes in = echo(stream, out);
    const double echoMs = millisecondsSince(echoStart);
    ASSERT_EQ(out.size(), in.size());
    EXPECT_TRUE(Sha256::sha256(out) == Sha256::sha256(in));
    EXPECT_EQ(ZARVO_OK, zarvoStreamClose(stream));

    const double tcpMs = kernelTcpEchoMs(out);
    ASSERT_GT(tcpMs, 0);
    const double goodputMbit = mbitPerSecond(out.size(), echoMs);
    const double tcpMbit = mbitPerSecond(out.size(), tcpMs);
    std::ostringstream line;
    line << "- LAN: connect " << connectMs << " ms = " << connectMs / roundTripMs << " x the raw UDP round trip ("
         << roundTripMs << " ms); stream echo of " << out.size() << " bytes each way " << goodputMbit
         << " Mbit/s = " << goodputMbit / tcpMbit << " x kernel TCP (" << tcpMbit << " Mbit/s)";
    std::cout << line.str() << std::endl;
    report(line.str());
}

// A device that loses its power, noticed after the short keep-alive time-out.
class LanDeviceLossTest : public LanScenarioTest
{
protected:
    LanDeviceLossTest() { shortKeepAlive_ = true; }
};

// The device loses its power during a transfer: the client's read reports
// the closed stream within the keep-alive time-out (and a margin for the
// sanitizers), nothing hangs, and once the device is back a new connect
// carries a new echo.
TEST_F(LanDeviceLossTest, ALostDeviceClosesTheStreamWithinTheKeepAliveTimeOutAndARestartedOneConnects)
{
    zarvo_opaque_stream stream = openStream();
    ASSERT_NE(nullptr, stream);
    const Bytes out = streamPattern(64 * 1024, 3);
    ASSERT_EQ(out, echo(stream, out));

    device_->powerOff();
    const auto lost = Clock::now();
    ASSERT_EQ(ZARVO_OK, zarvoStreamWrite(stream, reinterpret_cast<const char*>(out.data()), out.size()));
    std::vector<char> buffer(out.size());
    size_t length = 0;
    zarvo_status status = ZARVO_OK;
    while (status == ZARVO_OK && millisecondsSince(lost) < 4.0 * keepAliveTimeOutMs)
        status = zarvoStreamReadIntoBuf(stream, buffer.data(), buffer.size(), &length);
    const double noticedMs = millisecondsSince(lost);
    EXPECT_EQ(ZARVO_STREAM_CLOSED, status);
    EXPECT_LT(noticedMs, keepAliveTimeOutMs + 2000.0);
    zarvoStreamClose(stream);

    restartDevice();
    zarvo_opaque_stream again = openStream();
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(out, echo(again, out));
    EXPECT_EQ(ZARVO_OK, zarvoStreamClose(again));
    std::ostringstream line;
    line << "- LAN: a lost device noticed after " << noticedMs << " ms (keep-alive time-out " << keepAliveTimeOutMs
         << " ms)";
    std::cout << line.str() << std::endl;
    report(line.str());
}

TEST_F(LanScenarioTest, AFaultyKeyExchangeIsRefusedWithinTheConnectTimeOutAndACorrectOneFollows)
{
    using Fault = zarvo_test::LanTestDevice::PskFault;
    const std::pair<const char*, Fault> rows[] = {
        {"wrong echoed nonce", Fault::WrongEchoedNonce}, {"short nonce", Fault::ShortNonce},
        {"broken tag", Fault::BrokenTag},                {"no response flag", Fault::NoResponseFlag},
        {"another client part", Fault::OtherClientPart},
    };
    const Bytes out = streamPattern(4096, 5);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        openFreshSession();
        ASSERT_EQ(ZARVO_OK, giveTheDevicesKey());
        device_->lan().setPskFault(row.second);
        const auto start = Clock::now();
        zarvo_opaque_stream refused = nullptr;
        EXPECT_EQ(ZARVO_HOST_CONNECT_FAILED, zarvoStreamOpen(&refused, session_, deviceId));
        EXPECT_EQ(nullptr, refused);
        EXPECT_LT(millisecondsSince(start), connectTimeOutMs + 2000.0);

        device_->lan().setPskFault(Fault::None);
        zarvo_opaque_stream stream = openStream();
        ASSERT_NE(nullptr, stream);
        EXPECT_EQ(out, echo(stream, out));
        EXPECT_EQ(ZARVO_OK, zarvoStreamClose(stream));
    }
}

// A client that gave up a connect attempt tells the device so, and the
// notice may come after the requests of its next attempt. Here it reaches
// the device right after that attempt's verification, before its first
// data-phase packet: the data phase keeps the session keys of the
// verification.
TEST_F(LanScenarioTest, AnAbortNoticeAfterTheVerificationLeavesTheDataPhaseItsSessionKeys)
{
    // What the library sends when it abandons a pre-shared-key attempt.
    const uint32_t clientAbortCode = 0x800E;
    boost::asio::io_context io;
    boost::asio::ip::udp::socket noticeSocket(io, boost::asio::ip::udp::v4());
    const boost::asio::ip::udp::endpoint devicePort = device_->lan().endpoint();
    std::atomic<int> noticesSent{0};
    ASSERT_EQ(ZARVO_OK, giveTheDevicesKey());
    device_->lan().setScript([&](const LanTestDevice::Received& received, const LanTestDevice::Replies& defaults) {
        Header header;
        const bool verification = received.socket == LanTestDevice::devicePort &&
                                  header.decode(zarvo::IBuffer(received.bytes)) &&
                                  header.type() == Header::U_VERIFY_PSK;
        if (verification) {
            const LanTestDevice::Bytes notice =
                LanTestDevice::packetBytes(Header::U_CONNECT_PSK, Header::exceptionFlag, header.nsi().cp, 0,
                                           LanTestDevice::notifyPayload(clientAbortCode, {}));
            boost::system::error_code ignored;
            noticeSocket.send_to(boost::asio::buffer(notice), devicePort, 0, ignored);
            ++noticesSent;
        }
        return defaults;
    });
    zarvo_opaque_stream stream = openStream();
    device_->lan().setScript({});
    ASSERT_NE(nullptr, stream);
    // A verification the client resent under load brings a second notice.
    EXPECT_GE(noticesSent.load(), 1);
    const Bytes out = streamPattern(4096, 7);
    EXPECT_EQ(out, echo(stream, out));
    EXPECT_EQ(ZARVO_OK, zarvoStreamClose(stream));
}

// Hostile datagrams reach the client's data-phase port from the device's
// address during a transfer under the pre-shared key's session keys: random
// bytes, and the device's own packets with a byte changed, cut short or
// replayed. The echo still comes back byte-exact and nothing crashes.
TEST_F(LanScenarioTest, SprayedDatagramsLeaveAnEchoByteExact)
{
    ASSERT_EQ(ZARVO_OK, giveTheDevicesKey());
    zarvo_opaque_stream stream = openStream();
    ASSERT_NE(nullptr, stream);
    EXPECT_FALSE(device_->lan().receivedOfType(Header::U_VERIFY_PSK).empty());
    const Bytes out = streamPattern(scaledTransfer(16u << 20, 1u << 20), 11);
    std::atomic<bool> done{false};
    // About 1,200 hostile datagrams a second, a fifth of them replays that
    // the stream takes for duplicates: enough to meet every state of the
    // transfer without starving a two-core sanitizer run.
    std::thread sprayer([this, &done] {
        for (uint32_t seed = 1; !done && seed < 100000; ++seed) {
            device_->spray(seed);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const Bytes in = echo(stream, out);
    done = true;
    sprayer.join();
    ASSERT_EQ(out.size(), in.size());
    EXPECT_TRUE(Sha256::sha256(out) == Sha256::sha256(in));
    EXPECT_EQ(ZARVO_OK, zarvoStreamClose(stream));
}

TEST_F(LanScenarioTest, APreSharedKeyConnectAnswersQueriesAndPagesFromTheFixture)
{
    // The driver comes from the address the device announces, as the
    // pre-shared-key exchange carries the device's announcement over.
    ConfigurationTestDir scratch;
    zarvo_test::BundleServer server;
    const DeviceRpcAnswerer* answerer = announceTheFixtureDriver(server, scratch);
    ASSERT_TRUE(answerer);
    const DeviceRpcAnswerer& rpc = *answerer;

    const Fetched query = fetch("zarvo://lan-device/status.json?channel=2");
    ASSERT_EQ(ZARVO_OK, query.status) << query.body;
    EXPECT_FALSE(device_->lan().receivedOfType(Header::U_VERIFY_PSK).empty());
    Json::Value document;
    std::string error;
    ASSERT_TRUE(JsonHelper::parse(query.body, document, error)) << error << query.body;
    EXPECT_EQ(rpc.values("status.json"), document["response"]) << query.body;
    EXPECT_EQ(2, document["request"]["channel"].asInt()) << query.body;

    const Fetched page = fetch("zarvo://lan-device/status?channel=5");
    ASSERT_EQ(ZARVO_OK, page.status) << page.body;
    EXPECT_EQ("text/html", page.mimeType);
    EXPECT_EQ("<p>speed=1200 mode=2 channel=5 host=lan-device</p>", page.body);
    EXPECT_EQ(2, rpc.answered());
    EXPECT_EQ(1, device_->dataPhases());
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(1u, requests.size()) << testing::PrintToString(requests);
    EXPECT_THAT(requests[0], testing::StartsWith("GET /driver.zip"));
    EXPECT_THAT(requests[0], testing::EndsWith(" 200"));
}

// An RPC query through the C API with the device's interface returns the
// JSON that the fixture predicts; the session's request connection is the
// LAN one; a query the interface does not name is refused with a JSON error.
TEST_F(LanScenarioTest, AnRpcInvokeAnswersFromTheFixtureOverTheLan)
{
    const std::string queries = fixture("uzarvo_queries.xml");
    const DeviceRpcAnswerer& rpc = device_->answerRpc(queries, fixture("device_values.json"));
    ASSERT_TRUE(rpc.ok());
    zarvo_connection_type type = ZARVO_CONNECTION_UNKNOWN;
    EXPECT_EQ(ZARVO_FAILED, zarvoConnectionType(session_, deviceId, &type));
    char* error = nullptr;
    ASSERT_EQ(ZARVO_OK, zarvoRpcSetInterface(session_, deviceId, queries.c_str(), &error)) << error;
    zarvoFree(error);

    const std::pair<const char*, zarvo_status> rows[] = {
        {"zarvo://lan-device/status.json?channel=2", ZARVO_OK},
        {"zarvo://lan-device/no_such_query.json", ZARVO_FAILED_WITH_JSON_ERROR},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        char* json = nullptr;
        EXPECT_EQ(row.second, zarvoRpcInvoke(session_, row.first, &json));
        const std::string text = json ? json : "";
        zarvoFree(json);
        Json::Value document;
        std::string parseError;
        ASSERT_TRUE(JsonHelper::parse(text, document, parseError)) << parseError << text;
        if (row.second == ZARVO_OK)
            EXPECT_EQ(rpc.values("status.json"), document["response"]) << text;
        else
            EXPECT_TRUE(document.isMember("error")) << text;
    }
    EXPECT_EQ(1, rpc.answered());
    EXPECT_EQ(ZARVO_OK, zarvoConnectionType(session_, deviceId, &type));
    EXPECT_EQ(ZARVO_CONNECTION_LOCAL, type);
}

// Two sessions connect on their own: the device answers each on the data
// phase it asked on, the older one too once the newer one has begun.
TEST_F(LanScenarioTest, EverySessionsRpcIsAnsweredOnItsOwnDataPhase)
{
    const std::string queries = fixture("uzarvo_queries.xml");
    const DeviceRpcAnswerer& rpc = device_->answerRpc(queries, fixture("device_values.json"));
    ASSERT_TRUE(rpc.ok());
    zarvo_opaque_handle other = nullptr;
    ASSERT_EQ(ZARVO_OK, zarvoOpenSession(&other, "guest", ""));
    for (zarvo_opaque_handle session : {session_, other}) {
        char* error = nullptr;
        EXPECT_EQ(ZARVO_OK, zarvoRpcSetInterface(session, deviceId, queries.c_str(), &error)) << error;
        zarvoFree(error);
    }
    for (zarvo_opaque_handle session : {session_, other, session_}) {
        char* json = nullptr;
        EXPECT_EQ(ZARVO_OK, zarvoRpcInvoke(session, "zarvo://lan-device/status.json?channel=2", &json))
            << (json ? json : "");
        zarvoFree(json);
    }
    EXPECT_EQ(3, rpc.answered());
    EXPECT_EQ(2, device_->dataPhases());
    EXPECT_EQ(ZARVO_OK, zarvoCloseSession(other));
}

// The real quennic_app, a process of its own on the same segment: its echo
// test and its stream greetings come back through the device's echo.
TEST_F(LanScenarioTest, QuennicAppEchoesThroughTheDeviceInTheEchoTestAndStreamModes)
{
    test::QuennicChild child;
    const std::string dataDir = quennicDataDir(child);
    const std::string size = std::to_string(scaledTransfer(8u << 20, 1u << 20));
    EXPECT_EQ(0, child.run({"--homedir", dataDir, "-q", deviceId, "--echotest", size})) << child.err();
    EXPECT_THAT(child.out(), testing::HasSubstr("read: " + size + " testSize_ " + size + "\ntest result: 1\n"));
    test::expectNoSanitizerReport(child);

    EXPECT_EQ(0, child.run({"--homedir", dataDir, "-q", deviceId, "--stream"})) << child.err();
    EXPECT_EQ(50u, test::occurrences(child.out(), "Sent and received ")) << child.out();
    EXPECT_THAT(child.out(), testing::HasSubstr(" seconds: Hello, world! #49\n"));
    test::expectNoSanitizerReport(child);
}

// A device query of quennic_app through the RPC interface it is given
// prints the JSON that the device's fixture predicts.
TEST_F(LanScenarioTest, QuennicAppQueriesTheDeviceThroughItsRpcInterface)
{
    const std::string queries = fixture("uzarvo_queries.xml");
    const DeviceRpcAnswerer& rpc = device_->answerRpc(queries, fixture("device_values.json"));
    ASSERT_TRUE(rpc.ok());
    test::QuennicChild child;
    const std::string dataDir = quennicDataDir(child);
    writeFile(child.home().file("uzarvo_queries.xml"), queries);
    EXPECT_EQ(0, child.run({"--homedir", dataDir, "--rpc-interface", child.home().file("uzarvo_queries.xml"), "-q",
                            "zarvo://lan-device/status.json?channel=2"}))
        << child.err();
    const std::string out = child.out();
    EXPECT_THAT(out, testing::HasSubstr("1 tests executed: 1 succeeded, 0 failed.\n"));
    const size_t begin = out.find('{');
    const size_t end = out.rfind('}');
    ASSERT_TRUE(begin != std::string::npos && end != std::string::npos && begin < end) << out;
    Json::Value document;
    std::string error;
    ASSERT_TRUE(JsonHelper::parse(out.substr(begin, end + 1 - begin), document, error)) << error << out;
    EXPECT_EQ(rpc.values("status.json"), document["response"]) << out;
    EXPECT_EQ(1, rpc.answered());
    test::expectNoSanitizerReport(child);
}

// quennic_app, configured to log to a syslog receiver, sends the line it logs
// when it has connected to the device to rsyslogd, which parses it with the
// configured facility and the client's tag.
TEST_F(LanScenarioTest, QuennicAppSendsItsConnectLogToRsyslogd)
{
    SyslogReceiver receiver;
    if (!receiver.start())
        GTEST_SKIP() << "rsyslogd is not installed (scripts/install-deps.sh installs it) or did not start";
    test::QuennicChild child;
    const std::string dataDir = quennicDataDir(
        child, "syslogHost=127.0.0.1\nsyslogPort=" + std::to_string(receiver.port()) + "\nsyslogFacility=20\n");
    EXPECT_EQ(0, child.run({"--homedir", dataDir, "-q", deviceId, "--echotest", "1024"})) << child.err();
    test::expectNoSanitizerReport(child);

    // Facility 20, level info.
    const std::vector<std::string> lines = receiver.waitFor(std::string("Connected to zarvo host ") + deviceId);
    ASSERT_EQ(1u, lines.size()) << child.out() << child.err();
    EXPECT_EQ("166", syslogField(lines[0], "pri")) << lines[0];
    EXPECT_EQ("zarvo:", syslogField(lines[0], "tag")) << lines[0];
}

// The device plays a tunnel's far end: each stream's command line names a
// TCP service on the device's loopback, lighttpd for an HTTP GET by curl and
// socat for an echo.
class LanTunnelTest : public LanScenarioTest
{
protected:
    LanTunnelTest() { service_ = StreamService::tunnelling(); }

    // Opens a tunnel from a free local port to the service's port behind the
    // device, and waits up to 15 s for the LAN connection that carries it.
    zarvo_opaque_tunnel openTunnel(uint16_t servicePort)
    {
        zarvo_opaque_tunnel tunnel = nullptr;
        EXPECT_EQ(ZARVO_OK, zarvoTunnelOpenTcp(&tunnel, session_, 0, deviceId, "localhost", servicePort));
        const auto start = Clock::now();
        while (tunnel && tunnelState(tunnel) != ZARVO_TUNNEL_LOCAL && millisecondsSince(start) < 15000)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return tunnel;
    }

    static int32_t tunnelState(zarvo_opaque_tunnel tunnel)
    {
        int32_t state = ZARVO_TUNNEL_CLOSED;
        EXPECT_EQ(ZARVO_OK, zarvoTunnelInfo(tunnel, ZARVO_TUNNEL_INFO_STATE, sizeof state, &state));
        return state;
    }

    static uint16_t tunnelPort(zarvo_opaque_tunnel tunnel)
    {
        uint16_t port = 0;
        EXPECT_EQ(ZARVO_OK, zarvoTunnelInfo(tunnel, ZARVO_TUNNEL_INFO_PORT, sizeof port, &port));
        return port;
    }

    // Starts the program to listen on the port; false when it is not
    // installed or does not listen.
    bool startService(ExternalPeer& peer, const std::string& program, std::vector<std::string> args, uint16_t port)
    {
        args.insert(args.begin(), ExternalPeer::findProgram(program));
        return !args.front().empty() &&
               peer.start(args, scratch_.file(program + ".out"), ExternalPeer::Protocol::tcp, port);
    }

    // The page that curl's GET through the local port fetches; curl's error
    // when it fails.
    static std::string curlPage(uint16_t port)
    {
        std::string body;
        const int status =
            runCommand("curl -sS --max-time 20 http://127.0.0.1:" + std::to_string(port) + "/page.txt 2>&1", &body);
        return status == 0 ? body : "curl failed (" + std::to_string(status) + "): " + body;
    }

    // socat echoing through a pipe of its own. Blocks of at most a pipe's
    // atomic size: with its default 8 KiB blocks a write into the full pipe
    // can block socat itself, which alone drains it, and the echo stalls
    // whenever the reader falls behind.
    static std::vector<std::string> socatEcho(uint16_t port)
    {
        return {"-b", "4096", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"};
    }

    bool startLighttpd(const std::string& page, uint16_t port)
    {
        writeFile(scratch_.file("www/page.txt"), page);
        writeFile(scratch_.file("lighttpd.conf"),
                  "server.document-root = \"" + scratch_.file("www") + "\"\nserver.bind = \"127.0.0.1\"\n" +
                      "server.port = " + std::to_string(port) + "\nserver.errorlog = \"" +
                      scratch_.file("lighttpd.err") + "\"\nmimetype.assign = (\".txt\" => \"text/plain\")\n");
        return startService(lighttpd_, "lighttpd", {"-D", "-f", scratch_.file("lighttpd.conf")}, port);
    }

    ConfigurationTestDir scratch_;
    ExternalPeer lighttpd_;
    ExternalPeer socat_;
};

TEST_F(LanTunnelTest, ATunnelCarriesAnHttpGetByCurlAndAByteExactSocatEcho)
{
    const std::string page = "served behind the device\n";
    const uint16_t httpPort = ExternalPeer::freeLoopbackPort(ExternalPeer::Protocol::tcp);
    const uint16_t echoPort = ExternalPeer::freeLoopbackPort(ExternalPeer::Protocol::tcp);
    if (!startLighttpd(page, httpPort) ||
        !startService(socat_, "socat", socatEcho(echoPort), echoPort) ||
        ExternalPeer::findProgram("curl").empty())
        GTEST_SKIP() << "lighttpd, socat and curl are needed (scripts/install-deps.sh --with-tests)";

    zarvo_opaque_tunnel http = openTunnel(httpPort);
    ASSERT_NE(nullptr, http);
    ASSERT_EQ(ZARVO_TUNNEL_LOCAL, tunnelState(http));
    EXPECT_EQ(page, curlPage(tunnelPort(http)));

    zarvo_opaque_tunnel echo = openTunnel(echoPort);
    ASSERT_NE(nullptr, echo);
    ASSERT_EQ(ZARVO_TUNNEL_LOCAL, tunnelState(echo));
    const Bytes out = streamPattern(scaledTransfer(100u << 20, 1u << 20), 13);
    const auto loopback = boost::asio::ip::make_address("127.0.0.1");
    const double tunnelMs = tcpEchoMs({loopback, tunnelPort(echo)}, out);
    EXPECT_GT(tunnelMs, 0) << "the echo through the tunnel did not come back byte-exact";
    const double directMs = tcpEchoMs({loopback, echoPort}, out);
    ASSERT_GT(directMs, 0);
    // Both tunnels ride the one LAN data phase the first one made.
    EXPECT_EQ(1, device_->dataPhases());
    EXPECT_EQ(ZARVO_OK, zarvoTunnelClose(echo));
    EXPECT_EQ(ZARVO_OK, zarvoTunnelClose(http));

    const double tunnelMbit = mbitPerSecond(out.size(), tunnelMs);
    const double directMbit = mbitPerSecond(out.size(), directMs);
    std::ostringstream line;
    line << "- LAN tunnel: socat echo of " << out.size() << " bytes each way " << tunnelMbit << " Mbit/s = "
         << tunnelMbit / directMbit << " x socat directly (" << directMbit << " Mbit/s)";
    std::cout << line.str() << std::endl;
    report(line.str());
}

class LanTunnelLossTest : public LanTunnelTest
{
protected:
    LanTunnelLossTest() { shortKeepAlive_ = true; }
};

// The device goes silent under a listening tunnel: once the keep-alive
// closes the connection the tunnel is ready for a reconnect, and the next
// local client of the tunnel connects to the restarted device again.
TEST_F(LanTunnelLossTest, ATunnelWhoseDeviceIsLostReconnectsForItsNextClient)
{
#if defined(__SANITIZE_THREAD__)
    // The old device's port cannot be taken again here, so the restarted device gets a
    // new one, written into the configuration that the tunnel's reconnects read.
    GTEST_SKIP() << "changes the configuration under the client's threads";
#endif
    const std::string page = "served again after the restart\n";
    const uint16_t httpPort = ExternalPeer::freeLoopbackPort(ExternalPeer::Protocol::tcp);
    if (!startLighttpd(page, httpPort) || ExternalPeer::findProgram("curl").empty())
        GTEST_SKIP() << "lighttpd and curl are needed (scripts/install-deps.sh --with-tests)";
    zarvo_opaque_tunnel tunnel = openTunnel(httpPort);
    ASSERT_NE(nullptr, tunnel);
    ASSERT_EQ(ZARVO_TUNNEL_LOCAL, tunnelState(tunnel));
    EXPECT_EQ(page, curlPage(tunnelPort(tunnel)));

    device_->powerOff();
    const auto lost = Clock::now();
    while (tunnelState(tunnel) != ZARVO_TUNNEL_READY_FOR_RECONNECT && millisecondsSince(lost) < 4.0 * keepAliveTimeOutMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ZARVO_TUNNEL_READY_FOR_RECONNECT, tunnelState(tunnel));

    device_.reset();
    device_ = std::make_unique<zarvo_test::TestDevice>(deviceId, service_);
    Configuration::instance->updateItems({"uDevicePort=" + std::to_string(device_->discoveryPort())});
    EXPECT_EQ(page, curlPage(tunnelPort(tunnel)));
    EXPECT_EQ(ZARVO_TUNNEL_LOCAL, tunnelState(tunnel));
    EXPECT_EQ(ZARVO_OK, zarvoTunnelClose(tunnel));
}

// quennic_app's tunnel mode: the watch reports the LAN connection and the
// port it listens on, curl's GET through that port reaches lighttpd, and an
// interrupt closes the tunnel with the mode's failure status.
TEST_F(LanTunnelTest, QuennicAppTunnelCarriesAnHttpGetAndClosesOnInterrupt)
{
    const std::string page = "served behind the device to quennic_app\n";
    const uint16_t httpPort = ExternalPeer::freeLoopbackPort(ExternalPeer::Protocol::tcp);
    if (!startLighttpd(page, httpPort) || ExternalPeer::findProgram("curl").empty())
        GTEST_SKIP() << "lighttpd and curl are needed (scripts/install-deps.sh --with-tests)";
    test::QuennicChild child;
    const std::string dataDir = quennicDataDir(child);
    ASSERT_TRUE(child.start({"--homedir", dataDir, "-q", deviceId, "--tunnel", "0:localhost:" + std::to_string(httpPort)}));
    const std::string connected = "tunnelStatus: LOCAL (3), tunnelPort: ";
    ASSERT_TRUE(child.waitForOutput(connected, std::chrono::seconds(30))) << child.out() << child.err();
    const std::string out = child.out();
    EXPECT_THAT(out, testing::HasSubstr("Connecting to lan-device "));
    EXPECT_THAT(out, testing::HasSubstr("connected tunnelVer: 1, " + connected));
    const std::string port = out.substr(out.find(connected) + connected.size());
    EXPECT_EQ(page, curlPage(uint16_t(std::stoi(port.substr(0, port.find('\n'))))));

    child.signal(SIGINT);
    EXPECT_EQ(std::optional<int>(1), child.waitExit(std::chrono::seconds(30)));
    EXPECT_THAT(child.out(), testing::HasSubstr("Caught signal in tunnel signal handler: SIGINT.\nclosing tunnels\n"));
    test::expectNoSanitizerReport(child);
}

} // namespace
} // namespace zarvo
