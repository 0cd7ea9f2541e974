/*
 * Runs a connect handshake from three sides as state machines: a client that asks, a device that
 * answers, and a controller that relays between the two. On each side analyse checks a received
 * packet against state, sequence number and session id and returns the parsed message or nothing.
 * The caller then passes that message to factorySender, which builds the next message or repeats
 * the last one, and moves the state. Nothing here sends: the returned message is left to the
 * caller. lastSent_ ties the steps together, as a waiting state without it counts as inconsistent
 * and ends in the error state.
 */
#include "comm/handshake/facadecontextconnect.h"

#include "base/configuration.h"
#include "base/log.h"
#include "comm/handshake/facadeconnect.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload_syslog_config.h"
#include "comm/packet/payloadipx.h"
#include "comm/packet/payloadnonce.h"
#include "comm/packet/zarvopacketph.h"
#include "util/syslog_adapter.h"

#include <sstream>

ZARVO_LOG_MODULE(FACADE);

namespace zarvo {

namespace {

// Resends of a connect request double the interval twice; the controller's
// forwarding follows the same timing.
const uint32_t connectMaxDoublings = 2;

void printEnd(std::ostream& os, const char* label, const IPXdata& ipx)
{
    os << label << "private= " << ipx.Private() << "  global= " << ipx.Global();
}

// Checks of the handshake packets that belong to the protocol's log.
ZARVO_LOG_EXTRA_MODULE(protocolLog, PROTOCOL);

// The three name tables are indexed by the numeric state, so their order has to follow the state
// enums. A state added in the middle of an enum needs its name at the same position here, or the
// log shows wrong names.
const char* const clientStateNames[] = {"IDLE", "AWAIT_co_CP_REQ_SP_RSP", "AWAIT_co_CP_CONN_SP_RSP",
                                        "CONNECTED_TO_SP", "ERROR_CP_SP"};
const char* const deviceStateNames[] = {"IDLE_co", "AWAIT_co_CP_CONN_SP_REQ", "CONNECTED_TO_CP",
                                        "ERROR_SP_CP"};
const char* const controllerStateNames[] = {"IDLE_cp", "AWAIT_sp_CP_REQ_SP_RSP", "AWAIT_cp_CP_CONN_SP_REQ",
                                            "AWAIT_sp_CP_CONN_SP_RSP", "CONNECTED_CP_TO_SP",
                                            "CONNECT_DENIED", "ERROR_CO_CP_SP"};

// N is deduced from the table, so the bound passed to setStateName follows the table's length by
// itself. With the client table, index 1 gives "CP_SP::AWAIT_co_CP_REQ_SP_RSP" and index 7 gives
// "CP_SP::unknown(7)".
template <size_t N>
std::string stateText(const char* prefix, int state, const char* const (&names)[N])
{
    std::string text = prefix;
    FacadeContext::setStateName(text, state, names, static_cast<int>(N));
    return text;
}

// The NOTIFY code the client records when it refuses the controller's answer itself.
uint32_t notifyCodeOf(FacadeContext::accessFailure_t failure)
{
    switch (failure) {
    case FacadeContext::ERROR_PROTOCOL_VERSION: return PayloadNotify::ERROR_PROTOCOL_VERSION;
    case FacadeContext::ERROR_SP_CERTIFICATE: return PayloadNotify::ERROR_SP_CERTIFICATE;
    case FacadeContext::ERROR_UNKNOWN_MICRO: return PayloadNotify::ERROR_UNKNOWN_MICRO;
    case FacadeContext::ERROR_BAD_CERT_ID: return PayloadNotify::ERROR_BAD_CERT_ID;
    case FacadeContext::ERROR_ENCR_MISMATCH: return PayloadNotify::ERROR_ENCR_MISMATCH;
    case FacadeContext::ERROR_BUSY_MICRO: return PayloadNotify::ERROR_BUSY_MICRO;
    case FacadeContext::ERROR_MICRO_REATTACHING: return PayloadNotify::ERROR_MICRO_REATTACHING;
    case FacadeContext::ERROR_MICRO_SELF_SIGNED: return PayloadNotify::ERROR_MICRO_SELF_SIGNED;
    case FacadeContext::ERROR_CP_ACCESS_BS: return PayloadNotify::ERROR_CP_ACCESS_BS;
    // Takes ERROR_CP_ACCESS and any value without a case of its own. A new accessFailure_t code is
    // therefore recorded as a plain access error until it gets a case above.
    default: return PayloadNotify::ERROR_CP_ACCESS;
    }
}

// False when the packet has no VERSION payload or its content can't be read. Callers read into a
// local and copy it on success, so a failed read leaves the stored version as it was.
bool readPeerVersion(const Packet& packet, ProgramVersion& version)
{
    std::shared_ptr<Payload> payload = clearPayload(packet, Payload::VERSION);
    return payload && payload->getVersion(version);
}

void logUnexpectedNsi(const NSI& context, const Packet& packet)
{
    ZLOG_VIA(protocolLog, LogMask::warn) << context << " unexpected NSI in message: " << packet.nsi()
                                         << " Expected: " << context;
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

// Hands out a copy; later updates from received packets don't reach a caller that keeps it.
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
    // Starts as false, so the answer is no as long as getCapability doesn't write a value.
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


// Merges what the packet tells into peerCapabilities_ instead of replacing it. Client and device
// call this for both handshake packets they accept, so the second one adds to the result of the
// first. A missing or unreadable CAPABILITY payload changes nothing.
void FacadeContextConnect::updatePeerCapabilities(const Packet& packet)
{
    std::shared_ptr<Payload> container;
    std::shared_ptr<Payload> payload = packet.getPayload(Payload::CAPABILITY, container);
    PeerCapability received;
    if (!payload || !payload->getCapabilities(received))
        return;
    // The text has to be taken before update, which changes the object in place; the log line
    // shows old, received and merged values side by side.
    const std::string before = capabilityText(peerCapabilities_);
    peerCapabilities_.update(received);
    ZLOG_TRACE << "CAPUPDATE content: '" << before << "' + '" << capabilityText(received)
               << "' = '" << capabilityText(peerCapabilities_) << "'";
}

// ---------------------------------------------------------------- client

FacadeContextCP_SP::FacadeContextCP_SP(uint32_t clientPart, uint8_t offeredVersion, bool useDefaults)
    : FacadeContextConnect(NSI{clientPart, 0, 0}), state_(IDLE)
{
    // The interval is set before resetRetransmit so that the reset finds the configured value.
    initialInterval_ = static_cast<uint32_t>(Configuration::instance->timeoutCP(useDefaults));
    resetRetransmit();
    maxCount_ = static_cast<uint32_t>(Configuration::instance->maxRetransCP(false));
    offeredVersion_ = offeredVersion;
    asyncDialogue_ = true;
}

std::string FacadeContextCP_SP::stateName() const
{
    return stateText("CP_SP::", state_, clientStateNames);
}

// For states in which a request is still open: lastSent_ stays, so the timer of that request may
// go on resending it. Use enterFinal where the exchange is over.
void FacadeContextCP_SP::enterState(int state)
{
    state_ = state;
    ZLOG_AT(LogMask::state) << nsi_ << " new State: " << stateName();
}

void FacadeContextCP_SP::enterFinal(int state)
{
    // Clearing lastSent_ makes retransmitAllowed false for a timer that is still pending. It also
    // means that no request is open any more, which analyse checks before it parses.
    state_ = state;
    // No timer of the last request may resend it now.
    lastSent_.reset();
    ZLOG_AT(LogMask::state) << nsi_ << " new State: " << stateName();
}

// Uses enterState, so lastSent_ is kept here, unlike in the other ways into ERROR_CP_SP. From then
// on analyse refuses every packet.
void FacadeContextCP_SP::timeout() { enterState(ERROR_CP_SP); }

void FacadeContextCP_SP::print(std::ostream& os) const
{
    FacadeContextConnect::print(os, "ClientPeer: FacadeContextCP_SP", stateName());
}

// Starts the handshake and works once per context: it needs IDLE and an empty lastSent_. If the
// packet can't be built, neither of them has changed yet and the context is still in IDLE.
boost::shared_ptr<Facade> FacadeContextCP_SP::factoryCpReqSpRequest(PayloadSPId::type_t idType,
                                                                    const std::string& deviceId)
{
    if (state_ != IDLE || lastSent_) {
        ZLOG_ERROR << "Illegal event in this state:" << state_;
        return {};
    }
    boost::shared_ptr<Facade> request(new FacadeImplCPRequireReq(*this, idType, deviceId));
    if (!request->packet()) {
        ZLOG_ERROR << "Can't create Request in state:" << state_;
        return {};
    }
    lastSent_ = request;
    enterState(AWAIT_co_CP_REQ_SP_RSP);
    request->setRetransmitable(true);
    resetRetransmit();
    // Set after enterState, so the message carries the name of the state that waits for its
    // answer, not IDLE.
    request->setStateText(stateName());
    return request;
}

// The checks run from cheap to costly: error state, sequence number, open request, session id, and
// then parsing. An empty result means the packet was dropped; a returned message may still be a
// refusal, in which case the state is already ERROR_CP_SP and notifyCode_ holds the reason.
boost::shared_ptr<Facade> FacadeContextCP_SP::analyse(const std::shared_ptr<Packet>& packet)
{
    if (!packet)
        return {};
    ZLOG_DEBUG << nsi_ << " analyse " << PacketHdrPH(*packet, true) << " in state: " << stateName();
    if (state_ == ERROR_CP_SP) {
        ZLOG_ERROR << nsi_ << " can't receive packets in state CP_SP::ERROR";
        return {};
    }
    // An answer carries the number of the request it belongs to. If seqI_ starts at 0, the first
    // exchange uses 0 and the second 1, so a late copy of the first answer is dropped here once
    // the second request has been built.
    if (packet->sequence() != seqI_) {
        ZLOG_VIA(protocolLog, LogMask::trace) << nsi_ << " sequence number:" << packet->sequence()
                                              << ", expected:" << seqI_;
        return {};
    }
    // Reached with a matching sequence number but no open request, for example when a packet
    // arrives before factoryCpReqSpRequest was called. This ends the handshake instead of just
    // dropping the packet.
    if (!lastSent_) {
        ZLOG_ERROR << nsi_ << " state inconsistency in context:" << stateName();
        enterFinal(ERROR_CP_SP);
        return {};
    }
    // This state comes before the full session id check because the client knows just its own part
    // so far; the sp and co parts are learned from this very answer.
    if (state_ == AWAIT_co_CP_REQ_SP_RSP)
        return analyseRequireResponse(packet);
    if (!(packet->nsi() == nsi_)) {
        logUnexpectedNsi(nsi_, *packet);
        return {};
    }
    if (state_ != AWAIT_co_CP_CONN_SP_RSP) {
        ZLOG_TRACE << nsi_ << " invalid packet in state: " << stateName();
        return {};
    }
    return analyseConnectResponse(packet);
}

boost::shared_ptr<Facade> FacadeContextCP_SP::analyseRequireResponse(
    const std::shared_ptr<Packet>& packet)
{
    // The controller echoes the request's client part; an answer with
    // another one belongs to no request of this context.
    if (packet->nsiCP() != nsi_.cp) {
        logUnexpectedNsi(nsi_, *packet);
        return {};
    }
    // The packet is parsed before the version is judged, as protocolVersion_ is looked at in its
    // state after parsing. An answer that fails validReceived changes neither the state nor
    // notifyCode_, so a valid one can still follow.
    boost::shared_ptr<FacadeImpl> response(new FacadeImplCPRequireRsp(packet, *this));
    if (!response->validReceived()) {
        ZLOG_TRACE << nsi_ << " invalid packet in state: " << stateName();
        return {};
    }
    uint32_t code = 0;
    BufAccess data;
    const bool notified = response->getNotification(code, data);
    const bool acceptable = Header::isVersionValidInitiator(protocolVersion_);
    // Going on takes both: no notification and a usable protocol version. The state doesn't change
    // here; it stays AWAIT_co_CP_REQ_SP_RSP until factorySender has built the connect request.
    if (!notified && acceptable) {
        acceptRequireResponse(*packet);
        return response;
    }
    // A version conflict reported by the other side comes with its supported range, which is
    // logged. A version this side can't use overrides any other reported code, so notifyCode_ then
    // names the version as the reason.
    if (notified && code == PayloadNotify::ERROR_PROTOCOL_VERSION) {
        logVersionConflict(data);
    } else if (!acceptable) {
        code = PayloadNotify::ERROR_PROTOCOL_VERSION;
        ZLOG_ERROR << nsi_ << " Protocol version not supported: " << unsigned(protocolVersion_);
    }
    notifyCode_ = code;
    enterFinal(ERROR_CP_SP);
    return response;
}

void FacadeContextCP_SP::logVersionConflict(const BufAccess& data) const
{
    std::ostringstream range;
    // The controller may send fewer than the two bytes of its range.
    if (data.size() == 0)
        range << "?-?";
    else
        range << unsigned(data.begin()[0]) << "-" << unsigned(data.begin()[data.size() > 1 ? 1 : 0]);
    ZLOG_ERROR << nsi_ << " Protocol version conflict, supported by ServerPeer: [" << range.str()
               << "]";
}

// Takes over what the accepted answer tells. The full session id is completed here, and from the
// next state on analyse compares whole ids, so nsi_ must be filled before the connect request goes
// out.
void FacadeContextCP_SP::acceptRequireResponse(const Packet& packet)
{
    peer_ = packet.endpoint();
    nsi_.sp = packet.nsiSP();
    nsi_.co = packet.nsiCO();
    ProgramVersion version;
    if (readPeerVersion(packet, version))
        peerVersion_ = version;
    std::shared_ptr<Payload> stun = clearPayload(packet, Payload::EP);
    boost::asio::ip::udp::endpoint stunServer;
    if (stun && stun->getEP(&stunServer))
        stunServerEndpoint_ = stunServer;
    // Must run before the encryption codes are read, as they come from the merged capabilities and
    // not from the packet directly.
    updatePeerCapabilities(packet);
    if (!peerCapabilities_.encryptionCodes().empty()) {
        // With several codes the first in the list is used. cryptoContext_ must have been set by
        // now, as it is used without a check.
        const uint16_t code = peerCapabilities_.encryptionCodes().front();
        ZLOG_TRACE << nsi_ << " Micro device with encryption code: 0x" << std::hex << code << std::dec;
        cryptoContext_->setDataMode(code);
    }
    takeDescriptions(packet);
}

void FacadeContextCP_SP::takeDescriptions(const Packet& packet)
{
    std::shared_ptr<Payload> container;
    // Walks the DESCR payloads by index until getPayload finds none. An unreadable one is logged
    // and skipped, and the loop goes on with the next index.
    for (int index = 0;; ++index) {
        std::shared_ptr<Payload> description = packet.getPayload(Payload::DESCR, container, index);
        if (!description)
            return;
        uint8_t type = 0;
        std::vector<uint8_t> bytes;
        if (!description->getDescr(type, bytes)) {
            ZLOG_WARN << nsi_ << " Can't get DESCR content";
            continue;
        }
        const std::string text(bytes.begin(), bytes.end());
        if (type == MicroInfo::microVERSION)
            ZLOG_INFO << nsi_ << " Micro VERSION: " << text;
        else if (type == MicroInfo::microURL)
            ZLOG_INFO << nsi_ << " Micro URL: " << text;
        else
            ZLOG_INFO << nsi_ << " Micro Desc type " << unsigned(type) << ": " << text;
        // The first description of a type wins.
        microInfo_.emplace(type, text);
    }
}

boost::shared_ptr<Facade> FacadeContextCP_SP::analyseConnectResponse(
    const std::shared_ptr<Packet>& packet)
{
    boost::shared_ptr<FacadeImpl> response(new FacadeImplCPConnectRsp(packet, *this));
    if (!response->validReceived()) {
        ZLOG_TRACE << nsi_ << " invalid packet in state: " << stateName();
        return {};
    }
    uint32_t code = 0;
    BufAccess data;
    // A refusal carries no verification value: nothing but its code is used.
    if (response->getNotification(code, data)) {
        notifyCode_ = code;
        enterFinal(ERROR_CP_SP);
        return response;
    }
    // The settings are taken only after the refusal check above, so a refused connect leaves the
    // gateway, syslog settings and capabilities untouched.
    takeGateways(*packet);
    takeSyslogSettings(*packet);
    updatePeerCapabilities(*packet);
    // Moves past the number of the answer just accepted. A repeated answer then fails the sequence
    // check in analyse; with the old number it would get as far as the test for an empty lastSent_
    // and turn a connected context into an error.
    ++seqI_;
    enterFinal(CONNECTED_TO_SP);
    return response;
}

// Reads up to two gateways, a TCP endpoint and a websocket URL; either may be missing, and the
// matching fields then keep their values. Both payloads carry a connection id.
void FacadeContextCP_SP::takeGateways(const Packet& packet)
{
    std::shared_ptr<Payload> container;
    std::shared_ptr<Payload> gw = packet.getPayload(Payload::GW, container);
    boost::asio::ip::tcp::endpoint gateway;
    GatewayConnectionId id;
    // The endpoint and id are read into locals first, so a payload that can't be read leaves
    // gateway_ and the connection id alone.
    if (gw && gw->getGW(&gateway, nullptr, &id)) {
        gateway_ = gateway;
        setGwConnId(id);
    }
    auto gwws = packet.payloads().getPayloadTyped<PayloadGWWS>(Payload::GWWS);
    std::string url;
    uint32_t sessionId = 0;
    if (!gwws || !gwws->getGWWS(&url, &sessionId, &id))
        return;
    websocketUrl_ = url;
    // With both payloads present the two ids should agree. If they don't, this is logged and the
    // id of the websocket payload wins, as it is stored last.
    if (id != gatewayConnId_)
        ZLOG_WARN << gatewayConnId_ << " != " << id;
    setGwConnId(id);
    ZLOG_TRACE << "websocket gateway node " << url;
}

void FacadeContextCP_SP::takeSyslogSettings(const Packet& packet)
{
    auto syslog = packet.payloads().getPayloadTyped<PayloadSyslogConfig>(Payload::SYSLOG_CONFIG);
    if (!syslog)
        return;
    ZLOG_TRACE << "Syslog config payload " << static_cast<const void*>(syslog.get());
    updateSyslogSettings(syslog->getSyslogConfig());
}

// Turns an accepted require answer into the connect request. In any other state it returns
// nothing, so it may also be called after the connect answer or a refusal, where there is nothing
// left to send.
boost::shared_ptr<Facade> FacadeContextCP_SP::factorySender(const boost::shared_ptr<Facade>& response)
{
    ZLOG_TRACE << nsi_ << " factorySender in state: " << stateName();
    if (state_ != AWAIT_co_CP_REQ_SP_RSP)
        return {};
    if (!lastSent_) {
        ZLOG_ERROR << nsi_ << " illegal event in this state:" << stateName();
        return {};
    }
    // The client can refuse by itself, without a NOTIFY from the other side. Its own failure code
    // is translated so that notifyCode_ holds the same kind of code in both cases.
    if (accessFailureCode_ != NO_ACCESS_FAILURE) {
        enterFinal(ERROR_CP_SP);
        notifyCode_ = notifyCodeOf(accessFailureCode_);
        return {};
    }
    // Raised before the request is built, because the answer to it must match the new number. From
    // here on analyse drops late answers to the first request.
    ++seqI_;
    boost::shared_ptr<Facade> request(new FacadeImplCPConnectReq(*this, response, ownIpx_));
    if (!request->packet()) {
        ZLOG_ERROR << nsi_ << " can't create Request in state:" << stateName();
        return {};
    }
    // Replacing lastSent_ also stops the timer of the first request from resending anything, since
    // retransmitAllowed accepts just the message held here.
    lastSent_ = request;
    enterState(AWAIT_co_CP_CONN_SP_RSP);
    resetRetransmit();
    request->setRetransmitable(true);
    request->setStateText(stateName());
    ZLOG_DEBUG << nsi_ << " send " << PacketHdrPH(*request->packet(), true)
               << " in state: " << stateName();
    return request;
}

// ---------------------------------------------------------------- device

FacadeContextSP_CP::FacadeContextSP_CP(uint32_t serverPart, group_t group)
    : FacadeContextConnect(NSI{0, serverPart, 0}), state_(IDLE_co), group_(group),
      microCryptoCode_(0)
{
}

std::string FacadeContextSP_CP::stateName() const
{
    return stateText("SP_CP::", state_, deviceStateNames);
}

// Leaves lastSent_ alone even for ERROR_SP_CP. sendAnswer depends on this to keep a refusal it has
// just built; enterError is the variant that drops it.
void FacadeContextSP_CP::enterState(int state)
{
    state_ = state;
    ZLOG_AT(LogMask::state) << nsi_ << " new State: " << stateName();
}

void FacadeContextSP_CP::enterError()
{
    state_ = ERROR_SP_CP;
    lastSent_.reset();
    ZLOG_AT(LogMask::state) << nsi_ << " new State: " << stateName();
}

void FacadeContextSP_CP::print(std::ostream& os) const
{
    FacadeContextConnect::print(os, "ServerPeer: FacadeContextSP_CP", stateName());
}

// Stores the code and switches the crypto context to it at once, so cryptoContext_ must be set
// before this is called.
void FacadeContextSP_CP::setMicroCryptoCode(uint16_t code)
{
    microCryptoCode_ = code;
    ZLOG_TRACE << nsi_ << " Set Micro device encryption code: 0x" << std::hex << code << std::dec;
    cryptoContext_->setDataMode(code);
}

// Asks for the last answer to be repeated by the next factorySender call. False in IDLE_co, where
// no answer has been built that could be repeated.
bool FacadeContextSP_CP::setRetransRsp()
{
    if (state_ <= IDLE_co)
        return false;
    retransRsp_ = true;
    return true;
}

// Sorts by sequence number: seqR_ is a new request, the number before it a repeat, and anything
// else is dropped. With seqR_ at 1, a packet with 1 is new, 0 is a repeat and 2 is dropped.
boost::shared_ptr<Facade> FacadeContextSP_CP::analyse(const std::shared_ptr<Packet>& packet)
{
    if (!packet)
        return {};
    ZLOG_DEBUG << nsi_ << " analyse " << PacketHdrPH(*packet, true) << " in state: " << stateName();
    if (state_ == ERROR_SP_CP) {
        ZLOG_ERROR << nsi_ << " can't receive packets in state: " << stateName();
        return {};
    }
    if (packet->sequence() == seqR_)
        return acceptRequest(packet);
    // The cast is needed because the subtraction is done in int: for seqR_ 0 it gives -1, which no
    // sequence number equals, while the cast wraps it to 65535.
    if (packet->sequence() == uint16_t(seqR_ - 1))
        return acceptRepeat(packet);
    ZLOG_DEBUG << nsi_ << " dropping packet pck seq" << packet->sequence() << " seqR " << seqR_;
    return {};
}

// Handles both requests, told apart by the state. It parses and records but doesn't leave the
// state; that happens in factorySender once the answer exists.
boost::shared_ptr<Facade> FacadeContextSP_CP::acceptRequest(const std::shared_ptr<Packet>& packet)
{
    const bool idle = state_ == IDLE_co;
    // Exactly one of the two must hold: the context is idle, or an answer has been sent. Idle with
    // an answer, or past idle without one, are both treated as inconsistent.
    if (idle == bool(lastSent_)) {
        ZLOG_ERROR << nsi_ << " state inconsistency in context:" << stateName();
        enterError();
        return {};
    }
    if (idle) {
        peer_ = packet->endpoint();
        boost::shared_ptr<FacadeImpl> request(new FacadeImplCPRequireReq(packet, *this));
        if (!request->validReceived()) {
            ZLOG_TRACE << nsi_ << " invalid packet in state: " << stateName();
            return {};
        }
        // Raised after the request has proved valid, so a malformed packet doesn't use up the
        // number and a good request with it is still accepted.
        ++seqR_;
        nsi_.co = packet->nsiCO();
        nsi_.cp = packet->nsiCP();
        ProgramVersion version;
        if (readPeerVersion(*packet, version))
            peerVersion_ = version;
        updatePeerCapabilities(*packet);
        // The device creates the connection id, once for each accepted first request; the client
        // takes its id from the gateway payloads of the connect answer.
        gatewayConnId_.generateId();
        return request;
    }
    if (!(packet->nsi() == nsi_)) {
        logUnexpectedNsi(nsi_, *packet);
        return {};
    }
    if (state_ != AWAIT_co_CP_CONN_SP_REQ) {
        ZLOG_TRACE << nsi_ << " invalid packet in state: " << stateName();
        return {};
    }
    boost::shared_ptr<FacadeImpl> request(new FacadeImplCPConnectReq(packet, *this));
    if (!request->validReceived()) {
        ZLOG_DEBUG << nsi_ << " !(impl && impl->validReceived())";
        ZLOG_TRACE << nsi_ << " invalid packet in state: " << stateName();
        return {};
    }
    ++seqR_;
    updatePeerCapabilities(*packet);
    return request;
}

boost::shared_ptr<Facade> FacadeContextSP_CP::acceptRepeat(const std::shared_ptr<Packet>& packet)
{
    // The sequence number alone doesn't make a packet a repeat: the bytes must equal those of the
    // stored request. A different packet under an old number gets no answer.
    if (!isCopyOfReceived(packet->getIBufPtr(), packet->getIBufLen())) {
        ZLOG_DEBUG << nsi_ << " dropping retransmission because request isn't identical to the first";
        return {};
    }
    if (group_ != 0 && state_ == AWAIT_co_CP_CONN_SP_REQ) {
        --seqR_;
        return acceptRequest(packet);
    }
    // Past IDLE_co an answer exists. The flag makes the following factorySender return lastSent_
    // as it is, so the repeated request gets the same answer and neither the state nor seqR_
    // moves.
    if (state_ > IDLE_co) {
        retransRsp_ = true;
        return lastReceived_;
    }
    ZLOG_DEBUG << nsi_ << " dropping retransmission";
    return {};
}

// Repeats the last answer if one was asked for, and otherwise builds the answer that fits the
// state. lastReceived_ is set to the request being answered, as later repeats are compared with
// it.
boost::shared_ptr<Facade> FacadeContextSP_CP::factorySender(const boost::shared_ptr<Facade>& request)
{
    ZLOG_TRACE << nsi_ << " factorySender in state: " << stateName();
    if (retransRsp_) {
        // The flag counts for one call; left set, it would make the next new request get the old
        // answer.
        retransRsp_ = false;
        if (lastSent_ && lastSent_->packet())
            ZLOG_DEBUG << nsi_ << " send " << PacketHdrPH(*lastSent_->packet(), true)
                       << " in state: " << stateName();
        return lastSent_;
    }
    if (state_ == IDLE_co) {
        if (lastSent_) {
            ZLOG_ERROR << "we are in IDLE_co but lastSent() != 0";
            return {};
        }
        lastReceived_ = request;
        return sendAnswer(boost::shared_ptr<Facade>(new FacadeImplCPRequireRsp(*this, request)),
                          AWAIT_co_CP_CONN_SP_REQ);
    }
    if (state_ == AWAIT_co_CP_CONN_SP_REQ && lastSent_) {
        lastReceived_ = request;
        const std::shared_ptr<Packet> received = request ? request->packet() : nullptr;
        if (!received)
            ZLOG_DEBUG << "Missing packet in input facade";
        return sendAnswer(
            boost::shared_ptr<Facade>(new FacadeImplCPConnectRsp(*this, received, ownIpx_)),
            CONNECTED_TO_CP);
    }
    ZLOG_ERROR << nsi_ << " illegal event in this state:" << stateName();
    return {};
}

// Shared end of both answers. If the answer has no packet, the state and lastSent_ stay as they
// were.
boost::shared_ptr<Facade> FacadeContextSP_CP::sendAnswer(const boost::shared_ptr<Facade>& answer,
                                                         int nextState)
{
    if (!answer->packet()) {
        ZLOG_ERROR << nsi_ << " can't create Response in state: " << stateName();
        return {};
    }
    // A refusal still goes out: the answer is returned and kept, and just the next state changes
    // to ERROR_SP_CP. After that analyse takes no more packets.
    if (accessFailureCode_ != NO_ACCESS_FAILURE) {
        ZLOG_ERROR << "setting facade in ERROR_SP_CP (failure=" << accessFailureCode_ << ")";
        nextState = ERROR_SP_CP;
    }
    lastSent_ = answer;
    enterState(nextState);
    answer->setStateText(stateName());
    ZLOG_DEBUG << nsi_ << " send " << PacketHdrPH(*answer->packet(), true)
               << " in state: " << stateName();
    return answer;
}

// ---------------------------------------------------------------- controller

FacadeContextForward::FacadeContextForward(const NSI& nsi)
    : FacadeContext(nsi, connectMaxDoublings)
{
}

FacadeContextCO_CP_SP::FacadeContextCO_CP_SP(const NSI& nsi)
    : FacadeContextForward(nsi), state_(IDLE_cp), retransReq_(false)
{
}

std::string FacadeContextCO_CP_SP::stateName() const
{
    return stateText("CO_CP_SP::", state_, controllerStateNames);
}

void FacadeContextCO_CP_SP::enterState(int state)
{
    // Of the controller's states just ERROR_CO_CP_SP drops lastSent_. CONNECT_DENIED and
    // CONNECTED_CP_TO_SP keep it, so a client that repeats its request can be given the same
    // answer again.
    state_ = state;
    if (state == ERROR_CO_CP_SP)
        lastSent_.reset();
    ZLOG_AT(LogMask::state) << nsi_ << " new State: " << stateName();
}

void FacadeContextCO_CP_SP::print(std::ostream& os) const
{
    FacadeContext::print(os, "Controller: FacadeContextCO_CP_SP", stateName());
    os << "\n    peerSP     = " << peerSP_;
}

// The counterpart of isCopyOfReceived for the device's answers. False when no answer is stored or
// bytes is null. The lengths are compared before the content, as std::equal would otherwise read
// past the end of the stored packet.
bool FacadeContextCO_CP_SP::isCopyOfReceivedRsp(const uint8_t* bytes, size_t length) const
{
    const std::shared_ptr<Packet> stored = lastReceivedRsp_ ? lastReceivedRsp_->packet() : nullptr;
    const uint8_t* original = stored ? stored->getIBufPtr() : nullptr;
    return original && bytes && stored->getIBufLen() == length && std::equal(bytes, bytes + length, original);
}

// After this, factorySender directs its message to the client instead of forwarding the request to
// a device, and the state stays CONNECT_DENIED.
void FacadeContextCO_CP_SP::registerSPIdFailure() { enterState(CONNECT_DENIED); }

bool FacadeContextCO_CP_SP::setRetransRsp()
{
    if (state_ <= IDLE_cp)
        return false;
    retransRsp_ = true;
    return true;
}

// Asks for the last message to be sent again towards the device: factorySender then returns
// lastSent_ and leaves towardsClient alone. setRetransRsp does the same for the client's
// direction.
bool FacadeContextCO_CP_SP::setRetransReq()
{
    if (state_ <= IDLE_cp)
        return false;
    retransReq_ = true;
    return true;
}

boost::shared_ptr<Facade> FacadeContextCO_CP_SP::analyse(const std::shared_ptr<Packet>& packet)
{
    if (!packet)
        return {};
    ZLOG_DEBUG << nsi_ << " analyse " << PacketHdrPH(*packet, true) << " in state: " << stateName();
    if (state_ == ERROR_CO_CP_SP) {
        ZLOG_ERROR << nsi_ << " can't receive packets in state ERROR";
        return {};
    }
    if (state_ == IDLE_cp)
        return acceptFirstRequest(packet);
    // CONNECT_DENIED is exempt because registerSPIdFailure enters it without a message having been
    // sent.
    if (state_ != CONNECT_DENIED && !lastSent_) {
        ZLOG_ERROR << nsi_ << " state inconsistency in context: " << stateName();
        enterState(ERROR_CO_CP_SP);
        return {};
    }
    boost::shared_ptr<Facade> result;
    // While the device's answer is due, packets from both sides may arrive, so the sender decides.
    // In the other states the next message is the client's, and the sequence number tells a new
    // request from a repeat.
    const bool awaitingDevice = state_ == AWAIT_sp_CP_REQ_SP_RSP ||
                                state_ == AWAIT_sp_CP_CONN_SP_RSP || state_ == CONNECT_DENIED;
    if (awaitingDevice ? !sortBySender(packet, result) : !sortBySequence(packet, result))
        return result;
    return parse(packet);
}

boost::shared_ptr<Facade> FacadeContextCO_CP_SP::acceptFirstRequest(const std::shared_ptr<Packet>& packet)
{
    if (lastSent_) {
        ZLOG_ERROR << nsi_ << " state inconsistency in context: " << stateName();
        enterState(ERROR_CO_CP_SP);
        return {};
    }
    peer_ = packet->endpoint();
    boost::shared_ptr<FacadeImpl> request(new FacadeImplCPRequireReq(packet, *this));
    if (!request->validReceived()) {
        ZLOG_TRACE << nsi_ << " invalid packet in state: " << stateName();
        return {};
    }
    ProgramVersion version;
    if (readPeerVersion(*packet, version))
        peerVersion_ = version;
    // Needed for the next step: the device's address is still unknown then, and its first answer
    // is matched by this client part.
    nsi_.cp = packet->nsiCP();
    return request;
}

// True means the packet is to be parsed as the device's. On false, result holds the client's
// stored request if the packet repeats it exactly, and is otherwise empty.
bool FacadeContextCO_CP_SP::sortBySender(const std::shared_ptr<Packet>& packet,
                                         boost::shared_ptr<Facade>& result)
{
    if (packet->endpoint() == peer_) {
        // After a denial the client is given its answer again. While the device's answer is due,
        // there is nothing for the client yet, so the forwarded request is sent to the device once
        // more.
        if (isCopyOfReceived(packet->getIBufPtr(), packet->getIBufLen())) {
            (state_ == CONNECT_DENIED ? retransRsp_ : retransReq_) = true;
            result = lastReceived_;
        } else {
            ZLOG_WARN << nsi_ << " retransmission received in " << stateName();
        }
        return false;
    }
    if (state_ == AWAIT_sp_CP_REQ_SP_RSP) {
        // The device's address is not known yet: its answer names the client's part.
        if (packet->nsiCP() == nsi_.cp)
            return true;
        ZLOG_VIA(protocolLog, LogMask::error) << nsi_ << " no match, nsiCP message: " << packet->nsiCP()
                                              << " context: " << nsi_.cp;
        return false;
    }
    if (!(packet->endpoint() == peerSP_)) {
        ZLOG_VIA(protocolLog, LogMask::error) << nsi_ << " packet neither from Client nor from Server";
        return false;
    }
    if (packet->nsi() == nsi_)
        return true;
    logUnexpectedNsi(nsi_, *packet);
    return false;
}

// True for a packet with the expected number. An exact copy of the request before it sets
// retransRsp_, so factorySender sends the client the kept answer again; everything else is
// dropped.
bool FacadeContextCO_CP_SP::sortBySequence(const std::shared_ptr<Packet>& packet,
                                           boost::shared_ptr<Facade>& result)
{
    if (packet->sequence() == seqR_)
        return true;
    if (packet->sequence() == uint16_t(seqR_ - 1) &&
        isCopyOfReceived(packet->getIBufPtr(), packet->getIBufLen())) {
        retransRsp_ = true;
        result = lastReceived_;
    } else if (packet->sequence() == uint16_t(seqR_ - 1)) {
        ZLOG_TRACE << nsi_ << " retransmission received in " << stateName();
    } else {
        ZLOG_TRACE << nsi_ << " drop packet received in " << stateName();
    }
    return false;
}

// Parses the one kind of message that the state allows. CONNECTED_CP_TO_SP and CONNECT_DENIED
// allow none, so a packet that gets here in those states is logged and dropped.
boost::shared_ptr<Facade> FacadeContextCO_CP_SP::parse(const std::shared_ptr<Packet>& packet)
{
    boost::shared_ptr<FacadeImpl> message;
    if (state_ == AWAIT_sp_CP_REQ_SP_RSP) {
        message.reset(new FacadeImplCPRequireRsp(packet, *this));
        if (message->validReceived()) {
            // The device's address is fixed by its first valid answer; sortBySender compares the
            // sender of later device packets with it.
            peerSP_ = packet->endpoint();
            nsi_.sp = packet->nsiSP();
            ProgramVersion version;
            if (readPeerVersion(*packet, version))
                spVersion_ = version;
            // The number rises with the device's answer, not with the client's request, as both
            // share one number. If it starts at 0, the first exchange uses 0 and leaves 1, which
            // the client's connect request must then carry.
            ++seqR_;
            return message;
        }
    } else if (state_ == AWAIT_sp_CP_CONN_SP_RSP) {
        message.reset(new FacadeImplCPConnectRsp(packet, *this));
        if (message->validReceived()) {
            ++seqR_;
            return message;
        }
    } else if (state_ == AWAIT_cp_CP_CONN_SP_REQ) {
        if (!(packet->nsi() == nsi_)) {
            ZLOG_VIA(protocolLog, LogMask::error) << nsi_ << " unexpected NSI in message: "
                                                  << packet->nsi() << " Expected: " << nsi_;
            return {};
        }
        message.reset(new FacadeImplCPConnectReq(packet, *this));
        if (message->validReceived())
            return message;
    }
    ZLOG_TRACE << nsi_ << " invalid packet in state: " << stateName();
    return {};
}

// Wraps the accepted message for the other side and moves the state. towardsClient may be null; it
// is set to true for the client's direction but never to false, so the caller must clear it
// beforehand.
boost::shared_ptr<Facade> FacadeContextCO_CP_SP::factorySender(const boost::shared_ptr<Facade>& accepted,
                                                               bool* towardsClient)
{
    ZLOG_TRACE << nsi_ << " factorySender in state: " << stateName();
    // A repeat returns lastSent_ and leaves the state and the stored messages as they are. Both
    // flags are cleared so that the next call forwards normally.
    if (retransRsp_ || retransReq_) {
        if (retransRsp_ && towardsClient)
            *towardsClient = true;
        retransRsp_ = false;
        retransReq_ = false;
        return send(lastSent_);
    }
    boost::shared_ptr<Facade> forwarded(
        new FacadeSender(*this, accepted ? accepted->packet() : std::shared_ptr<Packet>()));
    if (!forwarded->packet()) {
        ZLOG_ERROR << nsi_ << " can't create Message to forward in state: " << stateName();
        return {};
    }
    uint32_t code = 0;
    BufAccess data;
    const bool refused = accepted->getNotification(code, data);
    bool toClient = true;
    int next = state_;
    switch (state_) {
    case IDLE_cp:
    case AWAIT_cp_CP_CONN_SP_REQ:
        lastReceived_ = accepted;
        // The forwarded request goes out under the client's own number, which keeps both halves of
        // the relay in step.
        seqI_ = seqR_;
        toClient = false;
        next = state_ == IDLE_cp ? AWAIT_sp_CP_REQ_SP_RSP : AWAIT_sp_CP_CONN_SP_RSP;
        break;
    case AWAIT_sp_CP_REQ_SP_RSP:
        lastReceivedRsp_ = accepted;
        if (refused)
            ZLOG_ERROR << nsi_ << " Got connect request error 0x" << std::hex << code << std::dec
                       << " from SP in state: " << stateName();
        // A refusal by the device is still forwarded to the client, but the context ends in the
        // error state instead of waiting for a connect request.
        next = refused ? ERROR_CO_CP_SP : AWAIT_cp_CP_CONN_SP_REQ;
        break;
    case AWAIT_sp_CP_CONN_SP_RSP:
        lastReceivedRsp_ = accepted;
        if (refused)
            ZLOG_ERROR << nsi_ << "  Got connect error " << code << " from SP in state: " << stateName();
        next = refused ? ERROR_CO_CP_SP : CONNECTED_CP_TO_SP;
        break;
    case CONNECT_DENIED:
        // The denied request is kept so that sortBySender can recognise a repeat of it; next stays
        // CONNECT_DENIED.
        lastReceived_ = accepted;
        break;
    default:
        ZLOG_ERROR << nsi_ << " illegal event in this state: " << stateName();
        return {};
    }
    if (toClient && towardsClient)
        *towardsClient = true;
    // Must come before lastSent_ is assigned: entering ERROR_CO_CP_SP clears lastSent_, which
    // would otherwise drop the refusal just built.
    enterState(next);
    lastSent_ = forwarded;
    forwarded->setStateText(stateName());
    return send(forwarded);
}

// Logs the message and returns it unchanged, also when it is empty; the sending itself is up to
// the caller.
boost::shared_ptr<Facade> FacadeContextCO_CP_SP::send(const boost::shared_ptr<Facade>& message)
{
    if (message && message->packet())
        ZLOG_DEBUG << nsi_ << " send " << PacketHdrPH(*message->packet(), true) << " in state: "
                   << stateName();
    return message;
}

} // namespace zarvo
