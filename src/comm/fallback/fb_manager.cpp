/*
 * Ties together two ways of making relays: TCP ones that share this object's io service and relay
 * set, and websocket ones made by a separate manager. The constructor starts the io service before
 * any relay can be created, and the destructor repeats stop before giving up its share of the
 * service.
 */
#include "comm/fallback/fb_manager.h"

#include "base/log.h"
#include "comm/fallback/fb_connection_manager.h"
#include "comm/fallback/fb_connection_tcp.h"
#include "comm/fallback/fb_websocket_manager.h"
#include "util/zarvo_io_service.h"

ZARVO_LOG_MODULE(FALLBACK);

namespace zarvo {

FallbackManager::FallbackManager(const std::string& name, unsigned threads)
    : name_(name), connectionManager_(FallbackConnectionManager::create()),
      websocketManager_(FallbackManagerWebsocket::create())
{
    ioService_ = std::make_shared<ZarvoIoService>(name + "_FB");
    ZLOG_DEBUG << "Starting FallbackManager " << name_;
    ioService_->start(threads);
    websocketManager_->init();
}

FallbackManager::~FallbackManager()
{
    stop();
    // Relays still held elsewhere keep the service; the last one stops it.
    ioService_.reset();
}

boost::shared_ptr<FallbackConnection> FallbackManager::createFallbackConnectionTCP(
    const FallbackConnectionContext::Ptr& context)
{
    const boost::asio::ip::tcp::endpoint unset(boost::asio::ip::address_v4::any(), 0);
    if (context->tcpEndpoint == unset)
        return {};
    return FallbackConnectionTCP::create(ioService_, context, connectionManager_);
}

boost::shared_ptr<FallbackConnection> FallbackManager::createFallbackConnectionWebsocket(
    const FallbackConnectionContext::Ptr& context)
{
    return websocketManager_->createConnection(context);
}

void FallbackManager::stop()
{
    websocketManager_->stop();
    // The relays are closed before the io service stops, so its threads can still run the
    // completions that closing sets off.
    connectionManager_->close_all();
    ioService_->stop();
}

} // namespace zarvo
