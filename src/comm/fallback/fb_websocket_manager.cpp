/*
 * Turns a relay context into a websocket relay by making a client connection for its URL and
 * wrapping it; the handshake waits for the relay's asyncConnect.
 */
#include "comm/fallback/fb_websocket_manager.h"

#include "comm/fallback/fb_connection_websocket.h"
#include "comm/websocket/client/websocket_client_manager.h"

namespace zarvo {

boost::shared_ptr<FallbackManagerWebsocket> FallbackManagerWebsocket::create()
{
    return boost::shared_ptr<FallbackManagerWebsocket>(new FallbackManagerWebsocket());
}

FallbackManagerWebsocket::FallbackManagerWebsocket() : manager_(WebsocketClientManager::create()) {}

FallbackManagerWebsocket::~FallbackManagerWebsocket() { stop(); }

// Runs again from the destructor after an explicit stop, so both calls must bear repeating.
void FallbackManagerWebsocket::stop()
{
    manager_->stop();
    manager_->cleanup();
}

boost::shared_ptr<FallbackConnection> FallbackManagerWebsocket::createConnection(
    const FallbackConnectionContext::Ptr& context)
{
    boost::shared_ptr<WebsocketClientConnection> websocket = manager_->createConnection(context->websocketUrl);
    // Checked before wrapping, since the relay uses its websocket pointer without testing it.
    if (!websocket)
        return {};
    return FallbackConnectionWebsocket::create(context, websocket);
}

} // namespace zarvo
