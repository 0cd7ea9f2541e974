/*
 * Checks the diagnostic functions against a scripted stub of the library, by what they print,
 * return and exit with. SetUp clears the stub, a single instance that the tests share, and a test
 * then scripts the statuses it needs before it calls the function. Functions that end the process
 * run in a gtest exit test; the others run in the test process with their output captured.
 */
#include "app/quennic/diagnostic_modes.h"
#include "app/quennic/stub_zarvo_api.h"
#include "app/quennic/tunnel_stress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <unistd.h>

namespace zarvo {
namespace quennic {
namespace {

using test::StubZarvoApi;
using testing::HasSubstr;

class QuennicDiagnostics : public testing::Test
{
protected:
    void SetUp() override
    {
        StubZarvoApi::instance().reset();
        // The first bytes tell the two formats apart: 0x00, 0x0a and 0xff print as 0:a:ff unpadded
        // and as 00:0a:ff padded.
        StubZarvoApi::instance().scriptFingerprint({0x00, 0x0a, 0xff, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x10, 0x20, 0x30, 0x40});
    }
};

TEST_F(QuennicDiagnostics, ShowFingerprintShortFormat)
{
    // EXPECT_EXIT matches standard error alone, so the child process first makes descriptor 1 a
    // copy of 2; without the dup2 the fingerprint line would not be seen.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            showFingerprint("me");
        },
        testing::ExitedWithCode(0), "me has fingerprint: 0:a:ff:1:2:3:4:5:6:7:8:9:10:20:30:40\n");
}

TEST_F(QuennicDiagnostics, ShowFingerprintOfAnUnknownProfileExitsOne)
{
    StubZarvoApi::instance().scriptStatus("zarvoGetFingerprint", {ZARVO_CERT_OR_KEY_UNREADABLE});
    EXPECT_EXIT(
        {
            dup2(2, 1);
            showFingerprint("nobody");
        },
        testing::ExitedWithCode(1), "could not get fingerprint for certificate: nobody");
}

TEST_F(QuennicDiagnostics, SelfSignedProfilePrintsThePaddedFingerprint)
{
    testing::internal::CaptureStdout();
    EXPECT_TRUE(createSelfSignedProfile("me", "pw"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Created self signed cert with fingerprint [00:0a:ff:01:02:03:04:05:06:07:08:09:10:20:30:40]\n");
    // Scripted after the first call, so that one succeeds; ZARVO_FAILED is the 18 in the message.
    StubZarvoApi::instance().scriptStatus("zarvoCreateSelfSignedProfile", {ZARVO_FAILED});
    testing::internal::CaptureStdout();
    EXPECT_FALSE(createSelfSignedProfile("me", "pw"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to create self signed certificate 18\n");
}

TEST_F(QuennicDiagnostics, ListFailures)
{
    StubZarvoApi::instance().scriptStatus("zarvoGetCertificates", {ZARVO_NOT_STARTED});
    StubZarvoApi::instance().scriptStatus("zarvoGetLocalDevices", {ZARVO_NOT_STARTED});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(listCertificates());
    EXPECT_FALSE(listDevices());
    // Both calls fail but one line is expected: listDevices reports its failure by its return
    // value and writes nothing to standard error.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "zarvoGetCertificates failed: 3 (stub failure)\n");
}

TEST_F(QuennicDiagnostics, HttpGetWithoutServerPrintsNothing)
{
    // A port that was just free on loopback: nothing answers there.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
    const int port = acceptor.local_endpoint().port();
    acceptor.close();
    testing::internal::CaptureStdout();
    EXPECT_EQ(executeHttpGet("http://127.0.0.1:" + std::to_string(port) + "/", false), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(QuennicDiagnostics, InitStressStopsAtTheFirstFailure)
{
    // The first pass opens its tunnel with status 0 and completes; the second gets
    // ZARVO_ILLEGAL_PARAMETER, printed as 20, and initStress returns 1.
    StubZarvoApi::instance().scriptStatus("zarvoTunnelOpenTcp", {0, ZARVO_ILLEGAL_PARAMETER});
    testing::internal::CaptureStdout();
    EXPECT_EQ(initStress(), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("\nAPI Version 4.3\n\nInitialising Zarvo ...\n1 : session opened\n1 : tunnel opened"
                               "\n1 : tunnel closed\n1 : session closed\n2 : session opened"
                               "\nError opening tunnel : 20 = stub failure !"));
    EXPECT_EQ(StubZarvoApi::instance().callsOf("zarvoTunnelOpenTcp").front(),
              "zarvoTunnelOpenTcp(60000,stress.zarvo.invalid,127.0.0.1,80)");
}

TEST_F(QuennicDiagnostics, TooManyMassTunnelsEndWithOneLine)
{
    EXPECT_EXIT(startTunnels("b.invalid", 9000, 80, UINT64_MAX), testing::ExitedWithCode(1), "tunnels-count");
}

} // namespace
} // namespace quennic
} // namespace zarvo
