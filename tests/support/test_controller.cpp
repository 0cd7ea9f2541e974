#include "support/test_controller.h"

#include "comm/handshake/facade.h"
#include "comm/handshake/facadecontextconnect.h"
#include "comm/packet/packet.h"
#include "crypto/cryptocontext.h"
#include "support/handshake_peers.h"
#include "util/ipxdata.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/make_shared.hpp>

namespace zarvo {

namespace {

const uint8_t CP_REQ_SP = 11;
const uint8_t CP_CONN_SP = 12;
// Device-role session parts start here, one per client NSI.
const uint32_t FIRST_SERVER_PART = 0x5500;

} // namespace

struct TestController::Port
{
    Port(boost::asio::io_context& io, const UdpEndpoint& endpoint) : socket(io, endpoint), local(endpoint) {}

    boost::asio::ip::udp::socket socket;
    UdpEndpoint local;
    UdpEndpoint sender;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(65536);
};

TestController::TestController(const std::vector<UdpEndpoint>& endpoints, const Script& script) : script_(script)
{
    for (const UdpEndpoint& endpoint : endpoints)
        ports_.push_back(std::make_unique<Port>(io_, endpoint));
    for (const auto& port : ports_)
        receiveOn(*port);
    thread_ = std::thread([this] { io_.run(); });
}

TestController::~TestController()
{
    io_.stop();
    thread_.join();
}

void TestController::receiveOn(Port& port)
{
    port.socket.async_receive_from(boost::asio::buffer(port.buffer), port.sender,
                                   [this, &port](const boost::system::error_code& error, size_t length) {
                                       if (error)
                                           return;
                                       handle(port, Bytes(port.buffer.begin(), port.buffer.begin() + length),
                                              port.sender);
                                       receiveOn(port);
                                   });
}

void TestController::handle(Port& port, const Bytes& bytes, const UdpEndpoint& from)
{
    const auto packet = std::make_shared<Packet>(gsl::span<const uint8_t>(bytes.data(), bytes.size()), Endpoint(from));
    const uint8_t type = static_cast<uint8_t>(packet->type());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back({type, from, port.local, packet->nsiCP(), std::chrono::steady_clock::now()});
    }
    if (type != CP_REQ_SP && type != CP_CONN_SP)
        return;
    if ((type == CP_REQ_SP && script_.silentToRequest) || (type == CP_CONN_SP && script_.silentToConnect))
        return;
    const boost::shared_ptr<FacadeContextSP_CP> context = contextFor(packet->nsiCP());
    const boost::shared_ptr<Facade> accepted = context->analyse(packet);
    if (!accepted)
        return;
    if (script_.refusal != 0)
        context->accessFailure(script_.refusal);
    const Bytes reply = bytesOf(context->factorySender(accepted));
    if (!reply.empty())
        answer(port, reply, from, type == CP_REQ_SP ? script_.requestDelay : std::chrono::milliseconds(0));
}

boost::shared_ptr<FacadeContextSP_CP> TestController::contextFor(uint32_t nsiCP)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto& context = contexts_[nsiCP];
    if (context)
        return context;
    context = boost::make_shared<FacadeContextSP_CP>(FIRST_SERVER_PART + uint32_t(contexts_.size()), 0);
    const HandshakeIdentities& ids = handshakeIdentities();
    context->cryptoContext_->localCertificate_ = script_.certificate ? script_.certificate : ids.device;
    context->cryptoContext_->remoteCertificate_ = ids.userPublic;
    const UdpEndpoint own(boost::asio::ip::make_address("127.0.0.1"), 5570);
    context->ownIpx_ = IPXdata(own, own, 5);
    context->stunServerEndpoint_ = UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 3478);
    context->gateway_ = script_.gateway;
    context->websocketUrl_ = script_.websocketUrl;
    if (script_.dataCode != 0)
        context->setMicroCryptoCode(script_.dataCode);
    return context;
}

void TestController::answer(Port& port, const Bytes& bytes, const UdpEndpoint& to, std::chrono::milliseconds delay)
{
    const auto shared = std::make_shared<Bytes>(bytes);
    const auto timer = std::make_shared<boost::asio::steady_timer>(io_, delay);
    timer->async_wait([&port, shared, to, timer](const boost::system::error_code& error) {
        if (!error)
            port.socket.send_to(boost::asio::buffer(*shared), to);
    });
}

std::vector<TestController::Received> TestController::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<TestController::Received> TestController::received(uint8_t type) const
{
    std::vector<Received> ofType;
    for (const Received& one : received())
        if (one.type == type)
            ofType.push_back(one);
    return ofType;
}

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
