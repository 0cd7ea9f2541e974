// A tunnel of this client to a TCP service on 127.0.0.1, over real packet
// framings on UDP loopback, whose device end is the tests' responder playing
// the tunnel-command handler: the whole data path of a tunnel in one process.
#pragma once

#include "app/client/impl/proxy/simple_proxy.h"
#include "app/client/impl/proxy/uzarvo_tunnel_manager.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "support/loopback_framing_pair.h"
#include "support/stream_responder.h"
#include "support/test_session.h"

#include <cstdint>
#include <memory>

namespace zarvo {

class LoopbackTunnel
{
public:
    explicit LoopbackTunnel(uint16_t servicePort)
    {
        if (!pair_.ready())
            return;
        session_->setLoggedIn(true);
        session_->setTunnelManager(connections_);
        connections_->addConnection(deviceName, std::make_shared<FramingConnectionAdapter>(pair_.client, true));
        tunnel_ = std::make_unique<SimpleProxy>(session_, 0, deviceName, "127.0.0.1", servicePort);
        listening_ = tunnel_->run() && tunnel_->getInitialConnectionStatus() == 0;
    }
    ~LoopbackTunnel()
    {
        if (tunnel_)
            tunnel_->stop();
    }
    LoopbackTunnel(const LoopbackTunnel&) = delete;
    LoopbackTunnel& operator=(const LoopbackTunnel&) = delete;

    // The framings settled and the tunnel listens.
    bool ready() const { return listening_; }
    uint16_t port() { return tunnel_->getPort(); }

private:
    static constexpr const char* deviceName = "device";

    ScopedStreamResponder responder_{StreamService::tunnelling()};
    LoopbackFramingPair pair_;
    std::shared_ptr<TestSession> session_ = TestSession::create();
    std::shared_ptr<UZarvoTunnelManager> connections_ = std::make_shared<UZarvoTunnelManager>();
    std::unique_ptr<SimpleProxy> tunnel_;
    bool listening_ = false;
};

} // namespace zarvo
