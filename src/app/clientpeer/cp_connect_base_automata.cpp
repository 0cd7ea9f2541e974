/*
 * Races a LAN attempt against a remote attempt to reach one device and settles the outcome with
 * one end message. Handlers turn a message into a Step, and transition() applies it, so the state
 * changes in one place. Both attempts leave a reason and a result in the members, and
 * maybeFinishConnect() weighs the pair after a report: a success ends the race at once, a failure
 * waits for the other side. Links, relays and crypto helpers reach the caller through the waiter's
 * record. After the finish, late reports are ignored, and relays that come with a late remote
 * report are stopped.
 */
#include "app/clientpeer/cp_connect_base_automata.h"

#include "app/clientpeer/clientpeer.h"
#include "app/clientpeer/cp_connect_automata.h"
#include "app/clientpeer/cp_connectiondata.h"
#include "app/clientpeer/cp_root_automata.h"
#include "base/configuration.h"
#include "base/log.h"
#include "comm/fallback/fb_connection_base.h"
#include "comm/framing/transceiverUDP.h"
#include "comm/framing/uzarvoconnection.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/handshake/facadecontextconnect.h"
#include "comm/local_connection/local_connection.h"
#include "comm/packet/peercapability.h"
#include "crypto/certificate.h"
#include "crypto/cryptocontext.h"
#include "framework/automatalist.h"
#include "framework/timerchannel.h"
#include "statistics/client/statistics_message_client.h"
#include "util/event.h"
#include "util/stun/stun_client.h"
#include "util/stun/stun_mapping.h"
#include "util/zarvo_error.h"

#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>

#include <sstream>
#include <typeindex>
#include <typeinfo>
#include <variant>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {

// The LAN attempt: three sends, one second apart.
const int64_t LAN_RESEND_INTERVAL_MS = 1000;
const int32_t LAN_SENDS = 3;

// The data codes for which this client can protect a data-phase packet.
bool dataCodeHasCipher(CryptoContext::code_t code)
{
    // Null data counts as supported here, so a device that negotiates an unencrypted data phase
    // passes this check.
    return code == CryptoContext::CRYPT_W_NULL_DATA || code == CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256;
}

// For relays of a remote report that will not be handed to the record: with no owner to build on
// them, they have to be stopped here.
void stopRelays(const ConnectionData::FallbackSet& relays)
{
    for (const auto& relay : relays)
        relay->stop();
}

// Ranks failures by how much they tell the user. A definite refusal (50) beats an unknown device
// (40), which beats a busy device, timeout or general connection error (10). An unlisted code gets
// 0 and still beats an attempt that has not reported (-5).
int scoreOf(int32_t reason)
{
    switch (reason) {
    case 0: return 100;
    case Event::ACCESS_DENIED:
    case Event::CANNOT_VERIFY_CLIENT_CERTIFICATE:
    case Event::ENCRYPTION_MISMATCH:
    case Event::SELF_SIGNED_NOT_ALLOWED:
    case Event::ACCESS_DENIED_BS:
    case Event::LAN_BAD_KEY_ID:
    case Event::LAN_CLIENT_LACKS_CAPABILITIES:
    case Event::LAN_DEVICE_LACKS_CAPABILITIES:
    case Event::LAN_NO_PSK_CONNECT:
    case Event::LAN_BAD_KEY: return 50;
    case Event::MICROSERVER_NOT_KNOWN: return 40;
    case Event::CONNECTION_ERROR:
    case Event::MICROSERVER_BUSY:
    case Event::CONNECT_TIMEOUT:
    case Event::LAN_ABORTED: return 10;
    case ClientPeerConnectBaseAutomata::PENDING_REASON: return -5;
    default:
        ZLOG_TRACE << "Unknown reason " << reason << " scoring it as 0";
        return 0;
    }
}

} // namespace

// Picks the reason with the highest score. The comparison is strict, so on a tie the earlier
// argument wins and the order of the list matters: ACCESS_DENIED before LAN_BAD_KEY, both 50,
// returns ACCESS_DENIED. The start value of -100 lies below every score, so the first reason is
// always taken; an empty list returns PENDING_REASON.
int32_t findBestErrorReason(std::initializer_list<int32_t> reasons)
{
    int bestScore = -100;
    int32_t best = ClientPeerConnectBaseAutomata::PENDING_REASON;
    for (const int32_t reason : reasons) {
        const int score = scoreOf(reason);
        if (score > bestScore) {
            bestScore = score;
            best = reason;
        }
    }
    return best;
}

boost::shared_ptr<ClientPeerConnectBaseAutomata> ClientPeerConnectBaseAutomata::create(
    ClientPeer* clientPeer, uint32_t nsiCP, const std::string& deviceId,
    const std::shared_ptr<Certificate>& certificate, const std::shared_ptr<WaitForResult>& waiter)
{
    return boost::shared_ptr<ClientPeerConnectBaseAutomata>(
        new ClientPeerConnectBaseAutomata(clientPeer, nsiCP, deviceId, certificate, waiter));
}

// The race and its remote attempt share the NSI and are told apart by the automata letter, so
// stop() can address the abort without holding a pointer to the remote automaton.
ClientPeerConnectBaseAutomata::ClientPeerConnectBaseAutomata(ClientPeer* clientPeer, uint32_t nsiCP,
                                                             const std::string& deviceId,
                                                             const std::shared_ptr<Certificate>& certificate,
                                                             const std::shared_ptr<WaitForResult>& waiter)
    : Automata(clientPeer, AutomataId(RACE_AUTOMATA_LETTER, nsiCP, 0)), waiter_(waiter), deviceId_(deviceId),
      certificate_(certificate), nsiCP_(nsiCP), clientPeer_(clientPeer)
{
    ZLOG_DEBUG << "ClientPeerConnectBaseAutomata::ClientPeerConnectBaseAutomata";
}

ClientPeerConnectBaseAutomata::~ClientPeerConnectBaseAutomata()
{
    ZLOG_DEBUG << "ClientPeerConnectBaseAutomata::~ClientPeerConnectBaseAutomata";
}

uint8_t ClientPeerConnectBaseAutomata::protocolVersion() const
{
    // Only the low byte of the setting counts, and a zero there selects version 2: 0x100 is masked
    // to 0 and yields 2, while 0x103 yields 3.
    const uint8_t configured = Configuration::instance->protocolInitiatorVersion(false) & 0xFF;
    return configured == 0 ? 2 : configured;
}

void ClientPeerConnectBaseAutomata::startConnect()
{
    // Results handled on worker threads wait until the start is complete.
    boost::lock_guard<Mutex> lock(mutex());
    transition("start", start());
}

ClientPeerConnectBaseAutomata::Step ClientPeerConnectBaseAutomata::start()
{
    const auto remote =
        ClientPeerConnectAutomata::create(clientPeer_, deviceId_, nsiCP_, certificate_, protocolVersion());
    // This path finishes before the LAN attempt or the time limit is started, but the finish still
    // goes through transition(), so the root automaton hears of the failure as usual.
    if (!remote) {
        ZLOG_ERROR << "Can't create connect automata, ignoring request";
        // No remote attempt to abort.
        remoteReason_ = Event::CONNECTION_ERROR;
        return Step::finish(Event::CONNECTION_ERROR, ConnectionData::FAILURE);
    }
    // Encryption stays the choice unless the record says otherwise, so a record that cannot be
    // read does not lead to an unencrypted request.
    PeerCapability::p2pEncryption_t encryption = PeerCapability::P2P_ENCRYPTED;
    waiter_->withRecord([&encryption](ClientPeerConnectData& record) { encryption = record.encryption(); });
    // The retry limits must be in the context before the remote attempt starts, because the timer
    // of a sent request copies its limits from there. resetRetransmit() comes after the new limits
    // are set.
    FacadeContextCP_SP& context = *remote->context();
    context.maxCount_ = static_cast<uint32_t>(Configuration::instance->maxRetransSP(false));
    context.initialInterval_ = static_cast<uint32_t>(Configuration::instance->timeoutCP(false));
    context.resetRetransmit();
    context.p2pEncryption_ = encryption;
    // The remote automaton joins the list before it starts, so that messages addressed to its id
    // can find it from its first request on.
    clientPeer_->getAutomataList()->insertAutomata(remote);
    ZLOG_DEBUG << "Inserted new CONNECT automata, getAutomataId: " << remote->getAutomataId();
    remote->startConnect();
    startLocalConnect();
    // The limit covers the race as a whole, not one attempt. Without a timer channel none is
    // armed, and the race then ends through the attempts' reports or an abort. A limit that fires
    // after the finish is ignored by the state check in connectTimeout().
    if (const auto timers = clientPeer_->getTimerChannel().lock())
        timers->registerTimedMessage(Configuration::instance->maxConnectTimeCP(false),
                                     CpConnectTimeout::create(getAutomataId()));
    return Step::run();
}

void ClientPeerConnectBaseAutomata::transition(const char* event, const Step& step)
{
    switch (step.kind) {
    case Step::IGNORE: ZLOG_TRACE << "Race " << nsiCP_ << ": " << event << " ignored: " << step.why; return;
    case Step::WAIT: return;
    case Step::RUN: state_ = RUNNING; return;
    case Step::FINISH:
        // The state leaves RUNNING before anything else happens, so reports that arrive during or
        // after the shutdown are ignored.
        state_ = step.reason == SUCCEEDED_REASON ? SUCCEEDED : FAILED;
        // The end message carries just the NSI and the result type. The reason travels in the
        // record and must be written before the message is sent, or its receiver could read a
        // stale one. This also replaces any reason an attempt stored there earlier.
        writeReason(step.reason);
        sendMessage(CpConnectEnded::create(AutomataId(ROOT_AUTOMATA_LETTER, 0, 0), nsiCP_, step.result));
        stop();
        return;
    }
}

void ClientPeerConnectBaseAutomata::startLocalConnect()
{
    LocalConnectionOptions options;
    options.deviceId = deviceId_;
    // The certificate may be absent; fingerprint and client id then keep their defaults. In the
    // same way the key is filled in only if one is stored for this device.
    if (certificate_) {
        options.fingerprint = certificate_->fingerprint();
        options.clientId = certificate_->getEmail();
    }
    options.nsi = nsiCP_;
    if (const auto psk = clientPeer_->getSharedKey(deviceId_))
        options.psk = *psk;
    options.resendInterval = LAN_RESEND_INTERVAL_MS;
    options.resendCount = LAN_SENDS;
    // The callback captures the list and the id by value instead of this: it keeps the list alive,
    // and the result comes back as a message through event() rather than changing the race from
    // the callback's own thread.
    const std::shared_ptr<AutomataList> list = clientPeer_->getAutomataList();
    const AutomataId id = getAutomataId();
    // Only posts: harmless after the race ended or the automaton is gone.
    localConnection_ = std::make_unique<LocalConnection>(options, [list, id](LocalConnectionResult result) {
        list->sendMessage(CpLocalConnectEnded::create(id, result));
    });
}

void ClientPeerConnectBaseAutomata::event(boost::shared_ptr<Message> message)
{
    // Matches the exact dynamic type, which is what makes the static casts below valid. A class
    // derived from one of these messages would not match and would end in the trace line.
    const std::type_index type(typeid(*message));
    if (type == typeid(CpRemoteConnectEnded))
        transition("remote end", remoteConnectEnded(static_cast<const CpRemoteConnectEnded&>(*message)));
    else if (type == typeid(CpLocalConnectEnded))
        transition("LAN end", localConnectEnded(static_cast<const CpLocalConnectEnded&>(*message)));
    else if (type == typeid(CpConnectTimeout))
        transition("time limit", connectTimeout());
    else if (type == typeid(CpAbortConnect))
        transition("abort", userAbortConnect());
    else
        ZLOG_TRACE << "Unknown message " << message->toString();
}

void ClientPeerConnectBaseAutomata::close()
{
    ZLOG_DEBUG << "ClientPeerConnectBaseAutomata::close";
}

ClientPeerConnectBaseAutomata::Step ClientPeerConnectBaseAutomata::remoteConnectEnded(
    const CpRemoteConnectEnded& report)
{
    if (state_ != RUNNING) {
        // Nobody builds a framing on these relays.
        stopRelays(report.fallbackConnections());
        return Step::ignore("not running");
    }
    // STUN statistics are kept for a failed attempt too. The result starts as FAILURE, and
    // takeRemoteSuccess() either raises it to UDP or TCP or replaces the reason with an error.
    const bool written = waiter_->withRecord([this, &report](ClientPeerConnectData& record) {
        if (report.stunClient() && record.statistics())
            record.statistics()->setStunResult(report.stunClient()->getStunResult());
        remoteReason_ = report.errorCode();
        remoteResult_ = ConnectionData::FAILURE;
        if (remoteReason_ == SUCCEEDED_REASON)
            takeRemoteSuccess(report, record);
    });
    // The record could not be written, so nobody can use the connection. A reported success must
    // not stand, since it would end the race as won; it becomes USER_ABORT. A real error code is
    // kept.
    if (!written) {
        stopRelays(report.fallbackConnections());
        remoteReason_ = report.errorCode() != SUCCEEDED_REASON ? report.errorCode() : int32_t(Event::USER_ABORT);
        remoteResult_ = ConnectionData::FAILURE;
    }
    return maybeFinishConnect();
}

void ClientPeerConnectBaseAutomata::takeRemoteSuccess(const CpRemoteConnectEnded& report,
                                                      ClientPeerConnectData& record)
{
    const boost::shared_ptr<FacadeContextCP_SP>& context = report.context();
    const CryptoContext::code_t dataCode = context->cryptoContext_->dataCode_;
    // Checked before relays or crypto helper enter the record, so a refused device leaves none of
    // them behind. The race is not lost by this: CONNECTION_ERROR lets a LAN attempt that is still
    // running win.
    if (!dataCodeHasCipher(dataCode)) {
        ZLOG_ERROR << "Device offers no supported data encryption (0x" << std::hex << std::uppercase << dataCode
                   << ")";
        stopRelays(report.fallbackConnections());
        remoteReason_ = Event::CONNECTION_ERROR;
        return;
    }
    record.addFbs(report.fallbackConnections());
    record.setCryptoHelper(report.cryptoHelper());
    record.setReason(SUCCEEDED_REASON);
    PeerCapability capabilities;
    // After a failed read the capabilities are replaced by a default object, so nothing the call
    // may have left in the output argument decides the steps below.
    if (!context->getPeerCapabilities(capabilities)) {
        ZLOG_ERROR << "Cannot get peer capabilities.";
        capabilities = PeerCapability();
    }
    boost::shared_ptr<Transceiver> transceiver;
    // Without a STUN client there is no socket whose NAT mapping is known.
    const std::shared_ptr<stun::StunClient>& stun = report.stunClient();
    if (capabilitySet(capabilities, PeerCapability::DIRECT_UDP) && stun && stun->mapping() &&
        stun->mapping()->socket()) {
        std::ostringstream name;
        name << context->nsi_ << " CP";
        // Takes the socket over from the STUN mapping, because the NAT mapping belongs to that
        // local port and a new socket would get another. If no socket is handed out, the
        // transceiver stays null and the relays remain as the way to the device.
        const std::shared_ptr<udp::socket> socket = stun->mapping()->socket()->takeSocket();
        if (socket)
            transceiver = TransceiverUDP::createOnSocket(name.str(), socket, context->nsi_.sp,
                                                         capabilitySet(capabilities, PeerCapability::TAGS),
                                                         context->ownIpx_, context->peerIpx_);
    }
    // The transceiver may be null here. The record's state after this call, not the capability
    // bits, decides whether the link counts as direct.
    if (capabilitySet(capabilities, PeerCapability::MICRO_DEVICE))
        record.connectedToUDevice(transceiver);
    record.setAdditional(context->nsi_, context->peerVersion_.role() != 0 ? 1 : 0, capabilities);
    record.deviceInfo() = context->microInfo_;
    // A direct link outranks relays: with both present the result is UDP, and the relays stay in
    // the record. With neither, the earlier success turns into CONNECTION_ERROR, and the result is
    // still FAILURE.
    if (record.state() == ClientPeerConnectData::U_DIRECT) {
        ZLOG_INFO << context->nsi_ << " API: connectTo returns Direct UDP";
        remoteResult_ = ConnectionData::UDP;
    } else if (!record.fbs().empty()) {
        ZLOG_INFO << context->nsi_ << " API: connectTo returns TCP";
        remoteResult_ = ConnectionData::TCP;
    } else {
        std::ostringstream text;
        record.print(text);
        ZLOG_TRACE << context->nsi_ << " Failing: " << text.str();
        remoteReason_ = Event::CONNECTION_ERROR;
    }
}

// Translates LAN errors into the event codes that scoreOf() ranks. An unmapped error becomes
// CONNECTION_ERROR with score 10, so it cannot hide a refusal from the remote side. A new LAN
// error needs an entry here and, to be ranked, one in scoreOf().
int32_t ClientPeerConnectBaseAutomata::localErrorReason(const boost::system::error_code& error)
{
    // The value alone decides, whatever the category.
    switch (static_cast<ZarvoErrc>(error.value())) {
    case ZarvoErrc::deviceNotFound: return Event::MICROSERVER_NOT_KNOWN;
    case ZarvoErrc::retransmissionsExhausted: return Event::CONNECT_TIMEOUT;
    case ZarvoErrc::microserverBusy: return Event::MICROSERVER_BUSY;
    case ZarvoErrc::accessDenied: return Event::ACCESS_DENIED;
    case ZarvoErrc::encryptionMismatch: return Event::ENCRYPTION_MISMATCH;
    case ZarvoErrc::connectionAborted: return Event::LAN_ABORTED;
    case ZarvoErrc::badKeyId: return Event::LAN_BAD_KEY_ID;
    case ZarvoErrc::badKey: return Event::LAN_BAD_KEY;
    case ZarvoErrc::clientLacksCapabilities: return Event::LAN_CLIENT_LACKS_CAPABILITIES;
    case ZarvoErrc::deviceLacksCapabilities: return Event::LAN_DEVICE_LACKS_CAPABILITIES;
    case ZarvoErrc::pskNotSupported: return Event::LAN_NO_PSK_CONNECT;
    default:
        ZLOG_ERROR << "non handled error code " << error.message() << " returning connection error";
        return Event::CONNECTION_ERROR;
    }
}

ClientPeerConnectBaseAutomata::Step ClientPeerConnectBaseAutomata::localConnectEnded(
    const CpLocalConnectEnded& message)
{
    ZLOG_TRACE << "cpLocalConnected";
    if (state_ != RUNNING)
        return Step::ignore("not running");
    const bool written = waiter_->withRecord(
        [this, &message](ClientPeerConnectData& record) { takeLocalResult(message.result(), record); });
    // Same rule as for the remote side: a result that could not be written counts as a user abort,
    // never as a success.
    if (!written) {
        localReason_ = Event::USER_ABORT;
        localResult_ = ConnectionData::FAILURE;
    }
    return maybeFinishConnect();
}

void ClientPeerConnectBaseAutomata::takeLocalResult(const LocalConnectionResult& result,
                                                    ClientPeerConnectData& record)
{
    // Failure is the starting point, so each early return below reports CONNECTION_ERROR unless a
    // more exact reason was set. Success is entered only after the link is in the record.
    localReason_ = Event::CONNECTION_ERROR;
    localResult_ = ConnectionData::FAILURE;
    if (const auto* error = std::get_if<boost::system::error_code>(&result)) {
        localReason_ = localErrorReason(*error);
        return;
    }
    if (const auto* legacy = std::get_if<LocalLegacyResult>(&result)) {
        record.deviceInfo() = legacy->deviceInfo;
        const auto link = boost::make_shared<UZarvoConnection>(deviceId_);
        // The device info is already stored at this point and stays there if the link fails; a
        // later remote success overwrites it.
        if (link->connectLocal(legacy->endpoint)) {
            record.connectedToLegacyDevice(link);
            localReason_ = SUCCEEDED_REASON;
            localResult_ = ConnectionData::UDP;
        }
        return;
    }
    boost::shared_ptr<CryptoHelper> helper;
    boost::asio::ip::udp::endpoint device;
    if (const auto* unencrypted = std::get_if<LocalUnencryptedResult>(&result)) {
        const auto crypto = CryptoContext::create();
        // The data phase goes unprotected on this path, but the framing still expects a crypto
        // helper, so one is made over a null-data context.
        crypto->setDataMode(CryptoContext::CRYPT_W_NULL_DATA);
        helper = CryptoHelper::createHelper(crypto, unencrypted->nsi, protocolVersion());
        record.deviceInfo() = unencrypted->deviceInfo;
        device = unencrypted->endpoint;
    } else if (const auto* psk = std::get_if<LocalPskResult>(&result)) {
        // Reuses the crypto context that the key exchange produced. The version is fixed at 2
        // here, whatever protocolVersion() yields for the other paths.
        helper = CryptoHelper::createHelper(psk->cryptoContext, psk->nsi, 2);
        record.deviceInfo() = psk->deviceInfo;
        device = psk->endpoint;
    } else {
        return;
    }
    // The data phase runs on a fresh socket, not the one of the exchange;
    // without one (no descriptor left, say) the LAN path is of no use.
    const boost::shared_ptr<TransceiverUDP> transceiver = TransceiverUDP::create("micro", true, device);
    // Tested before the helper and the link are stored, so a failed socket leaves the record free
    // for the remote attempt.
    if (!transceiver->isOpenConn())
        return;
    record.setCryptoHelper(helper);
    record.connectedToUDevice(transceiver);
    localReason_ = SUCCEEDED_REASON;
    localResult_ = ConnectionData::UDP;
}

// Called after each report. A success on either side finishes at once; two failures finish with
// the better reason, and otherwise the race waits. If the LAN side says MICROSERVER_NOT_KNOWN (40)
// and the remote side CONNECT_TIMEOUT (10), the caller gets MICROSERVER_NOT_KNOWN. The LAN reason
// is listed first and so wins a tie.
ClientPeerConnectBaseAutomata::Step ClientPeerConnectBaseAutomata::maybeFinishConnect() const
{
    if (isImediatelyEndReason(localReason_))
        return Step::finish(localReason_, localResult_);
    if (isImediatelyEndReason(remoteReason_))
        return Step::finish(remoteReason_, remoteResult_);
    if (localReason_ != PENDING_REASON && remoteReason_ != PENDING_REASON)
        return Step::finish(findBestErrorReason({localReason_, remoteReason_}), ConnectionData::FAILURE);
    return Step::wait();
}

void ClientPeerConnectBaseAutomata::writeReason(int32_t reason)
{
    waiter_->withRecord([reason](ClientPeerConnectData& record) { record.setReason(reason); });
}

// True for success alone. The listed failures differ from the default branch just in leaving no
// trace line, so a failure never ends the race while the other attempt is pending. The range test
// relies on the numeric order of the event codes from SELF_SIGNED_NOT_ALLOWED to LAN_BAD_KEY.
bool ClientPeerConnectBaseAutomata::isImediatelyEndReason(int32_t reason)
{
    switch (reason) {
    case SUCCEEDED_REASON: return true;
    case PENDING_REASON:
    case Event::CONNECTION_ERROR:
    case Event::ACCESS_DENIED:
    case Event::MICROSERVER_NOT_KNOWN:
    case Event::ENCRYPTION_MISMATCH:
    case Event::MICROSERVER_BUSY: return false;
    default:
        if (reason >= Event::SELF_SIGNED_NOT_ALLOWED && reason <= Event::LAN_BAD_KEY)
            return false;
        ZLOG_TRACE << "Unknown status " << reason;
        return false;
    }
}

ClientPeerConnectBaseAutomata::Step ClientPeerConnectBaseAutomata::connectTimeout() const
{
    if (state_ != RUNNING)
        return Step::ignore("not running");
    // A reason already reported may say more than the timeout. With ACCESS_DENIED from the LAN
    // side (50) and the remote side pending (-5), ACCESS_DENIED is returned; with both pending,
    // CONNECT_TIMEOUT (10) is. Listed first, the timeout also wins a tie against CONNECTION_ERROR.
    return Step::finish(findBestErrorReason({Event::CONNECT_TIMEOUT, localReason_, remoteReason_}),
                        ConnectionData::FAILURE);
}

ClientPeerConnectBaseAutomata::Step ClientPeerConnectBaseAutomata::userAbortConnect() const
{
    if (state_ != RUNNING)
        return Step::ignore("not running");
    // An abort is not weighed against earlier failures: USER_ABORT is the reason, whatever the
    // attempts have reported.
    return Step::finish(Event::USER_ABORT, ConnectionData::FAILURE);
}

void ClientPeerConnectBaseAutomata::stop()
{
    // Dropping the LAN attempt does not harm a LAN link that has just won, since its data phase
    // runs on a socket of its own. The pointer is null if the start failed early, and the reset
    // then does nothing.
    localConnection_.reset();
    // Only a remote attempt that has not reported needs the abort. If its success crosses the
    // abort on the way, remoteConnectEnded() finds the race finished and stops the relays.
    if (remoteReason_ == PENDING_REASON)
        sendMessage(CpAbortConnect::create(AutomataId(REMOTE_AUTOMATA_LETTER, nsiCP_, 0)));
}

} // namespace zarvo
