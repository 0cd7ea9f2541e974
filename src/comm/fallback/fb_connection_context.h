// FallbackConnectionContext: what one relay path is to try (gateway, id, the
// device connection's NSI and keys) and, once the relay handshake has been
// accepted, what the gateway answered. Shared by its creator, the relay
// connection and the handshake code, which writes the answer back into it.
#pragma once

#include "comm/packet/nsi.h"
#include "util/gateway_connection_id.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

namespace zarvo {

class CryptoContext;

// The role of this end of a relay connection.
enum FallbackPeerType : uint32_t { FB_PEER_CLIENT = 1, FB_PEER_SERVER = 2 };

// The relay kinds of the GW_CONN_U nonce.
enum FallbackType : uint8_t { ZP_GW_CONN_U_TYPE_TCP = 0, ZP_GW_CONN_U_TYPE_WEBSOCKET = 1 };

struct FallbackConnectionContext
{
    typedef boost::shared_ptr<FallbackConnectionContext> Ptr;

    // The relay flags bits of the GW_CONN_U nonce.
    enum Flags : uint8_t { RELIABLE = 1, KEEPALIVE = 2, Client = 4, Server = 8 };

    static Ptr createTcpContext(const NSI& nsi, const GatewayConnectionId& gwConnId,
                                const boost::asio::ip::tcp::endpoint& tcpEndpoint, FallbackPeerType peerType,
                                const boost::shared_ptr<CryptoContext>& cryptoContext);
    static Ptr createUnencryptedWebsocketContext(const NSI& nsi, const GatewayConnectionId& gwConnId,
                                                 const std::string& websocketUrl, FallbackPeerType peerType,
                                                 const boost::shared_ptr<CryptoContext>& cryptoContext);

    // The three answers every relay connection gives from its context; open
    // is whether the connection is in its data phase.
    bool isReliable(bool open) const;
    bool requiresKeepAlive() const;
    bool isMicroTcpFallback() const { return microTcpFallback; }

    NSI nsi;
    GatewayConnectionId gwConnId;
    uint8_t version = 2;
    bool encrypted = false;
    FallbackPeerType peerType = FB_PEER_CLIENT;
    boost::asio::ip::tcp::endpoint tcpEndpoint{boost::asio::ip::address_v4::any(), 0};
    std::string websocketUrl;
    boost::shared_ptr<CryptoContext> cryptoContext;
    uint8_t localFbFlags = 0;
    uint8_t localFbType = ZP_GW_CONN_U_TYPE_TCP;
    uint8_t remoteFbFlags = 0;
    uint8_t remoteFbType = 0;
    bool microTcpFallback = false;
};

} // namespace zarvo
