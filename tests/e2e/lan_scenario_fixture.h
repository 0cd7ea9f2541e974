// The client of the LAN scenarios, through the C API, and the test device it
// shares a private network segment with (the loopback-only namespace of
// netns_run.sh, where discovery may broadcast). Only the LAN can connect:
// the remote attempt sends nothing.
#pragma once

#include "app/client/api/zarvo_client_api.h"

#include "base/configuration.h"
#include "test_device/test_device.h"
#include "support/bundle_server.h"
#include "support/configuration_test_dir.h"
#include "support/netns_guard.h"
#include "support/stream_responder.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace zarvo {
namespace lan_scenario {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

const char* const deviceId = "lan-device";
const int keepAliveTimeOutMs = 3000;
// The client's own keep-alive, written out all the same: a later start-up in
// the same process keeps what an earlier configuration set and a later one
// leaves out.
const int clientKeepAliveIntervalMs = 5000;
const int clientKeepAliveTimeOutMs = 13000;
// A connect the LAN cannot make ends after this.
const int connectTimeOutMs = 2500;

// A file of the scenarios' fixtures (tests/e2e/fixtures).
inline std::string fixture(const std::string& name)
{
    std::ifstream in(std::string(ZARVO_E2E_FIXTURES) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The warnings and errors of the library's log file, for the output of a
// scenario that failed: why a connection or a stream ended.
inline void printLoggedProblems(const std::string& logFile)
{
    std::ifstream in(logFile);
    std::string line;
    while (std::getline(in, line)) {
        for (const char* level : {",warn_]", ",error]", ",fatal]"}) {
            if (line.find(level) != std::string::npos) {
                std::cerr << line << "\n";
                break;
            }
        }
    }
}

// Closes the session and lets the device go before the library shuts down:
// the device's framing runs on the process-wide io service, which shutdown ends.
inline void endClientAndDevice(zarvo_opaque_handle session, std::unique_ptr<zarvo_test::TestDevice>& device,
                               bool started)
{
    if (session) {
        EXPECT_EQ(ZARVO_OK, zarvoCloseSession(session));
    }
    device.reset();
    if (started) {
        EXPECT_EQ(ZARVO_OK, zarvoShutdown());
    }
}

class LanScenarioFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!zarvo_test::loopbackOnlyNamespaceMissing().empty())
            GTEST_SKIP() << zarvo_test::loopbackOnlyNamespaceMissing();
        device_ = std::make_unique<zarvo_test::TestDevice>(deviceId, service_);
        std::ofstream(home_.file(Configuration::defaultConfigFileName())) << lanConfiguration()
                                                                          << moreConfiguration();
        ASSERT_EQ(ZARVO_OK, zarvoStartup(home_.path().c_str()));
        started_ = true;
        ASSERT_EQ(ZARVO_OK, zarvoInstallDefaultStaticResources(nullptr));
        ASSERT_EQ(ZARVO_OK, zarvoOpenSession(&session_, "guest", ""));
    }

    void TearDown() override
    {
        endClientAndDevice(session_, device_, started_);
        if (HasFailure())
            printLoggedProblems(home_.file("logs/zarvo-api-log.txt"));
    }

    // The remote attempt sends nothing: only the LAN can connect. With the
    // short keep-alive a lost device is noticed after keepAliveTimeOutMs;
    // without it after the client's own time-out.
    std::string lanConfiguration() const
    {
        std::ostringstream config;
        config << "uDevicePort=" << device_->discoveryPort()
               << "\nlocalDiscoveryInterval=50\ndisableUDPHandshake=true\ndisableWebsocketHandshake=true\n"
                  "stunServerDNS=127.0.0.1\nurlPortalHost=127.0.0.1\nclientWebServicePort=0\nmaxConnectTimeCP="
               << connectTimeOutMs << "\nmicroKeepAliveInterval=" << (shortKeepAlive_ ? 500 : clientKeepAliveIntervalMs)
               << "\nmicroKeepAliveTimeOut=" << (shortKeepAlive_ ? keepAliveTimeOutMs : clientKeepAliveTimeOutMs)
               << "\n";
        return config.str();
    }

    // Lines a scenario adds to the configuration.
    virtual std::string moreConfiguration() const { return ""; }

    // A fresh session, whose first stream connects anew: the last one holds
    // the device's connection.
    void openFreshSession()
    {
        ASSERT_EQ(ZARVO_OK, zarvoCloseSession(session_));
        session_ = nullptr;
        ASSERT_EQ(ZARVO_OK, zarvoOpenSession(&session_, "guest", ""));
    }

    // Opens a stream of the session to the device, connecting first; reads
    // wait at most 10 s.
    zarvo_opaque_stream openStream() { return openStream(session_); }
    static zarvo_opaque_stream openStream(zarvo_opaque_handle session)
    {
        zarvo_opaque_stream stream = nullptr;
        EXPECT_EQ(ZARVO_OK, zarvoStreamOpen(&stream, session, deviceId));
        if (!stream)
            return nullptr;
        const int32_t receiveTimeoutMs = 10000;
        EXPECT_EQ(ZARVO_OK, zarvoStreamSetOption(stream, ZARVO_STREAM_OPTION_RECEIVE_TIMEOUT, &receiveTimeoutMs,
                                                 sizeof receiveTimeoutMs));
        return stream;
    }

    // The session connects to the device with the pre-shared-key exchange from now on.
    zarvo_status giveTheDevicesKey()
    {
        const std::array<uint8_t, 16> key = zarvo_test::LanTestDevice::testKey();
        const uint8_t keyId[16] = {1};
        return zarvoSetLocalConnectionPsk(session_, deviceId, keyId, key.data());
    }

    // The device answers the fixture's queries and announces its driver (the
    // fixture's queries and status.tpt), which the client fetches from the
    // announced address: nginx on the default HTTP port, free in the private
    // namespace. The session then connects with the pre-shared key. Null,
    // after a failure, when the driver cannot be served. moreFiles go into
    // the driver bundle beside them (such as the device's firmware).
    const zarvo_test::DeviceRpcAnswerer* announceTheFixtureDriver(zarvo_test::BundleServer& server,
                                                                  const ConfigurationTestDir& scratch,
                                                                  const std::vector<zarvo_test::ZipMember>& moreFiles = {})
    {
        const std::string queries = fixture("uzarvo_queries.xml");
        const zarvo_test::DeviceRpcAnswerer& rpc = device_->answerRpc(queries, fixture("device_values.json"));
        if (!rpc.ok()) {
            ADD_FAILURE() << "the device cannot answer the fixture's queries";
            return nullptr;
        }
        if (!server.start(80, zarvo_test::BundleServer::Program::nginx)) {
            ADD_FAILURE() << "nginx is not installed (scripts/install-deps.sh installs it) or did not start";
            return nullptr;
        }
        std::vector<zarvo_test::ZipMember> members = {{"zarvo/uzarvo_queries.xml", queries},
                                                      {"zarvo/status.tpt", fixture("status.tpt")}};
        members.insert(members.end(), moreFiles.begin(), moreFiles.end());
        if (!zarvo_test::writeZip(scratch.file("driver.zip"), members)) {
            ADD_FAILURE() << "can't write the driver";
            return nullptr;
        }
        server.serveFile("/driver.zip", scratch.file("driver.zip"), 1700000000);
        MicroInfo announced;
        announced[MicroInfo::microURL] = server.url("/driver.zip");
        device_->announce(announced);
        EXPECT_EQ(ZARVO_OK, giveTheDevicesKey());
        return &rpc;
    }

    ConfigurationTestDir home_;
    // Lost-device scenarios notice a silent device after keepAliveTimeOutMs.
    bool shortKeepAlive_ = true;
    // What the device does with the streams it accepts.
    StreamService service_ = StreamService::echoing();
    std::unique_ptr<zarvo_test::TestDevice> device_;
    zarvo_opaque_handle session_ = nullptr;
    bool started_ = false;
};

} // namespace lan_scenario
} // namespace zarvo
