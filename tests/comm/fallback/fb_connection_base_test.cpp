// The scripted relay connection keeps the relay contract that the relay
// transceiver's tests rely on: completions are posted, never run inline, and
// stop ends a pending connect and receive with "stopped".
#include "comm/fallback/fb_connection_base.h"

#include "support/fallback_fakes.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

namespace zarvo {
namespace {

// Two pointers to one object: the calls under test go through the interface, while the fake's own
// type scripts the other end with completeConnect and deliver.
TEST(FakeFallbackConnection, KeepsTheRelayContractThroughTheInterface)
{
    boost::asio::io_context io;
    const boost::shared_ptr<FakeFallbackConnection> fake = FakeFallbackConnection::create(io, "relay-1");
    const boost::shared_ptr<FallbackConnection> connection = fake;
    std::vector<std::string> events;

    connection->asyncConnect([&](const boost::system::error_code& error) { events.push_back("connect " + std::to_string(error.value())); });
    // Queues the connect handler on the io_context; it runs only inside io.run.
    fake->completeConnect(boost::system::error_code());
    EXPECT_TRUE(events.empty()) << "posted, not run inline";
    io.run();
    EXPECT_EQ(std::vector<std::string>{"connect 0"}, events);
    EXPECT_TRUE(connection->isOpen());

    const std::vector<uint8_t> packet = {1, 2, 3};
    connection->asyncSendPacket(packet.data(), packet.size(), [&](const boost::system::error_code& error) {
        events.push_back("sent " + std::to_string(error.value()));
    });
    uint8_t buffer[8] = {};
    // Delivered before anyone is receiving: the two bytes are kept and satisfy the first receive
    // below. The second receive finds nothing and stays pending until stop ends it.
    fake->deliver({9, 8});
    connection->asyncRecvPacket(buffer, sizeof buffer, [&](const boost::system::error_code& error, std::size_t n) {
        events.push_back("received " + std::to_string(error.value()) + "/" + std::to_string(n));
    });
    connection->asyncRecvPacket(buffer, sizeof buffer, [&](const boost::system::error_code& error, std::size_t n) {
        events.push_back("received " + std::to_string(error.value()) + "/" + std::to_string(n));
    });
    EXPECT_TRUE(connection->stop());
    EXPECT_FALSE(connection->stop()) << "a second stop does nothing";
    // The first run ended for lack of work, which leaves the context stopped. Without restart the
    // second run would return at once and no handler would be called.
    io.restart();
    io.run();
    EXPECT_EQ((std::vector<std::string>{"connect 0", "sent 0", "received 0/2", "received 2/0"}), events);
    EXPECT_EQ(9, buffer[0]);
    EXPECT_TRUE(connection->isClosed());
    // Only the finished receive counts, as one read of 2 bytes; the stopped one adds nothing. The
    // send is one write of 3 bytes.
    const ConnectionStats stats = connection->getConnectionStats();
    EXPECT_EQ(1u, stats.numread);
    EXPECT_EQ(2u, stats.readbytes);
    EXPECT_EQ(1u, stats.numwrite);
    EXPECT_EQ(3u, stats.writebytes);
    EXPECT_EQ(std::vector<std::vector<uint8_t>>{packet}, fake->sent());
}

} // namespace
} // namespace zarvo
