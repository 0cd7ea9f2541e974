// WebsocketClientConnection: a websocket connection that the websocket client
// manager opens to a URL; the client side of WebsocketConnection.
#pragma once

#include "comm/websocket/client/websocket_connection.h"

namespace zarvo {

class WebsocketClientConnection : public WebsocketConnection
{
};

} // namespace zarvo
