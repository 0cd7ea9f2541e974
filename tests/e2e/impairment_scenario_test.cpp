// A stream over a poor LAN link, end to end through the C API: the client
// (this program) and the test device sit in two network namespaces joined
// by a link that delays every frame by 20 ms each way and drops 1 % of the
// frames in each direction at random. LAN discovery finds the device across
// the link, a plain LAN connect carries a 16 MiB stream echo back
// byte-exact (less under the suite, through ZARVO_TEST_SCALE), and the
// echo's goodput goes to e2e-report.md beside that of kernel TCP's echo
// over the same link in the same run.
#include "app/client/api/zarvo_client_api.h"

#include "base/configuration.h"
#include "crypto/shared_key_crypto_aes.h"
#include "e2e/echo_measure.h"
#include "e2e/lan_scenario_fixture.h"
#include "test_device/test_device.h"
#include "support/configuration_test_dir.h"
#include "support/impaired_link.h"
#include "support/nat_lab.h"
#include "support/stream_responder.h"
#include "support/stream_test_support.h"
#include "support/test_util.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

namespace zarvo {
namespace {

using Clock = std::chrono::steady_clock;
using zarvo_test::Bytes;
using zarvo_test::ImpairedLink;

const char* const impairedDeviceId = "impaired-device";
// The device's namespace is new: the port devices answer discovery on is free there.
const uint16_t discoveryPort = 5570;
// Each way: a long LAN path, and a loss rate at which kernel TCP's loss-based
// congestion control already struggles.
const ImpairedLink::Impairment impairment{20, 10};
// A read that waits this long has stalled: the stream retransmits far sooner.
const int32_t receiveTimeoutMs = 30000;

class ImpairmentScenarioTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string missing = ImpairedLink::missing();
        if (!missing.empty())
            GTEST_SKIP() << missing;
        link_ = std::make_unique<ImpairedLink>("zi", impairment);
        ASSERT_TRUE(link_->up()) << link_->error();
        client_ = std::make_unique<zarvo_test::NetnsScope>(link_->clientNamespace());
        ASSERT_TRUE(client_->entered());
        std::ofstream(home_.file(Configuration::defaultConfigFileName())) << configuration();
        ASSERT_EQ(ZARVO_OK, zarvoStartup(home_.path().c_str()));
        started_ = true;
        ASSERT_EQ(ZARVO_OK, zarvoInstallDefaultStaticResources(nullptr));
        // The process-wide workers start here, in the client's namespace, so
        // that the sockets the client opens on them belong there.
        ZarvoIoServiceSingleton::instance();
        {
            zarvo_test::NetnsScope device(link_->deviceNamespace());
            ASSERT_TRUE(device.entered());
            device_ = std::make_unique<zarvo_test::TestDevice>(impairedDeviceId, StreamService::echoing(), discoveryPort);
            tcpListener_.open(boost::asio::ip::tcp::v4());
            tcpListener_.bind({boost::asio::ip::make_address(ImpairedLink::deviceAddress()), 0});
            tcpListener_.listen();
        }
        // The device binds loopback and announces 127.0.0.1.
        ASSERT_TRUE(link_->carryLoopbackUdp({discoveryPort, device_->lan().endpoint().port(),
                                             device_->lan().endpoint(zarvo_test::LanTestDevice::otherPort).port()}))
            << link_->error();
        ASSERT_EQ(ZARVO_OK, zarvoOpenSession(&session_, "guest", ""));
    }

    void TearDown() override
    {
        lan_scenario::endClientAndDevice(session_, device_, started_);
        client_.reset();
    }

    // Only the LAN can connect: the remote attempt sends nothing.
    std::string configuration() const
    {
        std::ostringstream config;
        config << "uDevicePort=" << discoveryPort
               << "\ndisableUDPHandshake=true\ndisableWebsocketHandshake=true\ndisableReachabilityProbe=true\n"
                  "stunServerDNS=127.0.0.1\nurlPortalHost=127.0.0.1\nclientWebServicePort=0\n";
        return config.str();
    }

    // The client namespace's congestion control, which kernel TCP's figure depends on.
    static std::string congestionControl()
    {
        std::string name = readFile("/proc/sys/net/ipv4/tcp_congestion_control");
        return name.substr(0, name.find('\n'));
    }

    ConfigurationTestDir home_;
    std::unique_ptr<ImpairedLink> link_;
    // This thread in the client's namespace while the test runs.
    std::unique_ptr<zarvo_test::NetnsScope> client_;
    std::unique_ptr<zarvo_test::TestDevice> device_;
    boost::asio::io_context io_;
    // Kernel TCP's echo end, in the device's namespace.
    boost::asio::ip::tcp::acceptor tcpListener_{io_};
    zarvo_opaque_handle session_ = nullptr;
    bool started_ = false;
};

TEST_F(ImpairmentScenarioTest, AStreamEchoOverALossyDelayedLinkStaysByteExact)
{
    zarvo_opaque_stream stream = nullptr;
    ASSERT_EQ(ZARVO_OK, zarvoStreamOpen(&stream, session_, impairedDeviceId));
    ASSERT_EQ(ZARVO_OK, zarvoStreamSetOption(stream, ZARVO_STREAM_OPTION_RECEIVE_TIMEOUT, &receiveTimeoutMs,
                                             sizeof receiveTimeoutMs));
    zarvo_connection_type type = ZARVO_CONNECTION_UNKNOWN;
    EXPECT_EQ(ZARVO_OK, zarvoStreamConnectionType(stream, &type));
    EXPECT_EQ(ZARVO_CONNECTION_LOCAL, type);

    // Even a megabyte loses several frames each way, and acknowledgements too.
    const Bytes out = streamPattern(scaledTransfer(16u << 20, 1u << 20), 17);
    const auto start = Clock::now();
    const Bytes in = zarvo_test::echo(stream, out);
    const double echoMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    ASSERT_EQ(out.size(), in.size()) << "the echo stalled";
    EXPECT_TRUE(Sha256::sha256(out) == Sha256::sha256(in));
    EXPECT_EQ(ZARVO_OK, zarvoStreamClose(stream));

    const double tcpMs = zarvo_test::kernelTcpEchoMs(tcpListener_, out);
    ASSERT_GT(tcpMs, 0) << "kernel TCP's echo over the link failed";
    const double goodputMbit = zarvo_test::mbitPerSecond(out.size(), echoMs);
    const double tcpMbit = zarvo_test::mbitPerSecond(out.size(), tcpMs);
    std::ostringstream line;
    line << "- Impaired LAN link (" << impairment.delayMs << " ms delay and " << impairment.lossPerMille / 10.0
         << " % loss each way): stream echo of " << out.size() << " bytes each way " << goodputMbit << " Mbit/s = "
         << goodputMbit / tcpMbit << " x kernel TCP (" << congestionControl() << ", " << tcpMbit << " Mbit/s)";
    std::cout << line.str() << std::endl;
    zarvo_test::report(line.str());
}

} // namespace
} // namespace zarvo
