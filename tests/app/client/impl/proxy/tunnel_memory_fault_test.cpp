// A tunnel's connection when the system gives no memory for its streams'
// rings or its pump buffers, the client's or the device's (both ends run in
// the test's process): the n-th memory mapping fails, for n = 0, 1,
// 2, ... until a connection makes no n-th mapping. Each n runs in a child
// process of its own, since what one connection mapped is kept for the
// next. The connection must end, without a crash or a leak (LeakSanitizer at
// the child's exit), and the tunnel must serve the next one.
#include "support/concurrent_echo.h"
#include "support/descriptor_fault.h"
#include "support/log_capture.h"
#include "support/loopback_tunnel.h"
#include "support/sockets_test_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace zarvo {
namespace {

const char* const mapFaultChildMarker = "ZARVO_TUNNEL_MAP_FAULT_AT";
const size_t faultedEchoBytes = 64u << 10;
// Far beyond an echo's time; a connection left hanging by a failure shows as
// an echo that is cut off here, and fails.
const std::chrono::seconds faultedEchoLimit(60);
// A connection maps its two streams' rings and both ends' pump buffers.
const long mostMappingsOfAConnection = 8;

TEST(TunnelMemoryFault, EveryFailedMappingEndsItsConnectionAndTheTunnelServesTheNext)
{
    for (long n = 0; n <= mostMappingsOfAConnection; ++n) {
        SCOPED_TRACE("mapping " + std::to_string(n) + " fails");
        std::string output;
        ASSERT_EQ(0, zarvo_test::runSelfWithArmableMapFault("TunnelMemoryFaultChild.*", mapFaultChildMarker,
                                                            std::to_string(n), output))
            << output;
        ASSERT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
        if (output.find("no mapping failed") != std::string::npos)
            return;
    }
    FAIL() << "a connection made more than " << mostMappingsOfAConnection << " mappings";
}

TEST(TunnelMemoryFaultChild, OneConnectionWithTheNthMappingFailingThenOneWithout)
{
    const char* const failing = std::getenv(mapFaultChildMarker);
    if (!failing)
        GTEST_SKIP() << "only run as the child of TunnelMemoryFault";
    const long n = std::atol(failing);
    zarvo_test::readTestConfiguration("");
    LogCapture log;
    TcpEchoService echo;
    LoopbackTunnel tunnel(echo.port());
    ASSERT_TRUE(tunnel.ready());

    zarvo_test::armMapFault(n);
    const auto started = std::chrono::steady_clock::now();
    const ConcurrentEcho faulted = echoAtOnce(tunnel.port(), 1, faultedEchoBytes, faultedEchoLimit);
    const auto took = std::chrono::steady_clock::now() - started;
    const long mapped = zarvo_test::disarmMapFault();
    ASSERT_GT(mapped, 0) << "the map fault shim is not preloaded";
    const bool oneFailed = mapped > n;
    std::printf("%ld mappings, %s\n", mapped, oneFailed ? "one failed" : "no mapping failed");
    EXPECT_EQ(faulted.allExact, !oneFailed);
    const bool toldWhy = log.contains("no memory for the rings of stream") ||
                         log.contains("No memory for the buffers of a tunnel's connection") ||
                         log.contains("No memory for the device's buffers of a tunnel's connection");
    EXPECT_EQ(toldWhy, oneFailed) << "a failed mapping is logged as such, and only then";
    EXPECT_LT(took, faultedEchoLimit) << "the connection did not end";

    EXPECT_TRUE(echoAtOnce(tunnel.port(), 1, faultedEchoBytes, faultedEchoLimit).allExact)
        << "the tunnel serves no connection after the failed one";
}

} // namespace
} // namespace zarvo
