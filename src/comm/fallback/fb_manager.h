// FallbackManager: the relay manager of a client peer. TCP relay connections
// run on its own io service ("<name>_FB") and sit in its relay set; websocket
// relay connections run on a websocket client manager of their own. stop,
// which may run twice, stops the websocket side, closes every TCP relay once
// and joins the io service.
#pragma once

#include "comm/fallback/fb_connection_base.h"

#include <boost/shared_ptr.hpp>

#include <memory>
#include <string>

namespace zarvo {

class FallbackConnectionManager;
class FallbackManagerWebsocket;
class ZarvoIoService;

class FallbackManager
{
public:
    FallbackManager(const std::string& name, unsigned threads);
    ~FallbackManager();
    FallbackManager(const FallbackManager&) = delete;
    FallbackManager& operator=(const FallbackManager&) = delete;

    // None when the context's TCP endpoint is unset (0.0.0.0 port 0).
    boost::shared_ptr<FallbackConnection> createFallbackConnectionTCP(const FallbackConnectionContext::Ptr& context);
    // None when the websocket client manager makes no connection for the URL.
    boost::shared_ptr<FallbackConnection> createFallbackConnectionWebsocket(
        const FallbackConnectionContext::Ptr& context);
    void stop();

private:
    std::string name_;
    std::shared_ptr<ZarvoIoService> ioService_;
    boost::shared_ptr<FallbackConnectionManager> connectionManager_;
    boost::shared_ptr<FallbackManagerWebsocket> websocketManager_;
};

} // namespace zarvo
