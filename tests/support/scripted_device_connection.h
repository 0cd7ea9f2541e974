// A device connection as the request side holds it, over a scripted framing:
// the connection layer's adapter around the framing, wrapped for requests.
// Put it into a session's connection cache to serve device requests from
// the framing's script.
#pragma once

#include "app/client/impl/uzarvo/uzarvo_gsp_connection.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "support/scripted_framing.h"

#include <boost/make_shared.hpp>

#include <memory>

namespace zarvo {

inline std::shared_ptr<UZarvoGspConnection> scriptedDeviceConnection(const boost::shared_ptr<ScriptedFraming>& framing)
{
    return std::make_shared<UZarvoGspConnection>(std::make_shared<FramingConnectionAdapter>(framing, true));
}

} // namespace zarvo
