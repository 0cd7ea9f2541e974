/*
 * Serves relay handshakes over TCP and websocket, then forwards packets between paired
 * connections. On either transport a handshake goes to answer; once its reply is sent, pairing
 * reads the id and role from the request and join registers a Link whose sink writes to that
 * connection. Later packets go through forward to the partner's sink, or back to the sender's own
 * when it has no partner. TCP runs as a blocking script per connection, websocket as a chain of
 * receive completions. Both share links_, guarded by mutex_, and the atomic counters.
 */
#include "support/relay_gateway.h"

#include "comm/websocket/server/websocket_server_connection.h"
#include "comm/websocket/server/websocket_server_manager.h"
#include "support/relay_rsa.h"
#include "support/startup_external_peer.h"
#include "util/buffer.h"

#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

namespace zarvo {

namespace {

constexpr std::size_t headerLength = 24;
constexpr std::size_t identityLength = 36;
constexpr uint8_t gwConnType = 21;
constexpr uint8_t gwConnUType = 23;
constexpr std::size_t rsaBlock = 128;
constexpr uint8_t clientRole = 0x04;
// Room for any relay packet in one websocket message.
constexpr std::size_t websocketMessage = 65536 + 64;

uint16_t get16(const RelayBytes& bytes, std::size_t at) { return uint16_t((bytes[at] << 8) | bytes[at + 1]); }

// Reads three big-endian numbers from bytes 0-3, 4-7 and 16-23, so the packet must hold the full
// 24-byte header, which answer has checked.
NSI nsiOf(const RelayBytes& packet)
{
    NSI nsi;
    for (int i = 0; i < 4; ++i) {
        nsi.cp = (nsi.cp << 8) | packet[i];
        nsi.sp = (nsi.sp << 8) | packet[4 + i];
    }
    for (int i = 0; i < 8; ++i)
        nsi.co = (nsi.co << 8) | packet[16 + i];
    return nsi;
}

GatewayConnectionId idFrom(const RelayBytes& identity)
{
    GatewayConnectionId id;
    const RelayBytes bytes(identity.begin() + 16, identity.begin() + identityLength);
    const IBuffer in(bytes);
    id.decode(in);
    return id;
}

// The payload at `at`: its whole bytes, or empty when it overruns the packet.
RelayBytes payloadAt(const RelayBytes& packet, std::size_t at)
{
    // The first test keeps the read of the length field inside the packet; a length below 4 would
    // not cover its own head. In a 66-byte packet a payload of length 42 at offset 24 just fits,
    // and 43 gives an empty result.
    if (at + 4 > packet.size() || get16(packet, at + 2) < 4 || at + get16(packet, at + 2) > packet.size())
        return {};
    return RelayBytes(packet.begin() + at, packet.begin() + at + get16(packet, at + 2));
}

// The writing end of a relay TCP connection, which a partner's forwarding
// reaches only while the connection's script runs.
struct RelayTcpWriting
{
    std::mutex mutex;
    bool open = true;
};

} // namespace

// Websocket completions run on the process-wide io service and may come
// after the gateway has gone: they reach it only while it lives.
struct RelayGateway::WebsocketSide
{
    std::mutex mutex;
    RelayGateway* gateway = nullptr;
    boost::shared_ptr<WebsocketServerManager> manager;
};

RelayGateway::RelayGateway(Script script) : script_(std::move(script))
{
    tcp_ = std::make_unique<ScriptedTcpPeer>([this](ScriptedTcpPeer::Socket& socket) { serveTcp(socket); });
}

RelayGateway::~RelayGateway()
{
    if (websocket_) {
        {
            // Taking the lock waits out a completion that is using the gateway; each later one
            // finds null and returns.
            std::lock_guard<std::mutex> lock(websocket_->mutex);
            websocket_->gateway = nullptr;
        }
        websocket_->manager->stop();
        websocket_->manager->cleanup();
    }
    tcp_.reset();
}

std::string RelayGateway::listenWebsocket()
{
    const uint16_t port = ExternalPeer::freeLoopbackPort(ExternalPeer::Protocol::tcp);
    auto side = std::make_shared<WebsocketSide>();
    side->gateway = this;
    side->manager = boost::make_shared<WebsocketServerManager>(port);
    if (!side->manager->start())
        return {};
    // Set only after a successful start, so the destructor stops no manager that failed to start.
    websocket_ = side;
    acceptWebsocket(side);
    return "ws://127.0.0.1:" + std::to_string(port) + "/";
}

void RelayGateway::acceptWebsocket(const std::shared_ptr<WebsocketSide>& side)
{
    // The handler holds the side, not the gateway, so it may run after the gateway has gone. Each
    // accepted connection arms the next accept; an error ends the chain.
    side->manager->asyncAccept(
        [side](const boost::system::error_code& error, const boost::shared_ptr<WebsocketServerConnection>& connection) {
            if (error)
                return;
            receiveWebsocket(side, connection, nullptr);
            acceptWebsocket(side);
        });
}

void RelayGateway::receiveWebsocket(const std::shared_ptr<WebsocketSide>& side,
                                    const boost::shared_ptr<WebsocketServerConnection>& connection,
                                    const std::shared_ptr<Link>& link)
{
    const auto buffer = std::make_shared<RelayBytes>(websocketMessage);
    connection->asyncRecvPacket(
        buffer->data(), buffer->size(),
        [side, connection, buffer, current = link](const boost::system::error_code& error,
                                                   std::size_t length) mutable {
            std::lock_guard<std::mutex> lock(side->mutex);
            if (!side->gateway)
                return;
            if (error) {
                if (current)
                    side->gateway->leave(current);
                ++side->gateway->ended_;
                return;
            }
            buffer->resize(length);
            side->gateway->serveWebsocket(connection, *buffer, current);
            // Armed with the lock held, so the completion must not run inside this call: the mutex
            // is not recursive. Passing current on carries a Link just made by serveWebsocket to
            // the next message.
            receiveWebsocket(side, connection, current);
        });
}

void RelayGateway::serveWebsocket(const boost::shared_ptr<WebsocketServerConnection>& connection,
                                  const RelayBytes& packet, std::shared_ptr<Link>& link)
{
    if (link) {
        forward(link, packet);
        return;
    }
    const RelayBytes reply = answer(packet);
    if (reply.empty())
        return;
    ++answered_;
    const Sink send = [connection](const RelayBytes& bytes) {
        connection->asyncSendPacket(bytes.data(), bytes.size(), [](const boost::system::error_code&) {});
    };
    // The reply goes out before join shows the sink to a partner, so no forwarded packet is sent
    // ahead of the handshake answer.
    send(reply);
    std::string id;
    uint8_t role = 0;
    // The result can be ignored: on failure id stays empty and role 0, and join stores the link
    // without seeking a partner. An echoed request that is no handshake thus gets its later
    // packets echoed too.
    pairing(packet, id, role);
    link = join(id, role, send);
}

RelayBytes RelayGateway::answer(const RelayBytes& request)
{
    // Past this check the header bytes can be read freely, also in pairing, which runs only after
    // a non-empty answer.
    if (request.size() < headerLength)
        return {};
    if (script_.answer == Script::silence || script_.answer == Script::hangUp)
        return {};
    if (script_.answer == Script::echoRequest)
        return request;
    return request[8] == gwConnType ? answerGwConn(request) : answerGwConnU(request);
}

bool RelayGateway::pairing(const RelayBytes& request, std::string& id, uint8_t& role)
{
    if (request[8] == gwConnType) {
        const RelayBytes identity = signedIdentity(request);
        if (identity.empty())
            return false;
        id = idFrom(identity).toString();
        role = clientRole;
        return true;
    }
    const RelayBytes nonce = payloadAt(request, headerLength);
    if (request[8] != gwConnUType || nonce.size() < 4 + 2 + identityLength || nonce[0] != relayNonceType)
        return false;
    id = idFrom(RelayBytes(nonce.begin() + 6, nonce.begin() + 6 + identityLength)).toString();
    // Keeps the two role bits alone: flags 0x05 give 4, a client, and 0x09 give 8, a server. Zero
    // leaves the link unpaired.
    role = nonce[5] & 0x0C;
    return true;
}

RelayBytes RelayGateway::signedIdentity(const RelayBytes& request)
{
    const RelayBytes cert = payloadAt(request, headerLength);
    const RelayBytes signedPart = payloadAt(request, headerLength + cert.size());
    // The signed payload is a 4-byte head, the 2-byte code and one 128-byte block, 134 in all. Its
    // size is tested before get16 reads the code.
    if (cert.size() <= 5 || cert[0] != relayCertType || signedPart.size() != 6 + rsaBlock ||
        get16(signedPart, 4) != 0x0015)
        return {};
    const RelayBytes der(cert.begin() + 5, cert.end());
    const auto nonce = rsaOpenSignedBlock(der, RelayBytes(signedPart.begin() + 6, signedPart.end()));
    if (!nonce || nonce->size() != 4 + identityLength)
        return {};
    return RelayBytes(nonce->begin() + 4, nonce->end());
}

RelayBytes RelayGateway::answerGwConnU(const RelayBytes& request)
{
    const RelayBytes nonce = payloadAt(request, headerLength);
    if (nonce.size() < 4 + 2 + identityLength || nonce[0] != relayNonceType)
        return {};
    GatewayConnectionId gwId = idFrom(RelayBytes(nonce.begin() + 6, nonce.begin() + 6 + identityLength));
    // Changes the id in the answer alone; pairing reads the request, so the connection still pairs
    // under the id it asked for.
    if (script_.wrongId)
        gwId.generateId();
    return relayPacket(gwConnUType, nsiOf(request),
                       {relayPayload(relayNonceType, gwConnUNonce(script_.kind, script_.flags, nsiOf(request), gwId))});
}

RelayBytes RelayGateway::answerGwConn(const RelayBytes& request)
{
    const RelayBytes identity = signedIdentity(request);
    const RelayBytes cert = payloadAt(request, headerLength);
    // Follows the certificate and the 134-byte signed payload: after a 600-byte certificate
    // payload it starts at 24 + 600 + 134 = 758.
    const RelayBytes sealedPart = payloadAt(request, headerLength + cert.size() + 6 + rsaBlock);
    if (identity.empty() || sealedPart.size() != 6 + rsaBlock || get16(sealedPart, 4) != 0x0026) {
        ++rejected_;
        return {};
    }
    const auto sealedNonce =
        rsaOpenSealedBlock(script_.keyPemPath, RelayBytes(sealedPart.begin() + 6, sealedPart.end()));
    // The opened nonce is 72 bytes: a 4-byte head, the identity and 32 more that are counted but
    // not compared. The identity must equal the signed one, which ties the two blocks together.
    if (!sealedNonce || sealedNonce->size() != 4 + identityLength + 32 ||
        !std::equal(identity.begin(), identity.end(), sealedNonce->begin() + 4)) {
        ++rejected_;
        return {};
    }
    GatewayConnectionId gwId = idFrom(identity);
    if (script_.wrongId)
        gwId.generateId();
    const RelayBytes der(cert.begin() + 5, cert.end());
    // Sealed with the key of the request's own certificate, so only the holder of its private key
    // can read the answer. The plaintext is 4 + 36 = 40 bytes, within the 86 that OAEP with SHA-1
    // leaves in a 128-byte block.
    const auto sealed = rsaSealBlock(der, relayPayload(relayNonceType, relayIdentity(nsiOf(request), gwId)));
    return relayPacket(gwConnType, nsiOf(request), {relayCryptoPayload(0x0026, *sealed)});
}

void RelayGateway::serveTcp(ScriptedTcpPeer::Socket& socket)
{
    const RelayBytes request = ScriptedTcpPeer::readPacket(socket);
    const RelayBytes reply = answer(request);
    std::shared_ptr<Link> link;
    if (!reply.empty()) {
        ++answered_;
        ScriptedTcpPeer::writeAll(socket, reply);
        if (script_.resetAfterAnswer) {
            boost::system::error_code ignored;
            // A linger time of zero makes close send a reset instead of an orderly end.
            socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
            socket.close(ignored);
            ++ended_;
            return;
        }
        std::string id;
        uint8_t role = 0;
        pairing(request, id, role);
        const auto writing = std::make_shared<RelayTcpWriting>();
        link = join(id, role, [&socket, writing](const RelayBytes& packet) {
            // Held over the write, so that the end of serveTcp waits for a write in progress; the
            // socket reference is used only while open is set.
            std::lock_guard<std::mutex> lock(writing->mutex);
            if (writing->open)
                ScriptedTcpPeer::writeAll(socket, packet);
        });
        for (RelayBytes packet = ScriptedTcpPeer::readPacket(socket); !packet.empty();
             packet = ScriptedTcpPeer::readPacket(socket))
            forward(link, packet);
        leave(link);
        // A partner may have taken this sink just before the leave; the
        // socket closes once this returns.
        std::lock_guard<std::mutex> lock(writing->mutex);
        writing->open = false;
    }
    if (script_.answer == Script::hangUp) {
        boost::system::error_code ignored;
        // Ends only the sending side: the client reads end of stream, while the drain below still
        // waits for the client to close before ended_ counts it.
        socket.shutdown(ScriptedTcpPeer::Socket::shutdown_send, ignored);
    }
    ScriptedTcpPeer::drainUntilClosed(socket);
    ++ended_;
}

std::shared_ptr<RelayGateway::Link> RelayGateway::join(const std::string& id, uint8_t role, Sink sink)
{
    auto link = std::make_shared<Link>();
    link->id = id;
    link->role = role;
    link->sink = std::move(sink);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!id.empty() && role != 0) {
        auto range = links_.equal_range(id);
        for (auto it = range.first; it != range.second; ++it) {
            // Equal ids keep their order of joining: with two clients waiting, a new server gets
            // the older one, and the other stays unpaired.
            if (!it->second->partner && it->second->role != role) {
                link->partner = it->second;
                it->second->partner = link;
                ++paired_;
                break;
            }
        }
    }
    links_.emplace(id, link);
    return link;
}

void RelayGateway::leave(const std::shared_ptr<Link>& link)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Partners own each other, so both pointers are cleared, or the two links would keep each
    // other alive. The one left behind is echoed again and can be paired anew.
    if (link->partner)
        link->partner->partner.reset();
    link->partner.reset();
    auto range = links_.equal_range(link->id);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == link) {
            links_.erase(it);
            return;
        }
    }
}

void RelayGateway::forward(const std::shared_ptr<Link>& link, const RelayBytes& packet)
{
    Sink sink;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied under the lock but called after its release: a blocking write then holds up no
        // join or leave, and the copy stays callable if the partner leaves meanwhile.
        sink = link->partner ? link->partner->sink : link->sink;
    }
    sink(packet);
}

} // namespace zarvo
