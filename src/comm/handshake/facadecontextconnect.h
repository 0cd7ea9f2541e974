// The handshake context of a connect to a device: adds the device's
// capabilities and information, both sides' IPX records, the refusal's
// NOTIFY code, the relay connection id and the requested encryption mode.
#pragma once

#include "comm/handshake/facadecontext.h"
#include "comm/packet/peercapability.h"
#include "util/gateway_connection_id.h"
#include "util/ipxdata.h"
#include "util/microinfo.h"

#include <cstdint>
#include <ostream>
#include <string>

namespace zarvo {

class FacadeContextConnect : public FacadeContext
{
public:
    explicit FacadeContextConnect(const NSI& nsi);

    void ipxPeer(const IPXdata& ipx) override;
    bool getPeerCapabilities(PeerCapability& capabilities) override;
    // Capability bit 9: the device may be reached over a relay.
    void setOtherPeerEnableMicroFB() override;
    // Capability bit 10: the device allows the device handshake.
    void setOtherPeerAllowHandshakeU() override;
    virtual GatewayConnectionId& gwConnId();
    virtual void setGwConnId(GatewayConnectionId id);

    // Capability bit 8 of the peer; false while it is undefined.
    bool useAsyncPeer() const;
    using FacadeContext::print;
    // The base lines, then this end's and the other end's endpoints.
    void print(std::ostream& os, const std::string& title, const std::string& state) const;

    PeerCapability peerCapabilities_;
    bool asyncDialogue_;
    MicroInfo microInfo_;
    IPXdata ownIpx_;
    IPXdata peerIpx_;
    uint32_t notifyCode_;
    GatewayConnectionId gatewayConnId_;
    PeerCapability::p2pEncryption_t p2pEncryption_;
};

} // namespace zarvo
