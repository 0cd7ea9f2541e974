// A relay gateway for tests, on 127.0.0.1. Each connection sends one relay
// handshake; the gateway checks a GW_CONN with OpenSSL directly (the CERT's
// public key opens the 0x0015 block, the gateway's key opens the 0x0026
// block, both must hold the relay identity) and answers as scripted. After
// the handshake it pairs a client (role bit 4; a GW_CONN is always a client)
// and a server (role bit 8) with the same gateway connection id and forwards
// packets between them; an unpaired connection gets its packets echoed. It
// also takes relay connections over websocket when asked to listen for them,
// one packet per message, paired with the TCP ones alike.
#pragma once

#include "support/relay_packets.h"
#include "support/scripted_tcp_peer.h"

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zarvo {

class WebsocketServerConnection;
class WebsocketServerManager;

class RelayGateway
{
public:
    struct Script
    {
        // silence keeps the connection open without answering; hangUp
        // closes it instead of answering.
        enum Answer { gwConnU, echoRequest, silence, hangUp };
        Answer answer = gwConnU;
        // The relay kind and flags of a GW_CONN_U answer.
        uint8_t kind = 0;
        uint8_t flags = 1;
        // Answer with another gateway connection id than the request's.
        bool wrongId = false;
        // Reset the TCP connection right after the answer.
        bool resetAfterAnswer = false;
        // The gateway's private key, which opens a GW_CONN's 0x0026 block.
        std::string keyPemPath;
    };

    explicit RelayGateway(Script script);
    ~RelayGateway();

    boost::asio::ip::tcp::endpoint tcpEndpoint() const { return tcp_->endpoint(); }
    // Starts the websocket side on a free loopback port; its URL, empty
    // when it cannot listen.
    std::string listenWebsocket();
    // Handshakes answered, and GW_CONN requests that failed a check.
    int answered() const { return answered_; }
    int rejected() const { return rejected_; }
    // Connections whose socket the client side has closed.
    int ended() const { return ended_; }
    // Client and server connections paired so far.
    int paired() const { return paired_; }

    // The answer to one handshake request; empty when it is not answered.
    RelayBytes answer(const RelayBytes& request);

private:
    typedef std::function<void(const RelayBytes&)> Sink;
    struct Link
    {
        std::string id;
        uint8_t role = 0;
        Sink sink;
        std::shared_ptr<Link> partner;
    };

    void serveTcp(ScriptedTcpPeer::Socket& socket);
    RelayBytes answerGwConn(const RelayBytes& request);
    RelayBytes answerGwConnU(const RelayBytes& request);
    // The gateway connection id and role bit of a GW_CONN_U request.
    static bool pairing(const RelayBytes& request, std::string& id, uint8_t& role);
    // The relay identity a GW_CONN's signed block holds; empty when the
    // request is not shaped as one or the block does not open.
    static RelayBytes signedIdentity(const RelayBytes& request);
    struct WebsocketSide;
    static void acceptWebsocket(const std::shared_ptr<WebsocketSide>& side);
    static void receiveWebsocket(const std::shared_ptr<WebsocketSide>& side,
                                 const boost::shared_ptr<WebsocketServerConnection>& connection,
                                 const std::shared_ptr<Link>& link);
    void serveWebsocket(const boost::shared_ptr<WebsocketServerConnection>& connection, const RelayBytes& packet,
                        std::shared_ptr<Link>& link);
    std::shared_ptr<Link> join(const std::string& id, uint8_t role, Sink sink);
    void leave(const std::shared_ptr<Link>& link);
    void forward(const std::shared_ptr<Link>& link, const RelayBytes& packet);

    Script script_;
    std::atomic<int> answered_{0};
    std::atomic<int> rejected_{0};
    std::atomic<int> ended_{0};
    std::atomic<int> paired_{0};
    std::mutex mutex_;
    std::multimap<std::string, std::shared_ptr<Link>> links_;
    std::unique_ptr<ScriptedTcpPeer> tcp_;
    std::shared_ptr<WebsocketSide> websocket_;
};

} // namespace zarvo
