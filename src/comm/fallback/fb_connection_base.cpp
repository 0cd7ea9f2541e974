/*
 * Builds and checks the handshake packets that tie a fallback connection to its NSI and gateway
 * connection id. Building writes these values into a nonce payload, either in the open or as one
 * signed and one encrypted nonce, and returns the encoded bytes or boost::none. Verifying starts
 * from a packet whose header is already parsed, reads its payloads, extracts the nonce and
 * compares the identity in it with the context's own. Context is used as a pointer, so flags and
 * types stored through it outlast the call. Writers and readers must keep the same field order,
 * since the nonce carries no field names.
 */
#include "comm/fallback/fb_connection_base.h"

#include "base/log.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadnonce.h"
#include "comm/packet/payloadtypedbuf.h"
#include "comm/packet/zarvopacketph.h"
#include "crypto/cryptocontext.h"
#include "crypto/random.h"
#include "util/buffer.h"

#include <memory>
#include <sstream>

ZARVO_LOG_MODULE(FALLBACK);

namespace zarvo {

namespace {

// Room for any handshake nonce; writes beyond it fail instead of overflowing.
constexpr std::size_t nonceBufferSize = 65536;
// NSI client, server and controller part, then the gateway connection id.
constexpr std::size_t identityLength = 4 + 4 + 8 + GatewayConnectionId::idLength;
constexpr std::size_t gwConnRandomLength = 32;

// Fixes the order of the identity fields for both handshake kinds; readIdentity() must mirror it.
// The && chain stops at the first write that fails.
bool writeIdentity(OBuffer& out, const FallbackConnectionContext& context)
{
    return out.write(context.nsi.cp) && out.write(context.nsi.sp) && out.write(context.nsi.co) &&
           out.write(context.gwConnId);
}

// Reads the identity of an answer's nonce; false when the body is short.
bool readIdentity(const IBuffer& in, NSI& nsi, GatewayConnectionId& id)
{
    return in.read(nsi.cp) && in.read(nsi.sp) && in.read(nsi.co) && in.read(id);
}

// The NSI is compared first, so when both values differ only the NSI mismatch is logged. Both must
// equal what this side holds, so an answer for another connection is refused.
bool identityMatches(const std::string& name, const FallbackConnectionContext& context, const NSI& nsi,
                     const GatewayConnectionId& id)
{
    ZLOG_DEBUG << name << " Received: " << nsi;
    if (nsi != context.nsi) {
        ZLOG_WARN << name << " NSI's don't match, my: " << context.nsi << " recvd: " << nsi;
        return false;
    }
    if (id != context.gwConnId) {
        ZLOG_WARN << name << " GWconnID's don't match";
        return false;
    }
    return true;
}

// Any other peer type gives 0, which leaves the flags unchanged when it is OR-ed into them.
uint8_t roleFlag(FallbackPeerType peerType)
{
    if (peerType == FB_PEER_CLIENT)
        return FallbackConnectionContext::Client;
    if (peerType == FB_PEER_SERVER)
        return FallbackConnectionContext::Server;
    return 0;
}

// Turns a missing buffer into boost::none, so the builders have one failure value to test and log.
FallbackConnectionBase::Bytes encoded(Packet& packet)
{
    std::shared_ptr<OBufferOwner> out = packet.getEncodedBuffer();
    if (!out)
        return boost::none;
    return out->toVector();
}

// readPayloads() reports nothing here, so success is judged by isValid() afterwards. The packet is
// dumped in both cases, but a failed one only at trace level.
bool readPayloadsOrWarn(Packet& packet, const std::string& name, const boost::shared_ptr<CryptoContext>& crypto)
{
    packet.readPayloads(crypto);
    if (!packet.isValid()) {
        ZLOG_TRACE << name << " Receive Handshake:\n" << PacketPH(packet);
        ZLOG_WARN << name << " Invalid payloads";
        return false;
    }
    ZLOG_DEBUG << name << " Receive Handshake:\n" << PacketPH(packet);
    return true;
}

} // namespace

FallbackConnectionBase::Bytes FallbackConnectionBase::buildHandshakePacket(const std::string& name,
                                                                           const Context& context)
{
    ZLOG_TRACE << name << (context->encrypted ? " encrypted" : " unencrypted");
    return context->encrypted ? buildEncryptedHandshakePacket(name, context)
                              : buildUnEncryptedHandshakePacket(name, context);
}

// The nonce holds one type byte, one flags byte and then the identity.
// verifyUnEncryptedHandshake() reads them back in this order.
FallbackConnectionBase::Bytes FallbackConnectionBase::buildUnEncryptedHandshakePacket(const std::string& name,
                                                                                      const Context& context)
{
    Packet packet(context->version, Header::GW_CONN_U, context->nsi, 0, 0);
    OBufferOwner nonce(nonceBufferSize);
    // The role is stored in the context, not just in this packet, so later log lines show it too.
    // Building again sets the same bit and changes nothing.
    context->localFbFlags |= roleFlag(context->peerType);
    if (!(nonce.write(context->localFbType) && nonce.write(context->localFbFlags) && writeIdentity(nonce, *context))) {
        ZLOG_ERROR << name << " Can't write values";
        return boost::none;
    }
    if (!packet.insertPayload(std::make_shared<PayloadNonce>(nonce.used(), nonce.start()))) {
        ZLOG_ERROR << name << " Could not insert payload into packet";
        return boost::none;
    }
    Bytes bytes = encoded(packet);
    if (!bytes) {
        ZLOG_ERROR << name << " Could not encode buffer";
        return boost::none;
    }
    ZLOG_DEBUG << name << " Build Handshake:\n" << PacketPH(packet);
    return bytes;
}

// The packet carries three payloads in this order: the local certificate, the identity under a
// private key signature, and the identity plus random bytes under public key encryption. Without a
// crypto context or a local certificate no packet is made.
FallbackConnectionBase::Bytes FallbackConnectionBase::buildEncryptedHandshakePacket(const std::string& name,
                                                                                    const Context& context)
{
    const boost::shared_ptr<CryptoContext>& crypto = context->cryptoContext;
    if (!crypto)
        return boost::none;
    Packet packet(context->version, Header::GW_CONN, context->nsi, 0, 0);
    if (!crypto->localCertificate_) {
        ZLOG_ERROR << name << " No local certificate";
        return boost::none;
    }
    OBufferOwner nonce(nonceBufferSize);
    if (!writeIdentity(nonce, *context)) {
        ZLOG_ERROR << name << " Can't write values";
        return boost::none;
    }
    // The signed nonce must be built before the random bytes are appended, because its length is
    // nonce.used() at this moment. It therefore covers the identity alone, 16 + idLength bytes.
    auto signedIdentity = std::make_shared<PayloadCrypto>(CryptoContext::SIGN_W_PRIVATE_PKCS1, crypto);
    bool inserted = packet.insertPayload(std::make_shared<PayloadCert>(crypto->localCertificate_)) &&
                    signedIdentity->insertPayload(std::make_shared<PayloadNonce>(nonce.used(), nonce.start())) &&
                    packet.insertPayload(signedIdentity);
    uint8_t random[gwConnRandomLength];
    Random(false).random(random, sizeof random);
    // Skipped when an earlier insert failed, so that case falls through to the insert error below
    // instead of being logged as a write error.
    if (inserted && !nonce.write(random, sizeof random)) {
        ZLOG_ERROR << name << " Can't write values";
        return boost::none;
    }
    // The same buffer is used again from its start, now 32 bytes longer: 48 + idLength bytes in
    // all. The receiver reads the identity from the front and leaves the random tail unread.
    auto sealedNonce = std::make_shared<PayloadCrypto>(CryptoContext::CRYPT_W_PUBLIC_OAEP, crypto);
    inserted = inserted && sealedNonce->insertPayload(std::make_shared<PayloadNonce>(nonce.used(), nonce.start())) &&
               packet.insertPayload(sealedNonce);
    if (!inserted) {
        ZLOG_ERROR << name << " Can't insert payload";
        return boost::none;
    }
    ZLOG_AT(LogMask::trffc) << name << " Handshake:\n" << PacketHdrPH(packet, false);
    Bytes bytes = encoded(packet);
    if (!bytes) {
        ZLOG_ERROR << name << " Can't encode data";
        return boost::none;
    }
    ZLOG_DEBUG << name << " Build Handshake:\n" << PacketPH(packet);
    return bytes;
}

// The caller must have parsed the header already; payloads are read further down, by the function
// for the packet's type. The raw bytes and length serve only the log dump of an invalid packet.
bool FallbackConnectionBase::verifyHandshake(const uint8_t* bytes, std::size_t length, Packet& packet,
                                             const std::string& name, const Context& context)
{
    if (!packet.isHeaderValid()) {
        ZLOG_WARN << name << " Invalid packet:\n" << PacketPH(packet) << "\n" << BufPH(bytes, length, 0);
        return false;
    }
    if (packet.type() == Header::GW_CONN_U) {
        if (context->encrypted)
            ZLOG_ERROR << name
                       << " Mixing encrypted and unencrypted fallback traffic, the connection is marked as "
                          "encrypted but a GW_CONN_U packet was received from the other end.";
        if (!verifyUnEncryptedHandshake(packet, name, context))
            return false;
        // Set only once the unencrypted handshake has passed. A failed check or a GW_CONN packet
        // leaves the field as it was.
        context->microTcpFallback = true;
        return true;
    }
    if (packet.type() == Header::GW_CONN) {
        if (!context->encrypted)
            ZLOG_ERROR << name
                       << " Mixing encrypted and unencrypted fallback traffic, the connection is marked as using "
                          "unencrypted fallback handshake. But a packet of Type GW_CONN was received.";
        return verifyEncryptedHandshake(packet, name, context);
    }
    ZLOG_ERROR << "expected packet type GW_CONN or GW_CONN_U but got " << unsigned(packet.type());
    return false;
}

// Repeats the header and type checks, so its result does not depend on the caller having made
// them.
bool FallbackConnectionBase::verifyUnEncryptedHandshake(Packet& packet, const std::string& name,
                                                        const Context& context)
{
    if (!packet.isHeaderValid())
        return false;
    if (packet.type() != Header::GW_CONN_U) {
        ZLOG_ERROR << "expected packet type GW_CONN_U but got " << unsigned(packet.type());
        return false;
    }
    // A null crypto context is passed because this packet type is built without signed or
    // encrypted payloads.
    if (!readPayloadsOrWarn(packet, name, boost::shared_ptr<CryptoContext>()))
        return false;
    std::shared_ptr<Payload> container;
    std::shared_ptr<Payload> nonce = packet.getPayload(Payload::NONCE, container);
    std::size_t n = 0;
    const uint8_t* body = nullptr;
    if (!nonce || !nonce->getNonce(&n, &body)) {
        // The number tells two failures apart: 0 means the packet has no nonce payload, 1 means
        // there is one but its content could not be obtained.
        ZLOG_WARN << name << " Can't get nonce (" << (nonce ? 1 : 0) << ")";
        return false;
    }
    const IBuffer in(body, n);
    uint8_t type = 0;
    uint8_t flags = 0;
    NSI nsi;
    GatewayConnectionId id;
    // A nonce that ends early fails at the first field it cannot fill. Bytes after the identity
    // are not looked at.
    if (!(in.read(type) && in.read(flags) && readIdentity(in, nsi, id))) {
        ZLOG_WARN << name << " Error reading NONCE payload in GW_CONN_U";
        return false;
    }
    if (!identityMatches(name, *context, nsi, id))
        return false;
    ZLOG_DEBUG << name << " Fallback Connection established: " << nsi << " Type: ("
               << nameGwConnUType(context->localFbType) << "," << nameGwConnUType(type) << ") localFbFlags: ["
               << nameGwConnUFlags(context->localFbFlags) << "], remoteFbFlags: [" << nameGwConnUFlags(flags) << "]";
    // Stored last, so a handshake that fails any check above leaves the remote type and flags in
    // the context untouched.
    context->remoteFbFlags = flags;
    context->remoteFbType = type;
    return true;
}

// Compares identities only after the nonce has been found inside the encrypted payload. Unlike the
// unencrypted case it stores nothing in the context, as this nonce has no type or flags.
bool FallbackConnectionBase::verifyEncryptedHandshake(Packet& packet, const std::string& name,
                                                      const Context& context)
{
    if (!context->cryptoContext || !packet.isHeaderValid())
        return false;
    if (packet.type() != Header::GW_CONN) {
        ZLOG_ERROR << "expected packet type GW_CONN but got " << unsigned(packet.type());
        return false;
    }
    if (!readPayloadsOrWarn(packet, name, context->cryptoContext))
        return false;
    std::shared_ptr<Payload> outer;
    std::shared_ptr<Payload> crypto = packet.getPayload(Payload::CRYPTO, outer);
    CryptoContext::code_t code = 0;
    // The code must be the one buildEncryptedHandshakePacket() uses for its sealed nonce; a crypto
    // payload with any other code ends the check. In the warning, 0 means no crypto payload was
    // found and 1 means its code was unreadable or different.
    if (!crypto || !crypto->getCode(code) || code != CryptoContext::CRYPT_W_PUBLIC_OAEP) {
        ZLOG_WARN << name << " Crypto payload not valid (" << (crypto ? 1 : 0) << ")";
        return false;
    }
    std::shared_ptr<Payload> container;
    std::shared_ptr<Payload> nonce = packet.getPayload(Payload::NONCE, container);
    std::size_t n = 0;
    const uint8_t* body = nullptr;
    // getPayload() also reports which payload holds the nonce. Requiring that to be the encrypted
    // payload found above refuses a nonce that lies in the open or in another container.
    if (!nonce || container != crypto || !nonce->getNonce(&n, &body)) {
        ZLOG_WARN << name << " Can't get nonce (" << (nonce ? 1 : 0) << ")";
        return false;
    }
    const IBuffer in(body, n);
    NSI nsi;
    GatewayConnectionId id;
    if (!readIdentity(in, nsi, id) || !identityMatches(name, *context, nsi, id))
        return false;
    ZLOG_DEBUG << name << " Fallback Connection established: " << context->nsi;
    return true;
}

// Takes any number, so a type byte from the other end that is not known here still gives readable
// log text, with its value in brackets.
std::string FallbackConnectionBase::nameGwConnUType(int type)
{
    if (type == ZP_GW_CONN_U_TYPE_TCP)
        return "ZP_GW_CONN_U_TYPE_TCP";
    if (type == ZP_GW_CONN_U_TYPE_WEBSOCKET)
        return "ZP_GW_CONN_U_TYPE_WEBSOCKET";
    return "Unknown ZP_GW_CONN_U_TYPE (" + std::to_string(type) + ")";
}

// Names come out in table order, separated by commas: RELIABLE and Client together give
// "RELIABLE,Client". Bits without a table entry are left out, and 0 gives an empty string.
std::string FallbackConnectionBase::nameGwConnUFlags(unsigned flags)
{
    static const std::pair<unsigned, const char*> names[] = {
        {FallbackConnectionContext::RELIABLE, "RELIABLE"}, {FallbackConnectionContext::KEEPALIVE, "KEEPALIVE"}, {FallbackConnectionContext::Client, "Client"}, {FallbackConnectionContext::Server, "Server"}};
    std::string text;
    for (const auto& name : names) {
        if ((flags & name.first) == 0)
            continue;
        if (!text.empty())
            text += ",";
        text += name.second;
    }
    return text;
}

} // namespace zarvo
