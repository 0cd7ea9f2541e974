#include "comm/handshake/facadecontextconnect.h"

#include "base/log.h"

ZARVO_LOG_MODULE(FACADE);

namespace zarvo {

namespace {

// Resends of a connect request double the interval twice.
const uint32_t connectMaxDoublings = 2;

void printEnd(std::ostream& os, const char* label, const IPXdata& ipx)
{
    os << label << "private= " << ipx.Private() << "  global= " << ipx.Global();
}

} // namespace

FacadeContextConnect::FacadeContextConnect(const NSI& nsi)
    : FacadeContext(nsi, connectMaxDoublings), asyncDialogue_(false), notifyCode_(0),
      p2pEncryption_(PeerCapability::P2P_ENCRYPTED)
{
    // Direct and relay connections, both defined and on.
    peerCapabilities_.set(0, 0x3, 0x3);
}

void FacadeContextConnect::ipxPeer(const IPXdata& ipx) { peerIpx_ = ipx; }

bool FacadeContextConnect::getPeerCapabilities(PeerCapability& capabilities)
{
    capabilities = peerCapabilities_;
    return true;
}

void FacadeContextConnect::setOtherPeerEnableMicroFB()
{
    peerCapabilities_.setCapability(PeerCapability::FALLBACK_MICRO, true);
}

void FacadeContextConnect::setOtherPeerAllowHandshakeU()
{
    peerCapabilities_.setCapability(PeerCapability::CLIENT_MICRO, true);
}

GatewayConnectionId& FacadeContextConnect::gwConnId() { return gatewayConnId_; }

void FacadeContextConnect::setGwConnId(GatewayConnectionId id) { gatewayConnId_ = id; }

bool FacadeContextConnect::useAsyncPeer() const
{
    bool async = false;
    peerCapabilities_.getCapability(PeerCapability::ASYNC, async);
    return async;
}

void FacadeContextConnect::print(std::ostream& os, const std::string& title,
                                 const std::string& state) const
{
    FacadeContext::print(os, title, state);
    printEnd(os, "\n    this_end   = ", ownIpx_);
    printEnd(os, "\n    other_end  = ", peerIpx_);
}

} // namespace zarvo
