// A tunnel's two pumps over real packet framings on UDP loopback, where each
// end's connection has a receiving thread of its own: as the stream makes
// room, the client's bytes (and at the device end the service's) are read on
// that thread, a few reads at a time, and asynchronously on the shared io
// threads otherwise. Every byte comes back in order, and each side's end
// passes through.
#include "support/concurrent_echo.h"
#include "support/loopback_tunnel.h"
#include "support/sockets_test_config.h"
#include "support/stream_responder.h"
#include "support/stream_test_support.h"

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <thread>
#include <vector>

namespace zarvo {
namespace {

using boost::asio::ip::tcp;

// A tunnel that stalls fails the client's blocking reads and writes after this.
const timeval stalledAfter = {60, 0};

// Sends the bytes, ends its sending side, and reads until the tunnel ends
// the receiving side: what came back, cut short where a stall failed a read.
std::vector<uint8_t> halfClosedRoundTrip(uint16_t port, const std::vector<uint8_t>& out)
{
    boost::asio::io_context io;
    tcp::socket client(io);
    boost::system::error_code error;
    client.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), error);
    if (error)
        return {};
    ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &stalledAfter, sizeof(stalledAfter));
    ::setsockopt(client.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &stalledAfter, sizeof(stalledAfter));
    std::thread sender([&client, &out] {
        boost::system::error_code ignored;
        boost::asio::write(client, boost::asio::buffer(out), ignored);
        client.shutdown(tcp::socket::shutdown_send, ignored);
    });
    std::vector<uint8_t> in;
    std::vector<uint8_t> buffer(1 << 16);
    boost::system::error_code readError;
    while (!readError) {
        const size_t bytes = client.read_some(boost::asio::buffer(buffer), readError);
        in.insert(in.end(), buffer.begin(), buffer.begin() + static_cast<long>(bytes));
    }
    sender.join();
    return in;
}

TEST(TunnelPumpTest, AHalfClosedEchoComesBackWholeAndEnds)
{
    struct Row
    {
        const char* configuration;
        size_t bytes;
    } rows[] = {
        // The stream takes most reads whole: each end reads on in place
        // until the client's bytes are not there yet.
        {"", scaledTransfer(8u << 20, 2u << 20)},
        // A window of a few segments: nearly every read waits for room,
        // and its pump goes on on the thread that the room comes on.
        {"streamDefaultWindowSize=8\n", scaledTransfer(1u << 20, 256u << 10)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.configuration);
        zarvo_test::readTestConfiguration(row.configuration);
        ScopedObjectCount objects;
        {
            TcpEchoService echo;
            LoopbackTunnel tunnel(echo.port());
            ASSERT_TRUE(tunnel.ready());
            const std::vector<uint8_t> out = streamPattern(row.bytes, 11);
            const std::vector<uint8_t> in = halfClosedRoundTrip(tunnel.port(), out);
            EXPECT_EQ(in.size(), out.size());
            EXPECT_TRUE(in == out) << "the echo differs from what was sent";
        }
        EXPECT_TRUE(objects.waitForNone("zarvo::StreamC")) << "a stream outlived its tunnel";
    }
}

} // namespace
} // namespace zarvo
