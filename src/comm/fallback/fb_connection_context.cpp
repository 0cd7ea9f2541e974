/*
 * Builds the context a relay connection starts from and answers, from both ends' flags, how that
 * connection behaves. The factories fill the common fields alike, then differ in address, relay
 * type and local flags. Until a handshake answer is accepted, the remote flags are zero.
 */
#include "comm/fallback/fb_connection_context.h"

#include "base/configuration.h"

#include <boost/make_shared.hpp>

namespace zarvo {

namespace {

FallbackConnectionContext::Ptr makeContext(const NSI& nsi, const GatewayConnectionId& gwConnId,
                                           FallbackPeerType peerType,
                                           const boost::shared_ptr<CryptoContext>& cryptoContext)
{
    auto context = boost::make_shared<FallbackConnectionContext>();
    context->nsi = nsi;
    context->gwConnId = gwConnId;
    context->peerType = peerType;
    context->cryptoContext = cryptoContext;
    return context;
}

} // namespace

FallbackConnectionContext::Ptr FallbackConnectionContext::createTcpContext(
    const NSI& nsi, const GatewayConnectionId& gwConnId, const boost::asio::ip::tcp::endpoint& tcpEndpoint,
    FallbackPeerType peerType, const boost::shared_ptr<CryptoContext>& cryptoContext)
{
    Ptr context = makeContext(nsi, gwConnId, peerType, cryptoContext);
    context->tcpEndpoint = tcpEndpoint;
    context->localFbType = ZP_GW_CONN_U_TYPE_TCP;
    // Keep-alive is a setting for TCP: the local flags are 3 with it and 1 without, whereas the
    // websocket context always sets both bits.
    const bool keepAlive = Configuration::instance->enableTcpRelayKeepAlive(false);
    context->localFbFlags = keepAlive ? RELIABLE | KEEPALIVE : RELIABLE;
    return context;
}

FallbackConnectionContext::Ptr FallbackConnectionContext::createUnencryptedWebsocketContext(
    const NSI& nsi, const GatewayConnectionId& gwConnId, const std::string& websocketUrl,
    FallbackPeerType peerType, const boost::shared_ptr<CryptoContext>& cryptoContext)
{
    Ptr context = makeContext(nsi, gwConnId, peerType, cryptoContext);
    context->websocketUrl = websocketUrl;
    context->localFbType = ZP_GW_CONN_U_TYPE_WEBSOCKET;
    context->localFbFlags = RELIABLE | KEEPALIVE;
    return context;
}

bool FallbackConnectionContext::isReliable(bool open) const
{
    // Both ends must claim it, so the answer stays false while the remote flags are still 0.
    return open && (localFbFlags & RELIABLE) != 0 && (remoteFbFlags & RELIABLE) != 0;
}

bool FallbackConnectionContext::requiresKeepAlive() const
{
    // One end asking is enough: local 1 and remote 3 give 3, which contains the keep-alive bit 2.
    // With 1 and 1 the bit is missing, and microTcpFallback decides.
    return ((localFbFlags | remoteFbFlags) & KEEPALIVE) != 0 || !microTcpFallback;
}

} // namespace zarvo
