// The whole handshake as real datagrams between two UDP sockets on the
// loopback address, the device role answering on the far socket: packets
// survive decoding from received bytes with their sender's endpoint.
#include "comm/handshake/facade.h"
#include "support/handshake_peers.h"
#include "support/test_file_selection.h"
#include "util/udp_socket.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <future>

namespace zarvo {
namespace {

// Runs a client's two requests through real sockets: each is encoded, sent to the device's port,
// decoded there from the received bytes, analysed and answered to the endpoint it came from. The
// device side works in completion handlers on the io thread, while the test thread blocks on a
// future until each answer is in. Requests go strictly one at a time, so one buffer per side is
// enough.
ZARVO_TEST_FILE_ENVIRONMENT(new PacketTestEnvironment);

using boost::asio::ip::udp;

// A whole handshake takes a few milliseconds; this only bounds a lost datagram.
const auto answerWait = std::chrono::seconds(10);

class DeviceOnSocket
{
public:
    DeviceOnSocket(const std::shared_ptr<ZarvoIoService>& service, FacadeContextSP_CP& device)
        : socket_(service), device_(device)
    {
        boost::system::error_code ec;
        socket_.open_ipv4(ec);
        // Port 0 asks the system for any free port, so the test cannot collide with another
        // process; endpoint() reads the choice back.
        socket_.bind_port(0, ec);
    }

    udp::endpoint endpoint() const
    {
        boost::system::error_code ec;
        return udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), socket_.local_endpoint(ec).port());
    }

    // Answers every request until the socket closes, on the io thread.
    void serve()
    {
        // The pending receive writes into buffer_ and sender_ after this call has returned, so
        // both are members, and the object must outlive the handler that captures it.
        socket_.async_receive_from(boost::asio::buffer(buffer_), sender_,
                                   [this](const boost::system::error_code& ec, size_t n) {
                                       if (ec)
                                           return;
                                       // Answering comes before the next receive is started: that
                                       // receive could overwrite buffer_ and sender_ while
                                       // answer() still reads them.
                                       answer(n);
                                       serve();
                                   });
    }

    void close()
    {
        boost::system::error_code ec;
        socket_.close(ec);
    }

private:
    void answer(size_t n)
    {
        auto received = std::make_shared<Packet>(gsl::span<const uint8_t>(buffer_.data(), n), Endpoint(sender_));
        const auto request = device_.analyse(received);
        if (!request)
            return;
        // The send completes after this function returns, so its handler holds a reference that
        // keeps the bytes alive until then.
        auto bytes = std::make_shared<Bytes>(bytesOf(device_.factorySender(request)));
        socket_.async_send_to(boost::asio::buffer(*bytes), sender_,
                              [bytes](const boost::system::error_code&, size_t) {});
    }

    zarvo::udp::socket socket_;
    FacadeContextSP_CP& device_;
    std::array<uint8_t, 4096> buffer_{};
    udp::endpoint sender_;
};

TEST(HandshakeOverUdp, ConnectsOnLoopback)
{
    auto service = ZarvoIoService::createStarted("handshake_udp_test", 1);
    HandshakePeers peers;
    DeviceOnSocket device(service, *peers.device);
    zarvo::udp::socket client(service);
    boost::system::error_code ec;
    client.open_ipv4(ec);
    client.bind_port(0, ec);
    ASSERT_FALSE(ec);
    device.serve();

    std::array<uint8_t, 4096> buffer{};
    udp::endpoint sender;
    const auto exchange = [&](const boost::shared_ptr<Facade>& request) -> std::shared_ptr<Packet> {
        const Bytes bytes = bytesOf(request);
        std::promise<size_t> received;
        client.async_receive_from(boost::asio::buffer(buffer), sender,
                                  [&](const boost::system::error_code& error, size_t n) {
                                      // A failed receive is reported as length 0, so the waiting
                                      // thread is released at once instead of running into the
                                      // timeout.
                                      received.set_value(error ? 0 : n);
                                  });
        client.async_send_to(boost::asio::buffer(bytes), device.endpoint(),
                             [](const boost::system::error_code&, size_t) {});
        auto done = received.get_future();
        if (done.wait_for(answerWait) != std::future_status::ready)
            return nullptr;
        const size_t n = done.get();
        return std::make_shared<Packet>(gsl::span<const uint8_t>(buffer.data(), n), Endpoint(sender));
    };

    const auto response = peers.clientTakes(exchange(peers.clientRequest()));
    ASSERT_TRUE(response);
    // The client was never told this address: it took it from the sender endpoint that exchange()
    // put into the decoded packet.
    EXPECT_EQ(device.endpoint(), peers.client->peer_.endpointUdp());
    const auto answer = peers.clientTakes(exchange(peers.client->factorySender(response)));
    ASSERT_TRUE(answer);
    EXPECT_EQ(FacadeContextCP_SP::CONNECTED_TO_SP, peers.client->state_);
    // Each side holds its own crypto context, so a connected state alone would not show that both
    // arrived at the same key.
    EXPECT_EQ(peers.client->cryptoContext_->secretKey_.keyMaterial(),
              peers.device->cryptoContext_->secretKey_.keyMaterial());

    client.close(ec);
    device.close();
    service->stop();
}

} // namespace
} // namespace zarvo
