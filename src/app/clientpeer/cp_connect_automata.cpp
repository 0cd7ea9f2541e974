/*
 * Drives one connect attempt to a device as a state machine. It asks the controller over UDP and
 * websocket side by side, takes the first usable answer, checks the device's certificate, waits
 * for the NAT analysis and sends the connect request back the way the answer came. The outcome
 * goes to the race automaton with the same NSI client part as a CpRemoteConnectEnded. Handlers
 * return a Step, and transition alone changes state_ and starts the new state's work. The
 * asynchronous callbacks take the automaton's mutex first and hold a shared pointer that keeps it
 * alive. context_ keeps the protocol's own state, which is read after each analysed packet.
 */
#include "app/clientpeer/cp_connect_automata.h"

#include "app/clientpeer/clientpeer.h"
#include "app/clientpeer/cp_facademessage.h"
#include "base/configuration.h"
#include "base/log.h"
#include "comm/fallback/fb_connection_base.h"
#include "comm/fallback/fb_connection_context.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/handshake/facade.h"
#include "comm/handshake/facadecontextconnect.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadtypedbuf.h"
#include "comm/packet/peercapability.h"
#include "comm/websocket/client/websocket_client_connection.h"
#include "comm/websocket/client/websocket_client_manager.h"
#include "crypto/certificate.h"
#include "crypto/cryptocontext.h"
#include "framework/automatalist.h"
#include "framework/timerchannel.h"
#include "framework/wschannelclient.h"
#include "util/async_resolve.h"
#include "util/event.h"
#include "util/stun/stun_client.h"
#include "util/util.h"
#include "util/zarvo_io_service.h"

#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>

#include <algorithm>
#include <sstream>
#include <typeindex>
#include <typeinfo>

ZARVO_LOG_MODULE(AUTOMATA);
ZARVO_LOG_EXTRA_MODULE(timerLog, TIMER);
ZARVO_LOG_EXTRA_MODULE(cryptoLog, CRYPTO);

namespace zarvo {

namespace {

// The controller is asked at this service whatever port the list names.
const char* const CONTROLLER_SERVICE = "5566";
// The NAT analysis gets at least this long after the controller answered,
// and at least as long again as the answer took.
const int64_t MIN_STUN_LIMIT_MS = 1000;

bool unsetEndpoint(const boost::asio::ip::tcp::endpoint& endpoint)
{
    return endpoint.address() == boost::asio::ip::address_v4::any() && endpoint.port() == 0;
}

} // namespace

bool capabilitySet(const PeerCapability& capabilities, uint32_t bit)
{
    bool value = false;
    // A capability that getCapability does not report counts as not set, the same as one reported
    // with the value false.
    return capabilities.getCapability(bit, value) && value;
}

FacadeMessageImpl::FacadeMessageImpl(const boost::shared_ptr<Facade>& facade, const AutomataId& id)
    : FacadeMessage(facade, id)
{
}

boost::shared_ptr<FacadeMessageImpl> FacadeMessageImpl::create(const boost::shared_ptr<Facade>& facade,
                                                               const AutomataId& id)
{
    return boost::make_shared<FacadeMessageImpl>(facade, id);
}

CpRetransmitMessage::CpRetransmitMessage(const AutomataId& id, const boost::shared_ptr<FacadeMessage>& message,
                                         const Retransmission& timing, const boost::weak_ptr<NetworkChannel>& channel)
    : Message(id, AutomataId()), retransmission_(timing), message_(message), channel_(channel)
{
}

boost::shared_ptr<CpRetransmitMessage> CpRetransmitMessage::create(const AutomataId& id,
                                                                   const boost::shared_ptr<FacadeMessage>& message,
                                                                   const Retransmission& context,
                                                                   const boost::weak_ptr<NetworkChannel>& channel)
{
    // Each timed message gets its own Retransmission made from the settings of the context.
    // Requests to several controllers therefore count their repeats separately. The reset comes
    // after the assignments so that it works on the copied values.
    Retransmission timing(context.maxDoublings_);
    timing.initialInterval_ = context.initialInterval_;
    timing.maxCount_ = context.maxCount_;
    timing.resetRetransmit();
    return boost::make_shared<CpRetransmitMessage>(id, message, timing, channel);
}

CpStunTimeoutMessage::CpStunTimeoutMessage(const AutomataId& id) : Message(id, AutomataId()) {}

boost::shared_ptr<CpStunTimeoutMessage> CpStunTimeoutMessage::create(const AutomataId& id)
{
    return boost::make_shared<CpStunTimeoutMessage>(id);
}

CpRemoteConnectEnded::CpRemoteConnectEnded(const AutomataId& id) : Message(id, AutomataId()) {}

boost::shared_ptr<CpRemoteConnectEnded> CpRemoteConnectEnded::create(const AutomataId& id)
{
    return boost::make_shared<CpRemoteConnectEnded>(id);
}

boost::shared_ptr<ClientPeerConnectAutomata> ClientPeerConnectAutomata::create(
    ClientPeer* clientPeer, const std::string& deviceId, uint32_t nsiCP,
    const std::shared_ptr<Certificate>& certificate, uint8_t protocolVersion)
{
    return boost::shared_ptr<ClientPeerConnectAutomata>(
        new ClientPeerConnectAutomata(clientPeer, deviceId, nsiCP, certificate, protocolVersion));
}

// The id combines the remote letter with nsiCP; the race automaton of the same attempt has the
// same number under another letter. timerNow is called in the initialiser list and reads peer_, so
// peer_ has to be declared before startTime_ in the class.
ClientPeerConnectAutomata::ClientPeerConnectAutomata(ClientPeer* clientPeer, const std::string& deviceId,
                                                     uint32_t nsiCP, const std::shared_ptr<Certificate>& certificate,
                                                     uint8_t protocolVersion)
    : Automata(clientPeer, AutomataId(REMOTE_AUTOMATA_LETTER, nsiCP, 0)), peer_(clientPeer),
      certificate_(certificate), nsiCP_(nsiCP), spID_(deviceId), resolver_(ZarvoIoServiceSingleton::instance()),
      startTime_(timerNow())
{
    ZLOG_TRACE << "ClientPeerConnectAutomata::ClientPeerConnectAutomata";
    context_ = boost::make_shared<FacadeContextCP_SP>(nsiCP, protocolVersion, false);
    ZLOG_INFO << context_->nsi_ << " Create new ClientPeerConnectAutomata";
    context_->cryptoContext_->localCertificate_ = certificate;
    context_->cryptoContext_->setHandshakeMode(clientPeer->isHandshakeMode());
    // The pairs are taken once, at construction, so a later setBasestationAuth on the client peer
    // does not reach this attempt.
    const ClientPeer::BasestationAuth pairs = clientPeer->basestationAuth();
    context_->basestationAuth_.clear();
    for (const auto& pair : pairs)
        context_->basestationAuth_.insert(pair);
}

ClientPeerConnectAutomata::~ClientPeerConnectAutomata()
{
    ZLOG_TRACE << "ClientPeerConnectAutomata::~ClientPeerConnectAutomata";
}

// Exact message types to their handlers; the framework hands over anything.
struct ClientPeerConnectAutomata::Route
{
    std::type_index type;
    // Used for the log line of an ignored event only; it plays no part in finding the handler.
    const char* event;
    MessageHandler handler;
};

// The dynamic type has to be equal to a row's type, so a class derived from a listed message needs
// a row of its own. The handlers rely on this match when they cast the message statically. The
// table is static, which keeps the returned pointer valid.
const ClientPeerConnectAutomata::Route* ClientPeerConnectAutomata::routeOf(const Message& message)
{
    static const Route routes[] = {
        {typeid(CpReqSpResponse), "CP_REQ_SP response", &ClientPeerConnectAutomata::handleCpReqSpResponse},
        {typeid(CpStunTimeoutMessage), "NAT analysis limit", &ClientPeerConnectAutomata::stunTimedOut},
        {typeid(CpConnSpResponse), "CP_CONN_SP response", &ClientPeerConnectAutomata::handleCpConnSpResponse},
        {typeid(CpAbortConnect), "abort", &ClientPeerConnectAutomata::abortConnect},
        {typeid(CpRetransmitMessage), "retransmission timer", &ClientPeerConnectAutomata::handleRetransmitMessage},
    };
    const std::type_index type(typeid(message));
    for (const Route& route : routes)
        if (route.type == type)
            return &route;
    return nullptr;
}

void ClientPeerConnectAutomata::event(boost::shared_ptr<Message> message)
{
    const Route* route = routeOf(*message);
    if (!route) {
        ZLOG_TRACE << "Unknown message: " << message->toString();
        return;
    }
    // The handler runs first and only decides; its Step is then applied by transition.
    transition(route->event, (this->*route->handler)(message));
}

void ClientPeerConnectAutomata::transition(const char* event, const Step& step)
{
    // Ignoring and staying both leave the state alone. They differ in that an ignored event is
    // logged with its reason.
    if (step.kind == Step::IGNORE) {
        ZLOG_TRACE << context_->nsi_ << " " << event << " ignored in " << stateName(state_) << ": " << step.why;
        return;
    }
    if (step.kind == Step::MOVE) {
        // The state is set before its entry work, so whatever that work sends or starts meets the
        // new state. errorCode is used by RC_FAILED alone.
        state_ = step.next;
        enter(step.next, step.errorCode);
    }
}

void ClientPeerConnectAutomata::enter(state_t state, int32_t errorCode)
{
    switch (state) {
    case RC_REQUESTING:
        // The analysis and both ways to the controller start together, so the attempt does not
        // wait for a slow one before it tries the next.
        startStunAnalysis();
        startDnsResolving();
        startWebsocketConnect();
        break;
    case RC_CONNECT_SENT: enterConnectSent(); break;
    case RC_CONNECTED:
        logConnected();
        handleConnected();
        break;
    case RC_FAILED: handleError(errorCode); break;
    // These states have no entry work. RC_AWAIT_STUN waits for stunAnalysisDone, and RC_ABORTED
    // sends no CpRemoteConnectEnded.
    case RC_CREATED:
    case RC_AWAIT_STUN:
    case RC_ABORTED: break;
    }
}

const char* ClientPeerConnectAutomata::stateName(int state)
{
    // The state's number is the index, so the names have to stand in the order of state_t. A
    // number outside 0 to 6 gives "unknown state".
    static const char* const names[] = {"RC_CREATED",   "RC_REQUESTING", "RC_AWAIT_STUN", "RC_CONNECT_SENT",
                                        "RC_CONNECTED", "RC_FAILED",     "RC_ABORTED"};
    return state >= 0 && state < int(sizeof(names) / sizeof(names[0])) ? names[state] : "unknown state";
}

// The clock the timers run on: the NAT limit is measured on it too.
std::chrono::steady_clock::time_point ClientPeerConnectAutomata::timerNow() const
{
    // The steady clock stands in only when the timer channel is gone.
    const auto timers = peer_->getTimerChannel().lock();
    return timers ? timers->now() : std::chrono::steady_clock::now();
}

void ClientPeerConnectAutomata::startConnect()
{
    // The lock is held while the entry work starts the asynchronous operations, so a callback on
    // another thread waits until the members it uses are set.
    boost::lock_guard<Mutex> lock(mutex());
    transition("start", start());
}

ClientPeerConnectAutomata::Step ClientPeerConnectAutomata::start()
{
    if (closed_)
        return Step::ignore("closed");
    // The request is built before the move because the work of RC_REQUESTING leads to sendCpReqSp,
    // which uses it without a test. UDP and websocket send this same facade.
    reqFacade_ = context_->factoryCpReqSpRequest(PayloadSPId::URL, spID_);
    if (!reqFacade_ || !reqFacade_->packet()) {
        ZLOG_ERROR << context_->nsi_ << " Could not create valid facade for connecting to spId:" << spID_;
        return Step::fail(Event::RESSOURCE_PROBLEM);
    }
    return Step::moveTo(RC_REQUESTING);
}

void ClientPeerConnectAutomata::startStunAnalysis()
{
    const auto self = shared_from_this();
    // An analysis that ends early on another thread blocks in stunAnalysisDone on the mutex held
    // here, so it finds stunClient_ assigned.
    stunClient_ = stun::StunClient::createSymnatTest(ZarvoIoServiceSingleton::instance(),
                                               Configuration::instance->stunServerDNS(false),
                                               [self] { self->stunAnalysisDone(); });
}

void ClientPeerConnectAutomata::startDnsResolving()
{
    // With UDP switched off no name is resolved here and the websocket remains as the way to the
    // controller.
    if (Configuration::instance->disableUDPHandshake(false)) {
        ZLOG_TRACE << "Udp handshake is disabled";
        return;
    }
    ZLOG_TRACE << "startDnsResolving";
    const auto self = shared_from_this();
    // The device id is resolved as a host name. The service's port does not reach the requests:
    // requestResolvedControllers takes the addresses alone and pairs them with the configured
    // ports. The flag limits the results to address families that this machine has configured.
    asyncResolve(resolver_, spID_, CONTROLLER_SERVICE,
                 boost::asio::ip::resolver_base::address_configured,
                 [self](const boost::system::error_code& error,
                        const boost::asio::ip::udp::resolver::results_type& results) {
                     self->dnsIsResolved(error, results);
                 });
}

void ClientPeerConnectAutomata::dnsIsResolved(const boost::system::error_code& error,
                                              const boost::asio::ip::udp::resolver::results_type& results)
{
    ZLOG_DEBUG << "ClientPeerConnectAutomata::dnsIsResolved " << error.message();
    boost::lock_guard<Mutex> lock(mutex());
    transition("name resolution", requestResolvedControllers(error, results));
}

// A failed resolution does not end the attempt, since the websocket may still bring an answer.
// After a good one every address is paired with every configured port: two addresses and three
// ports give six endpoints.
ClientPeerConnectAutomata::Step ClientPeerConnectAutomata::requestResolvedControllers(
    const boost::system::error_code& error, const boost::asio::ip::udp::resolver::results_type& results)
{
    if (closed_)
        return Step::ignore("closed");
    ZLOG_TRACE << "dnsIsResolved";
    if (error) {
        ZLOG_ERROR << "Can't resolve address " << error.message() << " spID_ " << spID_;
    } else {
        const std::vector<int32_t> ports = Configuration::instance->controllerUDPPorts(false);
        for (const auto& entry : results)
            for (const int32_t port : ports)
                controllerEndpoints_.insert(
                    boost::asio::ip::udp::endpoint(entry.endpoint().address(), static_cast<uint16_t>(port)));
    }
    // An answer over the websocket may have come first; then the endpoints stay recorded but
    // nothing is sent to them.
    if (state_ != RC_REQUESTING)
        return Step::ignore("no longer requesting");
    const boost::weak_ptr<NetworkChannel> udp = peer_->getNetworkChannel();
    for (const auto& endpoint : controllerEndpoints_)
        if (!sendCpReqSp(udp, Endpoint(endpoint, udp)))
            return Step::ignore("no UDP channel");
    return Step::stay();
}

void ClientPeerConnectAutomata::startWebsocketConnect()
{
    if (Configuration::instance->disableWebsocketHandshake(false)) {
        ZLOG_TRACE << "Websocket handshake disabled";
        return;
    }
    std::ostringstream url;
    // No separator is put between port and path, so the configured path has to bring its own
    // leading slash.
    url << Configuration::instance->websocketHandshakeProtocol(false) << "://" << spID_ << ":"
        << Configuration::instance->websocketHandshakePort(false)
        << Configuration::instance->websocketHandshakePath(false);
    ZLOG_TRACE << "Connecting to websocket " << url.str();
    const auto& manager = peer_->websocketClientManager();
    // No connection means that this way is skipped; UDP goes on by itself.
    wsConnection_ = manager ? manager->createConnection(url.str()) : nullptr;
    if (!wsConnection_) {
        ZLOG_INFO << "Connect not attempted, websocket connection not initialized - shutdown in progress?";
        return;
    }
    const auto self = shared_from_this();
    wsConnection_->asyncConnect([self](const boost::system::error_code& error) { self->websocketConnected(error); });
}

void ClientPeerConnectAutomata::websocketConnected(const boost::system::error_code& error)
{
    ZLOG_TRACE << "ClientPeerConnectAutomata::websocketConnected " << error.message();
    boost::lock_guard<Mutex> lock(mutex());
    transition("websocket connect", requestOverWebsocket(error));
}

ClientPeerConnectAutomata::Step ClientPeerConnectAutomata::requestOverWebsocket(const boost::system::error_code& error)
{
    if (closed_ || !wsConnection_)
        return Step::ignore("closed");
    // As with the name resolution, an error here leaves the attempt waiting for the other way.
    if (error) {
        ZLOG_ERROR << "Could not connect to controller websocket host.";
        return Step::stay();
    }
    const boost::shared_ptr<WSChannelClient> channel = peer_->wsChannelClient();
    if (!channel)
        return Step::ignore("no websocket channel");
    // Receiving starts before the request is sent, so the answer cannot come in while nobody
    // reads.
    channel->startReceiveMessages(wsConnection_);
    if (state_ != RC_REQUESTING)
        return Step::ignore("no longer requesting");
    const boost::weak_ptr<NetworkChannel> weakChannel = boost::static_pointer_cast<NetworkChannel>(channel);
    // The endpoint refers to the connection weakly. Timed messages that carry this endpoint
    // therefore do not keep the websocket alive; wsConnection_ does.
    sendCpReqSp(weakChannel,
                Endpoint(boost::weak_ptr<WebsocketConnection>(boost::static_pointer_cast<WebsocketConnection>(
                             wsConnection_)),
                         weakChannel));
    return Step::stay();
}

// False when the channel is gone: nothing was sent.
bool ClientPeerConnectAutomata::sendCpReqSp(const boost::weak_ptr<NetworkChannel>& channel, const Endpoint& endpoint)
{
    ZLOG_DEBUG << reqFacade_->packet()->nsi() << " Start connecting, Cp-NSI:" << reqFacade_->packet()->nsi().cp;
    const auto message = FacadeMessageImpl::create(reqFacade_, AutomataId());
    message->setEndpoint(endpoint);
    const auto target = channel.lock();
    if (!target)
        return false;
    target->sendMessage(message->getEndpoint(), boost::static_pointer_cast<Message>(message));
    int interval = 0;
    // The facade decides whether it is repeated at all and fills in the first interval.
    if (reqFacade_->isRetransmitable(*context_, interval))
        armRetransmission(message, channel, interval);
    return true;
}

void ClientPeerConnectAutomata::armRetransmission(const boost::shared_ptr<FacadeMessage>& message,
                                                  const boost::weak_ptr<NetworkChannel>& channel, int intervalMs)
{
    // The timed message is addressed to this automaton, so it comes back through event to
    // handleRetransmitMessage. It holds the request itself but its channel only weakly.
    const auto retransmit = CpRetransmitMessage::create(getAutomataId(), message, *context_, channel);
    ZLOG_VIA(timerLog, LogMask::debug) << context_->nsi_ << " Start timer, msec: " << intervalMs;
    // Without a timer channel the request has been sent once and is not repeated.
    if (const auto timers = peer_->getTimerChannel().lock())
        timers->registerTimedMessage(intervalMs, retransmit);
}

// The state tells who kept silent: the device after the connect request, the controller before it.
int ClientPeerConnectAutomata::noResponseCode() const
{
    if (state_ == RC_CONNECT_SENT)
        return Event::NO_RSP_FROM_SERVERPEER;
    if (state_ == RC_REQUESTING)
        return Event::NO_RSP_FROM_CONTROLLER;
    return Event::CONNECTION_PROBLEM;
}

ClientPeerConnectAutomata::Step ClientPeerConnectAutomata::handleRetransmitMessage(
    const boost::shared_ptr<Message>& timer)
{
    // A timer left from the controller request passes this test in RC_CONNECT_SENT too. Whether
    // its request may still be repeated is asked below, for the facade that the timer carries.
    if (state_ != RC_REQUESTING && state_ != RC_CONNECT_SENT)
        return Step::ignore("no request waits for an answer");
    const auto retransmit = boost::static_pointer_cast<CpRetransmitMessage>(timer);
    CpRetransmitMessage& message = *retransmit;
    ZLOG_TRACE << context_->nsi_ << " Got timermessage in clientpeercontrollerautomata:" << getAutomataId();
    const boost::shared_ptr<Facade>& facade = message.message()->getFacade();
    int unused = 0;
    // The interval is not used here; the message's own Retransmission supplies the next one.
    if (!context_->retransmitAllowed(facade) || !facade->isRetransmitable(*context_, unused)) {
        ZLOG_TRACE << context_->nsi_ << " The facade was not in retransmit-mode";
        if (context_->state_ == FacadeContextCP_SP::ERROR_CP_SP)
            return Step::fail(noResponseCode());
        // The timer is not registered again, which ends the repeats of this request without
        // failing the attempt.
        return Step::stay();
    }
    // The repeats are used up. The first request to get this far fails the whole attempt, even if
    // timers for other controllers are still running.
    if (!message.retransmission().sendAfterTimeout())
        return Step::fail(noResponseCode());
    ZLOG_TRACE << context_->nsi_ << " The facade was in retransmit-mode";
    uint32_t count = 0;
    const uint32_t interval = message.retransmission().jitteredInterval(&count);
    std::ostringstream header;
    message.message()->printCompact(header);
    ZLOG_VIA(timerLog, LogMask::debug) << context_->nsi_ << " Retransmitting (" << count << ") " << header.str()
                                       << " and starting time, msec: " << interval;
    const auto channel = message.channel();
    if (!channel)
        return Step::ignore("its channel is gone");
    channel->sendMessage(message.message()->getEndpoint(), boost::static_pointer_cast<Message>(message.message()));
    // The same message object is registered again so that its count carries on. A new one from
    // create would start the count afresh, and the repeats would not run out.
    if (const auto timers = peer_->getTimerChannel().lock())
        timers->registerTimedMessage(static_cast<int>(interval), retransmit);
    return Step::stay();
}

ClientPeerConnectAutomata::Step ClientPeerConnectAutomata::handleCpReqSpResponse(
    const boost::shared_ptr<Message>& message)
{
    // Several controllers and the websocket may each answer. The first answer that moves the state
    // on wins, and the later ones end here.
    if (state_ != RC_REQUESTING)
        return Step::ignore("an earlier answer counts");
    ZLOG_TRACE << "handleCpReqSpResponse";
    const std::shared_ptr<Packet>& packet = boost::static_pointer_cast<PacketMessage>(message)->packet();
    const boost::shared_ptr<Facade> facade = context_->analyse(packet);
    // A packet that the context does not accept changes no state, so the timers keep repeating the
    // request.
    if (!facade) {
        ZLOG_AT(LogMask::log) << context_->nsi_ << " Drop packet";
        return Step::stay();
    }
    if (context_->state_ != FacadeContextCP_SP::AWAIT_co_CP_REQ_SP_RSP)
        return Step::fail(refusalCode());
    // The connect request goes to this endpoint over its channel. If the answer came by websocket,
    // that connection has to stay open until the attempt ends.
    spEndpoint_ = packet->endpoint();
    const std::shared_ptr<Certificate> certificate = context_->cryptoContext_->unconfirmedCertificate_;
    if (!certificate) {
        ZLOG_ERROR << "missing cert";
        return Step::stay();
    }
    // Role 0 means there is no peer version to print.
    if (context_->peerVersion_.role() != 0)
        ZLOG_INFO << context_->nsi_ << " Update ClientPeerConnectAutomata from " << context_->peerVersion_;
    else
        ZLOG_INFO << context_->nsi_ << " Update ClientPeerConnectAutomata";
    // The check returns nothing. A refusal is recorded in the context through accessFailure, and
    // the attempt still moves on to the message that factorySender makes.
    checkCertificate(certificate);
    // Kept because sendCpConnSpReq builds on this answer, possibly much later, when the NAT
    // analysis has ended.
    rspFacade_ = facade;
    cpReqSpDone_ = true;
    armStunTimeout();
    // The answer and the end of the analysis may come in either order. If the analysis is done,
    // the connect request goes out at once; otherwise stunEnded makes this move later.
    return Step::moveTo(stunDone_ ? RC_CONNECT_SENT : RC_AWAIT_STUN);
}

int ClientPeerConnectAutomata::refusalCode() const
{
    return Event::event(static_cast<int>(context_->notifyCode_), Event::UNSPECIFIED_ERROR);
}

void ClientPeerConnectAutomata::checkCertificate(const std::shared_ptr<Certificate>& certificate)
{
    const std::string& serverId = certificate->getServerPeerId();
    ZLOG_DEBUG << context_->nsi_ << " CP: Receive CP_REQ_SP response from " << serverId;
    ZLOG_VIA(cryptoLog, LogMask::trace) << context_->nsi_ << " ServerPeer Certificate " << *certificate;
    // The certificate may name the device exactly or name a group that the device id matches.
    const bool namesDevice = serverId == spID_ || (GroupName::isGroup(serverId.c_str()) &&
                                                   GroupName::match(spID_.c_str(), serverId.c_str()));
    if (!namesDevice) {
        ZLOG_WARN << context_->nsi_ << " Certificate has unexpected ID. ServerId: " << serverId
                  << " spID_: " << spID_;
        // The certificate stays unconfirmed: remoteCertificate_ is set only after both the name
        // and the root store check have passed.
        context_->accessFailure(FacadeContext::ERROR_BAD_CERT_ID);
        return;
    }
    if (!peer_->getRootStore().verify(certificate)) {
        ZLOG_WARN << context_->nsi_ << " Certificate doesn't verify";
        context_->accessFailure(FacadeContext::ERROR_SP_CERTIFICATE);
        return;
    }
    ZLOG_DEBUG << context_->nsi_ << " Server Certificate verified";
    context_->cryptoContext_->remoteCertificate_ = certificate;
    // The caller holds its own shared pointer, so certificate remains valid after this reset.
    context_->cryptoContext_->unconfirmedCertificate_.reset();
    // Cleared before the connect request is built and before the race receives the context.
    if (Configuration::instance->disableDirectConnection(false))
        context_->peerCapabilities_.setCapability(PeerCapability::DIRECT_UDP, false);
    // This server is known only from the controller's answer, so the analysis may still have work
    // to do when the answer arrives. armStunTimeout grants the time for it.
    if (stunClient_)
        stunClient_->addServer(context_->stunServerEndpoint_);
}

void ClientPeerConnectAutomata::armStunTimeout()
{
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(timerNow() - startTime_).count();
    // The elapsed time counts from construction and the limit from now. An answer after 300 ms
    // gives 1000 ms, because twice 300 is less; an answer after 1800 ms gives 3600 ms.
    const int64_t limit = std::max<int64_t>(MIN_STUN_LIMIT_MS, 2 * elapsed);
    if (const auto timers = peer_->getTimerChannel().lock())
        timers->registerTimedMessage(static_cast<int>(limit), CpStunTimeoutMessage::create(getAutomataId()));
}

ClientPeerConnectAutomata::Step ClientPeerConnectAutomata::stunTimedOut(const boost::shared_ptr<Message>&)
{
    // The analysis ends with what it found; its end moves the attempt on.
    if (stunClient_)
        stunClient_->cancel();
    return Step::stay();
}

void ClientPeerConnectAutomata::stunAnalysisDone()
{
    ZLOG_DEBUG << "ClientPeerConnectAutomata::stunAnalysisDone";
    boost::lock_guard<Mutex> lock(mutex());
    transition("NAT analysis end", stunEnded());
}

ClientPeerConnectAutomata::Step ClientPeerConnectAutomata::stunEnded()
{
    // Set before the checks, so that an answer from the controller that comes later finds it and
    // skips RC_AWAIT_STUN.
    stunDone_ = true;
    // After an abort or a close nobody would use the session this would set up.
    if (closed_)
        return Step::ignore("closed");
    if (state_ != RC_AWAIT_STUN)
        return Step::ignore(cpReqSpDone_ ? "no longer awaiting it" : "no answer yet");
    return Step::moveTo(RC_CONNECT_SENT);
}

void ClientPeerConnectAutomata::enterConnectSent()
{
    // The own addresses have to be in the context before the connect request is built from it.
    // stunClient_ is set by now, because the entry of RC_REQUESTING creates it.
    context_->ownIpx_ = stunClient_->getIPX();
    sendCpConnSpReq();
}

void ClientPeerConnectAutomata::handleError(int code)
{
    // The message carries a code and the NAT client but no context, so the receiver has to look at
    // the code first.
    const auto ended = CpRemoteConnectEnded::create(AutomataId(RACE_AUTOMATA_LETTER, context_->nsi_.cp, 0));
    ended->setErrorCode(code);
    ended->setStunClient(stunClient_);
    closeWebsocket();
    peer_->getAutomataList()->sendMessage(ended);
}

ClientPeerConnectAutomata::Step ClientPeerConnectAutomata::abortConnect(const boost::shared_ptr<Message>&)
{
    ZLOG_TRACE << "abortConnect";
    // An attempt that has already ended keeps its result, and a second abort changes nothing.
    if (state_ == RC_CONNECTED || state_ == RC_FAILED || state_ == RC_ABORTED)
        return Step::ignore("already ended");
    // Nothing is cancelled: timers and answers find the state and stop.
    return Step::moveTo(RC_ABORTED);
}

void ClientPeerConnectAutomata::close()
{
    boost::lock_guard<Mutex> lock(mutex());
    ZLOG_TRACE << "ClientPeerConnectAutomata::close";
    // Set under the mutex and before the cancels. A callback that still comes in waits for the
    // lock, then finds closed_ and sends nothing.
    closed_ = true;
    resolver_.cancel();
    if (stunClient_)
        stunClient_->cancel();
    closeWebsocket();
}

void ClientPeerConnectAutomata::closeWebsocket()
{
    // The pointer is kept, so close after a finished attempt calls this a second time on the same
    // connection.
    if (wsConnection_)
        wsConnection_->close();
}

void ClientPeerConnectAutomata::sendCpConnSpReq()
{
    // The context turns the controller's stored answer into the next message to send.
    const boost::shared_ptr<Facade> sender = context_->factorySender(rspFacade_);
    if (!sender)
        return;
    const auto message = FacadeMessageImpl::create(sender, AutomataId());
    message->setEndpoint(spEndpoint_);
    const boost::shared_ptr<NetworkChannel> channel = spEndpoint_.channel();
    if (!channel)
        return;
    channel->sendMessage(message->getEndpoint(), boost::static_pointer_cast<Message>(message));
    int interval = 0;
    // These repeats run through handleRetransmitMessage like those of the first request, but in
    // RC_CONNECT_SENT a silence is blamed on the device.
    if (sender->isRetransmitable(*context_, interval))
        armRetransmission(message, channel, interval);
}

ClientPeerConnectAutomata::Step ClientPeerConnectAutomata::handleCpConnSpResponse(
    const boost::shared_ptr<Message>& message)
{
    // Repeated requests can bring repeated answers; after the first decisive one the state has
    // changed and the rest are ignored.
    if (state_ != RC_CONNECT_SENT)
        return Step::ignore("no connect request waits for it");
    ZLOG_TRACE << context_->nsi_ << " Got facade message in ClientPeerConnectAutomata:" << getAutomataId();
    const std::shared_ptr<Packet>& packet = boost::static_pointer_cast<PacketMessage>(message)->packet();
    // analyse also updates the state of the context, which the tests below read.
    if (!context_->analyse(packet)) {
        ZLOG_AT(LogMask::log) << context_->nsi_ << " Drop packet";
        return Step::stay();
    }
    if (context_->state_ == FacadeContextCP_SP::CONNECTED_TO_SP)
        return Step::moveTo(RC_CONNECTED);
    if (context_->state_ == FacadeContextCP_SP::ERROR_CP_SP)
        return Step::fail(refusalCode());
    // The packet was accepted but settled nothing, so the attempt waits on with its timers
    // running.
    return Step::stay();
}

void ClientPeerConnectAutomata::logConnected() const
{
    const NSI& nsi = context_->nsi_;
    ZLOG_INFO << nsi << " Connected to '" << spID_ << "'";
    ZLOG_DEBUG << nsi << " CP IPX: " << context_->ownIpx_;
    ZLOG_DEBUG << nsi << " SP IPX: " << context_->peerIpx_;
    // The configuration is looked at first: a gateway that is known but switched off prints
    // "(disabled)", not "(enabled)".
    const char* tcpState = Configuration::instance->disableTcpFallback(false) ? " (disabled)"
                           : unsetEndpoint(context_->gateway_)                ? " (none)"
                                                                              : " (enabled)";
    ZLOG_DEBUG << nsi << " TCP Gateway: " << context_->gateway_ << tcpState;
    const char* wsState = Configuration::instance->disableWebsocketFallback(false) ? " (disabled)"
                          : !context_->websocketUrl_.empty()                      ? " (enabled)"
                                                                                  : " (none)";
    ZLOG_DEBUG << nsi << " Websocket Gateway: " << context_->websocketUrl_ << wsState;
    ZLOG_DEBUG << nsi << " STUNserver: " << context_->stunServerEndpoint_;
    ZLOG_INFO << nsi << " ASYNC Micro Dialogue: " << (context_->asyncDialogue_ ? 1 : 0) << "/"
              << (context_->useAsyncPeer() ? 1 : 0);
}

void ClientPeerConnectAutomata::handleConnected()
{
    // Relays and crypto helper are made before the message is sent, so the race automaton gets
    // everything in one piece. It shares context_ with this automaton from then on. Code 0 stands
    // for success.
    const auto ended = CpRemoteConnectEnded::create(AutomataId(RACE_AUTOMATA_LETTER, context_->nsi_.cp, 0));
    ended->setContext(context_);
    ended->setFallbackConnections(createFallbackConnections());
    ended->setCryptoHelper(createCryptoHelper());
    ended->setErrorCode(0);
    ended->setStunClient(stunClient_);
    // The dialogue with the controller is over, whichever way it went, so the websocket is no
    // longer needed.
    closeWebsocket();
    peer_->getAutomataList()->sendMessage(ended);
}

// At most two relays result. With CLIENT_MICRO set these are an unencrypted TCP relay and a
// websocket relay; without it only TCP is possible, and encrypted. The configuration can switch
// off each of them, and an empty set is a valid result.
ConnectionData::FallbackSet ClientPeerConnectAutomata::createFallbackConnections()
{
    ConnectionData::FallbackSet relays;
    PeerCapability capabilities;
    context_->getPeerCapabilities(capabilities);
    std::ostringstream printed;
    capabilities.print(printed);
    ZLOG_TRACE << "buildHandshakePacket: Capability bits. " << printed.str();
    // The device allows the unencrypted relay handshake.
    const bool cap10 = capabilitySet(capabilities, PeerCapability::CLIENT_MICRO);
    FallbackManager& manager = peer_->fallbackManager();
    if (!Configuration::instance->disableTcpFallback(false)) {
        const auto tcp = FallbackConnectionContext::createTcpContext(context_->nsi_, context_->gwConnId(),
                                                                     context_->gateway_, FB_PEER_CLIENT,
                                                                     context_->cryptoContext_);
        tcp->encrypted = !cap10;
        // A relay that the manager does not create is left out, so the set holds no null pointers.
        if (const auto connection = manager.createFallbackConnectionTCP(tcp))
            relays.insert(connection);
    }
    // The websocket context exists in unencrypted form only, so it needs a device that allows
    // this.
    if (cap10 && !Configuration::instance->disableWebsocketFallback(false)) {
        const auto websocket = FallbackConnectionContext::createUnencryptedWebsocketContext(
            context_->nsi_, context_->gwConnId(), context_->websocketUrl_, FB_PEER_CLIENT, context_->cryptoContext_);
        if (const auto connection = manager.createFallbackConnectionWebsocket(websocket))
            relays.insert(connection);
    }
    return relays;
}

boost::shared_ptr<CryptoHelper> ClientPeerConnectAutomata::createCryptoHelper()
{
    const boost::shared_ptr<CryptoContext>& crypto = context_->cryptoContext_;
    PeerCapability capabilities;
    context_->getPeerCapabilities(capabilities);
    // Both conditions are required: p2pEncryption_ other than 0 and the device's NO_ENCRYPTION
    // capability. Otherwise the data mode stays as it was.
    if (context_->p2pEncryption_ != 0 && capabilitySet(capabilities, PeerCapability::NO_ENCRYPTION))
        crypto->setDataMode(CryptoContext::CRYPT_W_NULL_DATA);
    // Mode and key are set up before the helper is made from the same context.
    crypto->initSharedKey(true);
    return CryptoHelper::createStdHelper(context_);
}

} // namespace zarvo
