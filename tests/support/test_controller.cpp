/*
 * Plays the device's side of the handshake over UDP and websocket for client peers under test.
 * Both transports turn incoming bytes into a call of answerTo, which records the packet and builds
 * the reply, and pass that reply to sendOrHold. Packets are handled and answers sent on one thread
 * running io_, while tests read the records from their own threads, so mutex_ guards what the two
 * share. Websocket completions arrive on another io service and are moved to the controller's
 * thread by onController.
 */
#include "support/test_controller.h"

#include "comm/handshake/facade.h"
#include "comm/handshake/facadecontextconnect.h"
#include "comm/packet/packet.h"
#include "comm/websocket/server/websocket_server_manager.h"
#include "crypto/cryptocontext.h"
#include "support/capability_rewrite.h"
#include "support/handshake_peers.h"
#include "util/ipxdata.h"

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

namespace zarvo {

namespace {

const uint8_t CP_REQ_SP = 11;
const uint8_t CP_CONN_SP = 12;
// Device-role session parts start here, one per client NSI.
const uint32_t FIRST_SERVER_PART = 0x5500;

} // namespace

// Pending receives refer to the port's buffer and sender, so its address must not change: ports_
// holds pointers, and growing that vector leaves the ports where they are.
struct TestController::Port
{
    Port(boost::asio::io_context& io, const UdpEndpoint& endpoint) : socket(io, endpoint), local(endpoint) {}

    boost::asio::ip::udp::socket socket;
    UdpEndpoint local;
    UdpEndpoint sender;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(65536);
};

// Websocket completions run on the process-wide io service and may come
// after the controller has gone: they reach it only while it lives.
struct TestController::Life
{
    // Held while a completion checks the pointer and posts its work, and while the destructor
    // clears the pointer, so the controller cannot go away between the check and the post.
    std::mutex mutex;
    TestController* controller;
};

// The thread starts last. The receives queued before it give io_.run() work, without which it
// would return at once, and a port that cannot be bound throws while there is no thread to join
// yet.
TestController::TestController(const std::vector<UdpEndpoint>& endpoints, const Script& script)
    : script_(script), life_(std::make_shared<Life>())
{
    life_->controller = this;
    for (const UdpEndpoint& endpoint : endpoints)
        ports_.push_back(std::make_unique<Port>(io_, endpoint));
    for (const auto& port : ports_)
        receiveOn(*port);
    if (script_.websocketPort != 0) {
        websocket_ = boost::make_shared<WebsocketServerManager>(script_.websocketPort);
        if (!websocket_->start())
            throw std::runtime_error("websocket handshake port " + std::to_string(script_.websocketPort) +
                                     " cannot be listened on");
        acceptWebsocket();
    }
    thread_ = std::thread([this] { io_.run(); });
}

// Clearing the pointer comes first: from then on no websocket completion can post to io_. Work
// already posted holds a plain pointer to the controller, but it runs only on thread_, which is
// joined before any member is destroyed.
TestController::~TestController()
{
    {
        std::lock_guard<std::mutex> lock(life_->mutex);
        life_->controller = nullptr;
    }
    if (websocket_) {
        websocket_->stop();
        websocket_->cleanup();
    }
    io_.stop();
    thread_.join();
}

// Static and given the shared Life, so that a late completion can call it without touching a
// controller that is gone; the work is then dropped. Otherwise the work runs later on the
// controller's thread, not inside this call.
void TestController::onController(const std::shared_ptr<Life>& life, const std::function<void(TestController&)>& work)
{
    std::lock_guard<std::mutex> lock(life->mutex);
    if (life->controller)
        boost::asio::post(life->controller->io_, [controller = life->controller, work] { work(*controller); });
}

// Each accepted connection starts its own receive chain and then the next accept, so several
// clients can be connected at once. An accept error ends the accepting.
void TestController::acceptWebsocket()
{
    websocket_->asyncAccept([life = life_](const boost::system::error_code& error,
                                           const WebsocketServerManager::Connection& connection) {
        if (error)
            return;
        onController(life, [connection](TestController& controller) {
            controller.receiveOn(connection);
            controller.acceptWebsocket();
        });
    });
}

void TestController::receiveOn(const WebsocketServerManager::Connection& connection)
{
    // The completion handler shares the buffer, which keeps it alive until the bytes have been
    // copied out on the controller's thread.
    const auto buffer = std::make_shared<Bytes>(65536);
    connection->asyncRecvPacket(
        buffer->data(), buffer->size(),
        [life = life_, connection, buffer](const boost::system::error_code& error, size_t length) {
            if (error) {
                onController(life, [](TestController& controller) {
                    std::lock_guard<std::mutex> lock(controller.mutex_);
                    ++controller.websocketsEnded_;
                });
                return;
            }
            // The next receive starts only after this packet is handled, so packets of one
            // connection are answered in the order they came.
            onController(life, [connection, buffer, length](TestController& controller) {
                controller.handleWebsocket(connection, Bytes(buffer->begin(), buffer->begin() + length));
                controller.receiveOn(connection);
            });
        });
}

void TestController::handleWebsocket(const WebsocketServerManager::Connection& connection, const Bytes& bytes)
{
    bool held = false;
    // Type and NSI are 0 here; answerTo fills them in on the recorded copy once the packet is
    // parsed.
    const Received origin{0, UdpEndpoint(), UdpEndpoint(), 0, std::chrono::steady_clock::now(), true};
    const auto reply = std::make_shared<Bytes>(answerTo(bytes, origin, held));
    if (reply->empty())
        return;
    sendOrHold(held, [connection, reply] {
        // The completion handler does nothing but hold the reply, whose bytes must outlive the
        // asynchronous send.
        connection->asyncSendPacket(reply->data(), reply->size(), [reply](const boost::system::error_code&) {});
    });
}

void TestController::receiveOn(Port& port)
{
    // One receive is pending per port at a time, so buffer and sender are not overwritten while
    // handleUdp reads them. An error ends the chain for this port.
    port.socket.async_receive_from(boost::asio::buffer(port.buffer), port.sender,
                                   [this, &port](const boost::system::error_code& error, size_t length) {
                                       if (error)
                                           return;
                                       handleUdp(port, Bytes(port.buffer.begin(),
                                                                   port.buffer.begin() + length));
                                       receiveOn(port);
                                   });
}

void TestController::handleUdp(Port& port, const Bytes& bytes)
{
    bool held = false;
    // Copied because the next receive overwrites port.sender, while a held answer may still be
    // waiting to go to this client.
    const UdpEndpoint from = port.sender;
    const Received origin{0, from, port.local, 0, std::chrono::steady_clock::now(), false};
    const auto reply = std::make_shared<Bytes>(answerTo(bytes, origin, held));
    if (reply->empty())
        return;
    sendOrHold(held, [&port, reply, from] { port.socket.send_to(boost::asio::buffer(*reply), from); });
}

// Every parsed packet is recorded before the script is consulted, so requests met with silence and
// types that get no answer, such as 31, still show up in received().
Bytes TestController::answerTo(const Bytes& bytes, const Received& origin, bool& held)
{
    const auto packet = std::make_shared<Packet>(gsl::span<const uint8_t>(bytes.data(), bytes.size()),
                                                 Endpoint(origin.from));
    const uint8_t type = static_cast<uint8_t>(packet->type());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(origin);
        received_.back().type = type;
        received_.back().nsiCP = packet->nsiCP();
    }
    if (type != CP_REQ_SP && type != CP_CONN_SP)
        return {};
    if ((type == CP_REQ_SP && script_.silentToRequest) || (type == CP_CONN_SP && script_.silentToConnect))
        return {};
    // A client's CP_REQ_SP and CP_CONN_SP must reach the same context, which carries the handshake
    // state from one to the other.
    const boost::shared_ptr<FacadeContextSP_CP> context = contextFor(packet->nsiCP());
    const boost::shared_ptr<Facade> accepted = context->analyse(packet);
    if (!accepted)
        return {};
    // Set after the packet is analysed and before the answer is built, so that the answer carries
    // the refusal.
    if (script_.refusal != 0)
        context->accessFailure(script_.refusal);
    const Bytes answer = bytesOf(context->factorySender(accepted));
    // Only the answer to CP_REQ_SP has its capabilities rewritten below; the one to CP_CONN_SP
    // goes out as built. The connected callback runs before that answer is sent and without mutex_
    // held, so it may call received().
    if (type != CP_REQ_SP) {
        if (script_.connected && script_.refusal == 0)
            script_.connected(context);
        return answer;
    }
    held = !origin.websocket && script_.holdUdpRequestAnswers;
    // The device role always announces bit 10, and never bit 3.
    const Bytes relays = script_.handshakeU ? answer : withCapability(answer, PeerCapability::CLIENT_MICRO, false);
    return script_.microDevice ? withCapability(relays, PeerCapability::MICRO_DEVICE, true) : relays;
}

// Creates the context on a client's first packet and returns the same one afterwards. Contexts are
// not removed while the controller lives, so session parts do not repeat.
boost::shared_ptr<FacadeContextSP_CP> TestController::contextFor(uint32_t nsiCP)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto& context = contexts_[nsiCP];
    if (context)
        return context;
    // The lookup above has already added the new entry, so size() counts it: the first client gets
    // 0x5500 + 1 = 0x5501, the second 0x5502.
    context = boost::make_shared<FacadeContextSP_CP>(FIRST_SERVER_PART + uint32_t(contexts_.size()), 0);
    const HandshakeIdentities& ids = handshakeIdentities();
    context->cryptoContext_->localCertificate_ = script_.certificate ? script_.certificate : ids.device;
    context->cryptoContext_->remoteCertificate_ = ids.userPublic;
    const UdpEndpoint own(boost::asio::ip::make_address("127.0.0.1"), 5570);
    context->ownIpx_ = IPXdata(own, own, 5);
    context->stunServerEndpoint_ = UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 3478);
    context->gateway_ = script_.gateway;
    context->websocketUrl_ = script_.websocketUrl;
    if (script_.unencrypted)
        context->p2pEncryption_ = PeerCapability::P2P_UNENCRYPTED;
    if (script_.dataCode != 0)
        context->setMicroCryptoCode(script_.dataCode);
    return context;
}

// Whether to hold is decided under the lock, but the send runs outside it. After
// releaseHeldAnswers() holding_ is false and the held argument no longer matters.
void TestController::sendOrHold(bool held, std::function<void()> send)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (held && holding_) {
            held_.push_back(std::move(send));
            return;
        }
    }
    send();
}

void TestController::releaseHeldAnswers()
{
    std::vector<std::function<void()>> sends;
    {
        // Flag and list change under one lock; otherwise an answer could join held_ after the swap
        // and never be sent.
        std::lock_guard<std::mutex> lock(mutex_);
        holding_ = false;
        sends.swap(held_);
    }
    // Sent on the controller's thread, as every answer is.
    boost::asio::post(io_, [sends] {
        for (const auto& send : sends)
            send();
    });
}

// Drops to 0 as soon as the answers are released, which can be before they are sent.
size_t TestController::heldAnswers() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
}

std::vector<TestController::Received> TestController::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

// Filters the copy that received() returns, so the lock is not held during the loop.
std::vector<TestController::Received> TestController::received(uint8_t type) const
{
    std::vector<Received> ofType;
    for (const Received& one : received())
        if (one.type == type)
            ofType.push_back(one);
    return ofType;
}

size_t TestController::websocketsEnded() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return websocketsEnded_;
}

// Polls every 2 ms and checks the count before the deadline, so a limit of 0 still gives true when
// enough packets are there. Arrival is recorded before the answer is built, so true does not mean
// the answer has gone out.
bool TestController::awaitReceived(uint8_t type, size_t count, std::chrono::milliseconds limit) const
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (received(type).size() < count) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace zarvo
