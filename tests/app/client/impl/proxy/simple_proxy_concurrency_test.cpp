// Many clients of one tunnel at once, over real packet framings on UDP
// loopback to the tests' tunnel-command handler and a TCP echo on
// 127.0.0.1: every echo comes back exact, and no client waits long for
// data once its data began to flow. A wait of seconds is a stream that lost
// a packet and recovered only by a long timer, not a slow machine.
#include "support/concurrent_echo.h"
#include "support/loopback_tunnel.h"
#include "support/sockets_test_config.h"
#include "uzarvo/uzarvo_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace zarvo {
namespace {

const int concurrentClients = 64;
const size_t echoedPerClient = 16u << 10;
// A stream's retransmission time-out is at least its round trip plus the
// margin, and grows by half on each repeat: two time-outs in a row end a wait
// only after two and a half margins. One time-out is left to a loaded
// machine under the sanitizers.
const double longestWaitBoundMs = 2 * ZARVO_STREAM_RTO_MARGIN_MS;
// Bounds the whole test, however the tunnel fails.
const std::chrono::seconds echoLimit(120);

// Every client of one tunnel echoes at once under this configuration.
void echoAtOnceThroughATunnel(const std::string& configuration, int clients = concurrentClients,
                              size_t echoed = echoedPerClient)
{
    zarvo_test::readTestConfiguration(configuration);
    TcpEchoService echo;
    LoopbackTunnel tunnel(echo.port());
    ASSERT_TRUE(tunnel.ready());
    const ConcurrentEcho result = echoAtOnce(tunnel.port(), clients, echoed, echoLimit);
    EXPECT_TRUE(result.allExact) << "an echo was not exact or not complete within " << echoLimit.count() << " s";
    EXPECT_LT(result.longestWaitMs, longestWaitBoundMs)
        << "a client waited " << result.longestWaitMs << " ms for data mid-transfer (all took " << result.seconds
        << " s, the last first byte came after " << result.firstByteMaxMs << " ms)";
}

TEST(TunnelConcurrencyTest, ManyClientsAtOnceNeverWaitLongForData)
{
    echoAtOnceThroughATunnel("");
}

// With a window of a few segments, the connection's flight has room for a
// few segments too, and most streams wait for it most of the time: each is
// woken as acknowledgements bring room back. A wake that went astray would
// leave its stream to the pulse, which comes seconds later.
TEST(TunnelConcurrencyTest, ClientsWaitingForRoomOnTheConnectionAreWokenInTime)
{
    echoAtOnceThroughATunnel("streamDefaultWindowSize=8\n");
}

// The listener takes the clients queued behind an accept in the same turn,
// a bounded number at a time: a burst of several turns' worth is served
// whole, the clients of later turns as well.
TEST(TunnelConcurrencyTest, ABurstOfClientsBeyondOneAcceptTurnIsServedWhole)
{
    echoAtOnceThroughATunnel("", 200, 1u << 10);
}

} // namespace
} // namespace zarvo
