// FallbackManagerWebsocket: makes websocket relay connections on a websocket
// client manager of its own, apart from the client peer's.
#pragma once

#include "comm/fallback/fb_connection_base.h"

#include <boost/shared_ptr.hpp>

namespace zarvo {

class WebsocketClientManager;

class FallbackManagerWebsocket
{
public:
    static boost::shared_ptr<FallbackManagerWebsocket> create();
    // Stops the websocket client manager and cleans it up.
    ~FallbackManagerWebsocket();

    bool init() { return true; }
    void stop();
    // An unconnected relay to the context's websocket URL, or none.
    boost::shared_ptr<FallbackConnection> createConnection(const FallbackConnectionContext::Ptr& context);

private:
    FallbackManagerWebsocket();

    boost::shared_ptr<WebsocketClientManager> manager_;
};

} // namespace zarvo
