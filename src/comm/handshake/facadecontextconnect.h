// The handshake context of a connect to a device: adds the device's
// capabilities and information, both sides' IPX records, the refusal's
// NOTIFY code, the relay connection id and the requested encryption mode.
#pragma once

#include "comm/handshake/facadecontext.h"
#include "comm/packet/payloadtypedbuf.h"
#include "comm/packet/peercapability.h"
#include "util/gateway_connection_id.h"
#include "util/ipxdata.h"
#include "util/microinfo.h"
#include "util/syslog_config.h"

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

namespace zarvo {

class Facade;
class Packet;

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
    // Merges the packet's first CAPABILITY payload into peerCapabilities_.
    void updatePeerCapabilities(const Packet& packet);

    PeerCapability peerCapabilities_;
    bool asyncDialogue_;
    MicroInfo microInfo_;
    IPXdata ownIpx_;
    IPXdata peerIpx_;
    uint32_t notifyCode_;
    GatewayConnectionId gatewayConnId_;
    PeerCapability::p2pEncryption_t p2pEncryption_;
};

// The client's side of the connect handshake with a device, reached through
// the controller: builds the two requests, checks each response against the
// state, sequence number and session id, and keeps what the responses carry.
class FacadeContextCP_SP : public FacadeContextConnect
{
public:
    enum state_t : int {
        IDLE = 0,
        AWAIT_co_CP_REQ_SP_RSP = 1,
        AWAIT_co_CP_CONN_SP_RSP = 2,
        CONNECTED_TO_SP = 3,
        ERROR_CP_SP = 4
    };

    // useDefaults: the built-in resend interval instead of the configured one.
    FacadeContextCP_SP(uint32_t clientPart, uint8_t offeredVersion, bool useDefaults);

    // The CP_REQ_SP request, once, from IDLE; empty otherwise.
    boost::shared_ptr<Facade> factoryCpReqSpRequest(PayloadSPId::type_t idType,
                                                    const std::string& deviceId);
    // The parsed response when it belongs to this handshake, else empty;
    // the state afterwards tells what happened.
    boost::shared_ptr<Facade> analyse(const std::shared_ptr<Packet>& packet);
    // The CP_CONN_SP request from the accepted CP_REQ_SP response, or empty.
    boost::shared_ptr<Facade> factorySender(const boost::shared_ptr<Facade>& response);
    std::string stateName() const;
    void timeout() override;
    void print(std::ostream& os) const override;
    using FacadeContextConnect::print;

    int state_;

private:
    void enterState(int state);
    // CONNECTED_TO_SP or ERROR_CP_SP: nothing may be resent any more.
    void enterFinal(int state);
    boost::shared_ptr<Facade> analyseRequireResponse(const std::shared_ptr<Packet>& packet);
    boost::shared_ptr<Facade> analyseConnectResponse(const std::shared_ptr<Packet>& packet);
    void logVersionConflict(const BufAccess& data) const;
    void acceptRequireResponse(const Packet& packet);
    void takeDescriptions(const Packet& packet);
    void takeGateways(const Packet& packet);
    void takeSyslogSettings(const Packet& packet);
};

// The device's side: answers the client's two requests, and answers a
// repeated request with the stored answer.
class FacadeContextSP_CP : public FacadeContextConnect
{
public:
    enum state_t : int {
        IDLE_co = 0,
        AWAIT_co_CP_CONN_SP_REQ = 1,
        CONNECTED_TO_CP = 2,
        ERROR_SP_CP = 3
    };

    FacadeContextSP_CP(uint32_t serverPart, group_t group);

    // The accepted request (or the stored one for a repeat), else empty.
    boost::shared_ptr<Facade> analyse(const std::shared_ptr<Packet>& packet);
    // The answer to send, or empty.
    boost::shared_ptr<Facade> factorySender(const boost::shared_ptr<Facade>& request);
    void setMicroCryptoCode(uint16_t code);
    bool setRetransRsp();
    std::string stateName() const;
    void print(std::ostream& os) const override;
    using FacadeContextConnect::print;

    int state_;
    group_t group_;
    uint16_t microCryptoCode_;
    // Carried in the CP_CONN_SP answer when present.
    boost::optional<SyslogConfig> syslogConfig_;

private:
    void enterState(int state);
    void enterError();
    boost::shared_ptr<Facade> acceptRequest(const std::shared_ptr<Packet>& packet);
    boost::shared_ptr<Facade> acceptRepeat(const std::shared_ptr<Packet>& packet);
    // Stores the answer as lastSent_ and moves on, or to the error state
    // when access was refused.
    boost::shared_ptr<Facade> sendAnswer(const boost::shared_ptr<Facade>& answer, int nextState);
};

// The base of the controller's role: the controller stands between client
// and device and keeps the device's version beside the client's.
class FacadeContextForward : public FacadeContext
{
public:
    explicit FacadeContextForward(const NSI& nsi);

    // From the VERSION payload of the device's CP_REQ_SP answer.
    ProgramVersion spVersion_;
};

// The controller's side: forwards the client's requests to the device and
// the device's answers to the client, and answers repeats with what it
// forwarded last. Its crypto context is a forwarder's: it opens nothing.
class FacadeContextCO_CP_SP : public FacadeContextForward
{
public:
    enum state_t : int {
        IDLE_cp = 0,
        AWAIT_sp_CP_REQ_SP_RSP = 1,
        AWAIT_cp_CP_CONN_SP_REQ = 2,
        AWAIT_sp_CP_CONN_SP_RSP = 3,
        CONNECTED_CP_TO_SP = 4,
        CONNECT_DENIED = 5,
        ERROR_CO_CP_SP = 6
    };

    explicit FacadeContextCO_CP_SP(const NSI& nsi);

    // The accepted request or answer (or the stored one for a repeat), else empty.
    boost::shared_ptr<Facade> analyse(const std::shared_ptr<Packet>& packet);
    // The message to forward, or empty; *towardsClient is set to true when
    // it goes to the client and left alone when it goes to the device.
    boost::shared_ptr<Facade> factorySender(const boost::shared_ptr<Facade>& accepted,
                                            bool* towardsClient);
    // The bytes equal those of the device's last answer; no log line.
    bool isCopyOfReceivedRsp(const uint8_t* bytes, size_t length) const;
    // The controller does not know the device id.
    void registerSPIdFailure();
    bool setRetransRsp();
    bool setRetransReq();
    std::string stateName() const;
    void print(std::ostream& os) const override;
    using FacadeContext::print;

    int state_;
    Endpoint peerSP_;
    boost::shared_ptr<Facade> lastReceivedRsp_;
    bool retransReq_;

private:
    void enterState(int state);
    boost::shared_ptr<Facade> acceptFirstRequest(const std::shared_ptr<Packet>& packet);
    // While an answer of the device is awaited: true when the packet is to
    // be parsed; otherwise result holds what analyse returns.
    bool sortBySender(const std::shared_ptr<Packet>& packet, boost::shared_ptr<Facade>& result);
    // While the client's next request is awaited, the same.
    bool sortBySequence(const std::shared_ptr<Packet>& packet, boost::shared_ptr<Facade>& result);
    boost::shared_ptr<Facade> parse(const std::shared_ptr<Packet>& packet);
    boost::shared_ptr<Facade> send(const boost::shared_ptr<Facade>& message);
};

} // namespace zarvo
