// ClientPeerConnectAutomata: the remote half of one connect, at (99, NSI
// client part, 0). It asks the controller for the device over UDP (every
// address of the device id, every configured port) and over a websocket at
// once, analyses the local NAT with STUN meanwhile, completes the key exchange
// over the path that answered first, and reports exactly once to the race
// with CpRemoteConnectEnded: the context, relays and crypto helper on
// success, an event code on failure. Every entry point runs under the
// automaton's recursive lock.
#pragma once

#include "app/common/connection/connectiondata.h"
#include "comm/handshake/retransmission.h"
#include "framework/automata.h"
#include "framework/facademessage.h"
#include "framework/message.h"
#include "util/zarvoendpoint.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

class ClientPeer;
class NetworkChannel;

namespace zarvo {

class Certificate;
class CryptoHelper;
class PeerCapability;
class Facade;
class FacadeContextCP_SP;
namespace stun {
class StunClient;
}
class WebsocketClientConnection;

// A capability bit counts only when it is defined and set.
bool capabilitySet(const PeerCapability& capabilities, uint32_t bit);

// A handshake message on its way to a network channel.
class FacadeMessageImpl : public FacadeMessage
{
public:
    FacadeMessageImpl(const boost::shared_ptr<Facade>& facade, const AutomataId& id);
    static boost::shared_ptr<FacadeMessageImpl> create(const boost::shared_ptr<Facade>& facade, const AutomataId& id);
};

// The timer of one sent request, with its own resend budget: every endpoint
// that gets a copy of a request counts its resends apart.
class CpRetransmitMessage : public Message
{
public:
    CpRetransmitMessage(const AutomataId& id, const boost::shared_ptr<FacadeMessage>& message,
                        const Retransmission& timing, const boost::weak_ptr<NetworkChannel>& channel);
    // Copies the timing limits of the context, starting from its first interval.
    static boost::shared_ptr<CpRetransmitMessage> create(const AutomataId& id,
                                                         const boost::shared_ptr<FacadeMessage>& message,
                                                         const Retransmission& context,
                                                         const boost::weak_ptr<NetworkChannel>& channel);

    Retransmission& retransmission() { return retransmission_; }
    const boost::shared_ptr<FacadeMessage>& message() const { return message_; }
    boost::shared_ptr<NetworkChannel> channel() const { return channel_.lock(); }

private:
    Retransmission retransmission_;
    boost::shared_ptr<FacadeMessage> message_;
    boost::weak_ptr<NetworkChannel> channel_;
};

// The NAT analysis may run no longer.
class CpStunTimeoutMessage : public Message
{
public:
    explicit CpStunTimeoutMessage(const AutomataId& id);
    static boost::shared_ptr<CpStunTimeoutMessage> create(const AutomataId& id);
};

// The remote attempt's one report to the race.
class CpRemoteConnectEnded : public Message
{
public:
    explicit CpRemoteConnectEnded(const AutomataId& id);
    static boost::shared_ptr<CpRemoteConnectEnded> create(const AutomataId& id);

    const boost::shared_ptr<FacadeContextCP_SP>& context() const { return context_; }
    const ConnectionData::FallbackSet& fallbackConnections() const { return fallbackConnections_; }
    const boost::shared_ptr<CryptoHelper>& cryptoHelper() const { return cryptoHelper_; }
    int32_t errorCode() const { return errorCode_; }
    const std::shared_ptr<stun::StunClient>& stunClient() const { return stunClient_; }

    void setContext(const boost::shared_ptr<FacadeContextCP_SP>& context) { context_ = context; }
    void setFallbackConnections(const ConnectionData::FallbackSet& relays) { fallbackConnections_ = relays; }
    void setCryptoHelper(const boost::shared_ptr<CryptoHelper>& helper) { cryptoHelper_ = helper; }
    void setErrorCode(int32_t code) { errorCode_ = code; }
    void setStunClient(const std::shared_ptr<stun::StunClient>& client) { stunClient_ = client; }

private:
    boost::shared_ptr<FacadeContextCP_SP> context_;
    ConnectionData::FallbackSet fallbackConnections_;
    boost::shared_ptr<CryptoHelper> cryptoHelper_;
    int32_t errorCode_ = 0;
    std::shared_ptr<stun::StunClient> stunClient_;
};

class ClientPeerConnectAutomata : public Automata, public boost::enable_shared_from_this<ClientPeerConnectAutomata>
{
public:
    enum state_t : int {
        RC_CREATED = 0,
        RC_REQUESTING = 1,
        RC_AWAIT_STUN = 2,
        RC_CONNECT_SENT = 3,
        RC_CONNECTED = 4,
        RC_FAILED = 5,
        RC_ABORTED = 6
    };

    static boost::shared_ptr<ClientPeerConnectAutomata> create(ClientPeer* clientPeer, const std::string& deviceId,
                                                               uint32_t nsiCP,
                                                               const std::shared_ptr<Certificate>& certificate,
                                                               uint8_t protocolVersion);
    ~ClientPeerConnectAutomata() override;

    // Once, on the caller's thread.
    void startConnect();
    void event(boost::shared_ptr<Message> message) override;
    void close() override;

    const boost::shared_ptr<FacadeContextCP_SP>& context() const { return context_; }
    int state() const { return state_; }

private:
    // What one event made of the automaton, handed to transition(): a move to
    // a state, no change (handled, the attempt goes on), or nothing at all.
    struct Step
    {
        enum Kind { MOVE, STAY, IGNORE } kind;
        state_t next = RC_CREATED;
        int32_t errorCode = 0; // the failure end's code, moving to RC_FAILED
        const char* why = "";  // why an event was ignored

        static Step moveTo(state_t next) { return {MOVE, next}; }
        static Step fail(int32_t code) { return {MOVE, RC_FAILED, code}; }
        static Step stay() { return {STAY}; }
        static Step ignore(const char* why) { return {IGNORE, RC_CREATED, 0, why}; }
    };
    // A message's handler, found by the message's exact type.
    typedef Step (ClientPeerConnectAutomata::*MessageHandler)(const boost::shared_ptr<Message>&);
    struct Route;
    static const Route* routeOf(const Message& message);

    ClientPeerConnectAutomata(ClientPeer* clientPeer, const std::string& deviceId, uint32_t nsiCP,
                              const std::shared_ptr<Certificate>& certificate, uint8_t protocolVersion);

    // The one place the state changes: every handler ends here. A move runs
    // the next state's entry action; an ignored event leaves a trace line.
    void transition(const char* event, const Step& step);
    void enter(state_t state, int32_t errorCode);
    static const char* stateName(int state);
    std::chrono::steady_clock::time_point timerNow() const;

    Step start();
    void startStunAnalysis();
    void startDnsResolving();
    // The completions of the asynchronous starts; each takes the lock.
    void dnsIsResolved(const boost::system::error_code& error,
                       const boost::asio::ip::udp::resolver::results_type& results);
    Step requestResolvedControllers(const boost::system::error_code& error,
                                    const boost::asio::ip::udp::resolver::results_type& results);
    void startWebsocketConnect();
    void websocketConnected(const boost::system::error_code& error);
    Step requestOverWebsocket(const boost::system::error_code& error);
    bool sendCpReqSp(const boost::weak_ptr<NetworkChannel>& channel, const Endpoint& endpoint);
    void armRetransmission(const boost::shared_ptr<FacadeMessage>& message,
                           const boost::weak_ptr<NetworkChannel>& channel, int intervalMs);
    Step handleRetransmitMessage(const boost::shared_ptr<Message>& message);
    int noResponseCode() const;
    Step handleCpReqSpResponse(const boost::shared_ptr<Message>& message);
    // The event code of the context's refusal status.
    int refusalCode() const;
    // The identity and root-store checks of the controller's certificate.
    void checkCertificate(const std::shared_ptr<Certificate>& certificate);
    void armStunTimeout();
    Step stunTimedOut(const boost::shared_ptr<Message>& message);
    void stunAnalysisDone();
    Step stunEnded();
    void enterConnectSent();
    // The failure end: the race hears the code.
    void handleError(int code);
    Step abortConnect(const boost::shared_ptr<Message>& message);

    void sendCpConnSpReq();
    Step handleCpConnSpResponse(const boost::shared_ptr<Message>& message);
    void logConnected() const;
    // The success end: the race gets the context, relays and crypto helper.
    void handleConnected();
    ConnectionData::FallbackSet createFallbackConnections();
    boost::shared_ptr<CryptoHelper> createCryptoHelper();
    void closeWebsocket();

    boost::shared_ptr<FacadeContextCP_SP> context_;
    ClientPeer* const peer_;
    const std::shared_ptr<Certificate> certificate_;
    const uint32_t nsiCP_;
    const std::string spID_;
    std::shared_ptr<stun::StunClient> stunClient_;
    bool stunDone_ = false;
    bool cpReqSpDone_ = false;
    bool closed_ = false;
    Endpoint spEndpoint_;
    boost::shared_ptr<Facade> rspFacade_;
    boost::shared_ptr<Facade> reqFacade_;
    std::set<boost::asio::ip::udp::endpoint> controllerEndpoints_;
    boost::asio::ip::udp::resolver resolver_;
    const std::chrono::steady_clock::time_point startTime_;
    // Written by transition() alone; read by other threads for diagnostics.
    std::atomic<int> state_{RC_CREATED};
    boost::shared_ptr<WebsocketClientConnection> wsConnection_;
};

} // namespace zarvo
