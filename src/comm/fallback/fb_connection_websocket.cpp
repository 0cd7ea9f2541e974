/*
 * Runs the relay's connect sequence as a chain of websocket completions: open, send the handshake
 * packet, read one answer, verify it, then report success. The caller's connect handler is passed
 * along the chain and called at whichever step ends it. The atomic state_ follows the chain and
 * gates sending, but not receiving. Each handshake step captures a shared pointer to the relay, so
 * the object and its buffer last until that step completes.
 */
#include "comm/fallback/fb_connection_websocket.h"

#include "base/log.h"
#include "comm/packet/packet.h"
#include "comm/websocket/client/websocket_client_connection.h"
#include "util/zarvo_error.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/post.hpp>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {

const char* const logName = "websocket";

} // namespace

// The constructor is private, so relays are made here and start out owned by a shared pointer,
// which shared_from_this needs in asyncConnect.
boost::shared_ptr<FallbackConnectionWebsocket> FallbackConnectionWebsocket::create(
    const FallbackConnectionContext::Ptr& context, const boost::shared_ptr<WebsocketClientConnection>& websocket)
{
    return boost::shared_ptr<FallbackConnectionWebsocket>(new FallbackConnectionWebsocket(context, websocket));
}

FallbackConnectionWebsocket::FallbackConnectionWebsocket(const FallbackConnectionContext::Ptr& context,
                                                         const boost::shared_ptr<WebsocketClientConnection>& websocket)
    : tracker_("zarvo::FallbackConnectionWebsocket"), websocket_(websocket), context_(context)
{
}

void FallbackConnectionWebsocket::asyncConnect(ConnectHandler handler)
{
    state_ = FB_CONNECTING;
    websocket_->asyncConnect([self = shared_from_this(), handler](const boost::system::error_code& error) {
        self->handleConnected(error, handler);
    });
}

void FallbackConnectionWebsocket::handleConnected(const boost::system::error_code& error, const ConnectHandler& handler)
{
    if (error) {
        state_ = FB_FAILED;
        handler(error);
        return;
    }
    state_ = FB_HANDSHAKE;
    const FallbackConnectionBase::Bytes packet = FallbackConnectionBase::buildHandshakePacket(name_, context_);
    if (!packet) {
        ZLOG_ERROR << logName << " cannot make fallback handshake packet.";
        handler(make_error_code(ZarvoErrc::noHandshakePacket));
        return;
    }
    ZLOG_AT(LogMask::trffc) << logName << " send Handshake(" << packet->size() << ")";
    websocket_->asyncSendPacket(packet->data(), packet->size(),
                                [self = shared_from_this(), handler](const boost::system::error_code& error) {
                                    self->handleWriteHandshake(error, handler);
                                });
}

void FallbackConnectionWebsocket::handleWriteHandshake(const boost::system::error_code& error,
                                                       const ConnectHandler& handler)
{
    if (error) {
        ZLOG_TRACE << logName << " " << error.message();
        fail(error, handler);
        return;
    }
    // One receive is enough because a websocket message carries a whole packet. The answer goes
    // into a member, not a local, as the read finishes after this method has returned.
    websocket_->asyncRecvPacket(handshakeBuffer_.data(), handshakeBuffer_.size(),
                                [self = shared_from_this(), handler](const boost::system::error_code& error,
                                                                     std::size_t length) {
                                    self->handleReadHandshake(error, length, handler);
                                });
}

void FallbackConnectionWebsocket::handleReadHandshake(const boost::system::error_code& error, std::size_t length,
                                                      const ConnectHandler& handler)
{
    if (error) {
        ZLOG_TRACE << logName << " ERROR reading handshake" << error.value() << ": " << error.message();
        fail(error, handler);
        return;
    }
    Packet packet(gsl::span<const uint8_t>(handshakeBuffer_.data(), length), Endpoint());
    // The packet's own header must agree with the message size: a 120-byte message whose header
    // says 100 is refused here, before its contents are checked.
    if (packet.lengthFromHeader() != length) {
        fail(make_error_code(ZarvoErrc::bufferTooSmall), handler);
        return;
    }
    if (!FallbackConnectionBase::verifyHandshake(handshakeBuffer_.data(), length, packet, name_, context_)) {
        fail(make_error_code(ZarvoErrc::handshakeRejected), handler);
        return;
    }
    // Set before the handler runs, because that handler may send at once and asyncSendPacket
    // refuses any state but FB_DATA.
    state_ = FB_DATA;
    ZLOG_TRACE << logName << " Handshake verified. starting DATA phase.";
    handler(boost::system::error_code());
}

// Records the failure first, so a handler that asks for the state already sees it. The websocket
// is not closed here; that is left to stop.
void FallbackConnectionWebsocket::fail(const boost::system::error_code& error, const ConnectHandler& handler)
{
    state_ = FB_FAILED;
    handler(error);
}

void FallbackConnectionWebsocket::asyncSendPacket(const uint8_t* data, std::size_t length, SendHandler handler)
{
    const int32_t state = state_;
    ZLOG_TRACE << "FallbackConnectionWebsocket::asyncSendPacket state: " << state;
    if (state != FB_DATA) {
        // Posting keeps the handler from running inside this call, so a caller that sends again
        // from its handler does not recurse.
        boost::asio::post(ZarvoIoServiceSingleton::instance(), [handler = std::move(handler)] {
            handler(make_error_code(ZarvoErrc::connectionClosed));
        });
        return;
    }
    websocket_->asyncSendPacket(data, length, [handler](const boost::system::error_code& error) { handler(error); });
    ZLOG_TRACE << "FallbackConnectionWebsocket::asyncSendPacket returned";
}

// No state is tested here, so callers should wait until the connect handler has reported success;
// an earlier receive would compete with the handshake's own read.
void FallbackConnectionWebsocket::asyncRecvPacket(uint8_t* buffer, std::size_t capacity, RecvHandler handler)
{
    ZLOG_TRACE << "FallbackConnectionWebsocket::asyncRecvPacket";
    websocket_->asyncRecvPacket(buffer, capacity, [handler](const boost::system::error_code& error, std::size_t length) {
        handler(error, length);
    });
}

bool FallbackConnectionWebsocket::stop()
{
    websocket_->close();
    return true;
}

ConnectionStats FallbackConnectionWebsocket::getConnectionStats() const { return websocket_->getConnectionStats(); }

} // namespace zarvo
