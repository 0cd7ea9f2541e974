/*
 * Stands between a client and a device on two UDP ports and passes handshake messages on. Its own
 * thread receives each datagram, looks up the handshake context kept under the packet's nsiCP, and
 * sends what that context produces to the side it names. Other packet types go no further, though
 * STATS packets from the client are kept. The mutex guards the addresses, contexts and counters,
 * which a test reads from another thread.
 */
#include "support/forwarding_controller.h"

#include "comm/handshake/facade.h"
#include "comm/packet/packet.h"
#include "crypto/cryptocontext.h"
#include "support/handshake_peers.h"

#include <boost/make_shared.hpp>

namespace zarvo {

namespace {

const uint8_t CP_REQ_SP = 11;
const uint8_t CP_CONN_SP = 12;
const uint8_t STATS = 31;
// The controller's part of each session id; one per client NSI.
const uint64_t FIRST_CONTROLLER_PART = 0xC0C0C00000ull;

} // namespace

ForwardingController::ForwardingController(const UdpEndpoint& clientPort, const UdpEndpoint& devicePort)
    : client_(io_, clientPort), device_(io_, devicePort)
{
    receiveOn(client_);
    receiveOn(device_);
    // Started last, because run returns at once when no receive is armed yet, and the thread would
    // end.
    thread_ = std::thread([this] { io_.run(); });
}

ForwardingController::~ForwardingController()
{
    // Armed receives keep run busy, so without the stop the join would hang.
    io_.stop();
    thread_.join();
}

ForwardingController::UdpEndpoint ForwardingController::device() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return deviceEndpoint_;
}

void ForwardingController::forgetDevice()
{
    std::lock_guard<std::mutex> lock(mutex_);
    deviceEndpoint_ = UdpEndpoint();
    // The next packet under a known nsiCP starts with a fresh context. The forwarding counters
    // keep their values.
    contexts_.clear();
    statistics_.clear();
}

std::vector<std::vector<uint8_t>> ForwardingController::statistics() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return statistics_;
}

size_t ForwardingController::forwardedToClient() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return toClient_;
}

size_t ForwardingController::forwardedToDevice() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return toDevice_;
}

void ForwardingController::receiveOn(Port& port)
{
    port.socket.async_receive_from(boost::asio::buffer(port.buffer), port.sender,
                                   [this, &port](const boost::system::error_code& error, size_t length) {
                                       if (error)
                                           return;
                                       forward(port, std::vector<uint8_t>(port.buffer.begin(),
                                                                          port.buffer.begin() + length));
                                       // Armed again only after forward is done, because the next
                                       // datagram overwrites the port's buffer and sender. After
                                       // an error the port stays unarmed.
                                       receiveOn(port);
                                   });
}

void ForwardingController::forward(Port& port, const std::vector<uint8_t>& bytes)
{
    const UdpEndpoint from = port.sender;
    const bool fromDevice = &port == &device_;
    // Any datagram on the device port updates the address, before its type is looked at.
    if (fromDevice) {
        std::lock_guard<std::mutex> lock(mutex_);
        deviceEndpoint_ = from;
    }
    const std::shared_ptr<Packet> packet = onWire(bytes, Endpoint(from));
    const uint8_t type = static_cast<uint8_t>(packet->type());
    if (type == STATS && !fromDevice) {
        std::lock_guard<std::mutex> lock(mutex_);
        statistics_.push_back(bytes);
    }
    if (type != CP_REQ_SP && type != CP_CONN_SP)
        return;
    // For a packet from the device, the empty endpoint leaves the stored client address as it is.
    // The returned pointer keeps the context alive even if forgetDevice clears the map meanwhile.
    const auto context = contextFor(packet->nsiCP(), fromDevice ? UdpEndpoint() : from);
    const auto accepted = context->analyse(packet);
    if (!accepted)
        return;
    bool towardsClient = false;
    const Bytes message = bytesOf(context->factorySender(accepted, &towardsClient));
    if (message.empty())
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    boost::system::error_code ignored;
    // The context chooses the direction, not the port the packet came in on. The counters rise
    // before the send and its error is dropped, so they count attempts.
    if (towardsClient) {
        ++toClient_;
        client_.socket.send_to(boost::asio::buffer(message), contexts_[packet->nsiCP()].client, 0, ignored);
    } else {
        ++toDevice_;
        device_.socket.send_to(boost::asio::buffer(message), deviceEndpoint_, 0, ignored);
    }
}

boost::shared_ptr<FacadeContextCO_CP_SP> ForwardingController::contextFor(uint32_t nsiCP, const UdpEndpoint& client)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Forwarding& forwarding = contexts_[nsiCP];
    if (!forwarding.context) {
        // The map entry already exists here, so size includes it: with an empty map before the
        // call, the context gets FIRST_CONTROLLER_PART + 1, the next one + 2.
        forwarding.context =
            boost::make_shared<FacadeContextCO_CP_SP>(NSI{0, 0, FIRST_CONTROLLER_PART + contexts_.size()});
        // Forwarded requests are checked for their form, not opened.
        forwarding.context->cryptoContext_->forwarder_ = true;
    }
    if (client != UdpEndpoint())
        forwarding.client = client;
    return forwarding.context;
}

} // namespace zarvo
