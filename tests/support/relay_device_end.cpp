/*
 * Plays the device's end of a relay connection: it connects to the gateway over TCP, has a
 * TestFramingDevice answer each packet and sends the reply back the same way. create() starts the
 * connect, its completion starts receive(), and receive() arms itself again after each packet
 * until an error comes or the object has gone. The connect and receive completions hold weak
 * references, so a pending one doesn't keep the object alive.
 */
#include "support/relay_device_end.h"

#include "comm/fallback/fb_connection_context.h"
#include "comm/fallback/fb_connection_manager.h"
#include "comm/fallback/fb_connection_tcp.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/handshake/facadecontextconnect.h"
#include "comm/packet/peercapability.h"
#include "crypto/cryptocontext.h"
#include "support/test_framing_device.h"
#include "util/zarvo_io_service.h"

#include <boost/weak_ptr.hpp>

namespace zarvo {

namespace {

// Room for any relay packet.
constexpr std::size_t maxPacket = 65536 + 64;

// What a device does once the connect request is answered: the data phase
// goes unencrypted when both ends allow it, and the responder derives its
// data keys.
boost::shared_ptr<CryptoHelper> dataPhaseHelper(const boost::shared_ptr<FacadeContextSP_CP>& context)
{
    PeerCapability client;
    bool clientAllows = false;
    // The mode changes only if this end doesn't insist on encryption, the client's capabilities
    // can be read and they allow it; otherwise it stays as the context had it.
    if (context->p2pEncryption_ != PeerCapability::P2P_ENCRYPTED && context->getPeerCapabilities(client) &&
        client.getCapability(PeerCapability::NO_ENCRYPTION, clientAllows) && clientAllows)
        context->cryptoContext_->setDataMode(CryptoContext::CRYPT_W_NULL_DATA);
    // The mode is settled before the keys are derived, and the helper is made last, from the
    // finished context.
    context->cryptoContext_->initSharedKey(false);
    return CryptoHelper::createStdHelper(context);
}

} // namespace

boost::shared_ptr<RelayDeviceEnd> RelayDeviceEnd::create(const boost::shared_ptr<FacadeContextSP_CP>& context,
                                                         const boost::asio::ip::tcp::endpoint& gateway)
{
    // The connect starts here and not in the constructor, because a weak reference can be had only
    // once a shared pointer owns the object.
    const boost::shared_ptr<RelayDeviceEnd> end(new RelayDeviceEnd(context, gateway));
    const boost::weak_ptr<RelayDeviceEnd> weak = end;
    end->relay_->asyncConnect([weak](const boost::system::error_code& error) {
        if (const auto self = weak.lock())
            if (!error)
                self->receive();
    });
    return end;
}

RelayDeviceEnd::RelayDeviceEnd(const boost::shared_ptr<FacadeContextSP_CP>& context,
                               const boost::asio::ip::tcp::endpoint& gateway)
    : io_(ZarvoIoService::createStarted("DEVICE_FB", 1)), manager_(FallbackConnectionManager::create()),
      device_(TestFramingDevice::create(dataPhaseHelper(context)))
{
    // dataPhaseHelper has already run in the initializer list, so the crypto context passed here
    // has its data mode and keys set.
    const auto relayContext = FallbackConnectionContext::createTcpContext(
        context->nsi_, context->gwConnId(), gateway, FB_PEER_SERVER, context->cryptoContext_);
    relayContext->encrypted = false;
    relay_ = FallbackConnectionTCP::create(io_, relayContext, manager_);
}

RelayDeviceEnd::~RelayDeviceEnd()
{
    // The relay was created on io_, so it is stopped before io_ is released.
    stop();
    // The last holder may be a completion on the relay's own worker.
    ZarvoIoService::release(std::move(io_));
}

void RelayDeviceEnd::stop()
{
    device_->stop();
    relay_->stop();
    manager_->close_all();
}

std::vector<RelayDeviceEnd::Bytes> RelayDeviceEnd::requests() const { return device_->requests(); }

void RelayDeviceEnd::receive()
{
    // The completion captures the buffer too, which keeps its memory valid while the read is
    // pending, even if the object goes first.
    const auto buffer = std::make_shared<Bytes>(maxPacket);
    const boost::weak_ptr<RelayDeviceEnd> weak = shared_from_this();
    relay_->asyncRecvPacket(buffer->data(), buffer->size(),
                            [weak, buffer](const boost::system::error_code& error, std::size_t length) {
                                const auto self = weak.lock();
                                if (error || !self)
                                    return;
                                // The reply lives on in the send's completion for the same reason.
                                // An empty answer sends nothing, but reading goes on.
                                const auto reply = std::make_shared<Bytes>(
                                    self->device_->answer(Bytes(buffer->begin(), buffer->begin() + length)));
                                if (!reply->empty())
                                    self->relay_->asyncSendPacket(reply->data(), reply->size(),
                                                                  [reply](const boost::system::error_code&) {});
                                // Arms the next read without waiting for the send to complete.
                                self->receive();
                            });
}

} // namespace zarvo
