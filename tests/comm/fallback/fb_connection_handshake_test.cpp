// Relay contexts and the relay handshake: request bytes checked against a
// hand-written layout and, for GW_CONN, opened with OpenSSL directly; answers
// written byte by byte as a gateway writes them.
#include "comm/fallback/fb_connection_base.h"

#include "comm/packet/packet.h"
#include "crypto/certificate.h"
#include "crypto/cryptocontext.h"
#include "support/crypto_fixtures.h"
#include "support/framework_test_util.h"
#include "support/log_capture.h"
#include "support/packet_log_level.h"
#include "support/relay_packets.h"
#include "support/relay_rsa.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarvo {
namespace {

// 4 + 4 + 8 = 16 bytes. The differing byte values make a swapped field or a wrong byte order show
// up in the comparisons.
const NSI testNsi{0x01020304, 0x05060708, 0x1112131415161718ULL};

// Each call generates a new id, so a test that needs an answer to match a context has to copy the
// id from one to the other.
GatewayConnectionId testId()
{
    GatewayConnectionId id;
    id.generateId();
    return id;
}

// The client's side of the handshake: the user certificate is its own and the device certificate
// stands for the gateway. Requests are sealed to the device, and answers are sealed to the user.
boost::shared_ptr<CryptoContext> handshakeRelayCrypto()
{
    const CryptoFixtures& fx = CryptoFixtures::get();
    boost::shared_ptr<CryptoContext> crypto = CryptoContext::create();
    crypto->localCertificate_ = Certificate::createFromFileWithKey(fx.userCert, fx.userKey, "", true);
    crypto->remoteCertificate_ = Certificate::createFromFileWithKey(fx.deviceCert, fx.deviceKey, "", true);
    return crypto;
}

FallbackConnectionContext::Ptr tcpContext(bool encrypted = false)
{
    // Called without settings, this must leave earlier ones in place: the keep-alive test
    // configures the framework first and then expects its value in the context built here.
    framework_test::configure();
    auto context = FallbackConnectionContext::createTcpContext(
        testNsi, testId(), boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 9),
        FB_PEER_CLIENT, encrypted ? handshakeRelayCrypto() : boost::shared_ptr<CryptoContext>());
    // Decides which request is built: GW_CONN, type 21, when set, and GW_CONN_U, type 23, when
    // not.
    context->encrypted = encrypted;
    return context;
}

// Hands the verifier both the raw bytes and the packet decoded from them. The span does not own
// the bytes, so the answer must stay alive during the call. Bytes that do not decode are passed on
// too, and refusing them is left to the verifier.
bool verify(const RelayBytes& answer, const FallbackConnectionContext::Ptr& context)
{
    Packet packet(gsl::span<const uint8_t>(answer), Endpoint{});
    return FallbackConnectionBase::verifyHandshake(answer.data(), answer.size(), packet, "", context);
}

RelayBytes gwConnUAnswer(const RelayBytes& nonce, const NSI& nsi = testNsi)
{
    return relayPacket(23, nsi, {relayPayload(relayNonceType, nonce)});
}

// A GW_CONN answer as the gateway writes it: a NONCE with the identity,
// sealed to the client's public key.
RelayBytes gwConnAnswer(const RelayBytes& nonceBody, const FallbackConnectionContext& context, uint16_t code = 0x0026)
{
    // The answer goes to the client, so it is sealed with the local certificate's public key, the
    // reverse of the request's direction.
    const std::vector<uint8_t>& der = context.cryptoContext->localCertificate_->getDER();
    return relayPacket(21, testNsi, {relayCryptoPayload(code, *rsaSealBlock(der, relayPayload(relayNonceType, nonceBody)))});
}

TEST(FallbackConnectionContext, FactoriesSetKindFlagsAndVersion)
{
    // Flag bit 1 is RELIABLE and bit 2 is KEEPALIVE. Turning keep-alive off leaves 1, and turning
    // it on gives 1 + 2 = 3.
    framework_test::configure({"enableTcpRelayKeepAlive=false"});
    EXPECT_EQ(1, tcpContext()->localFbFlags);
    framework_test::configure({"enableTcpRelayKeepAlive=true"});
    const auto tcp = tcpContext();
    EXPECT_EQ(3, tcp->localFbFlags);
    EXPECT_EQ(0, tcp->localFbType);
    EXPECT_FALSE(tcp->encrypted);
    EXPECT_EQ(2, tcp->version);

    const auto ws = FallbackConnectionContext::createUnencryptedWebsocketContext(testNsi, testId(), "ws://h/x",
                                                                                 FB_PEER_CLIENT, nullptr);
    EXPECT_EQ(1, ws->localFbType);
    EXPECT_EQ(3, ws->localFbFlags);
    EXPECT_EQ("ws://h/x", ws->websocketUrl);
    // A websocket context is addressed by its URL alone; the TCP endpoint keeps its default value.
    EXPECT_EQ(boost::asio::ip::tcp::endpoint(), ws->tcpEndpoint);
}

TEST(FallbackConnectionContext, ReliabilityKeepAliveAndDeviceKind)
{
    // Reliable takes an open connection, the GW_CONN_U handshake and bit 1 in the flags of both
    // ends: local 1 with remote 0 is not reliable. Keep-alive takes bit 2 at either end, as in
    // local 3 or remote 3, whatever the other conditions are.
    struct Row
    {
        const char* what;
        uint8_t local, remote;
        bool micro, open;
        bool reliable, keepAlive;
    } rows[] = {
        {"encrypted handshake: remote flags stay 0", 3, 0, false, true, false, true},
        {"GW_CONN_U with flags 1 both ways", 1, 1, true, true, true, false},
        {"GW_CONN_U, gateway answers 0", 1, 0, true, true, false, false},
        {"GW_CONN_U, local keep-alive", 3, 1, true, true, true, true},
        {"remote keep-alive", 1, 3, true, true, true, true},
        {"not open", 1, 1, true, false, false, false},
    };
    for (const Row& row : rows) {
        FallbackConnectionContext context;
        context.localFbFlags = row.local;
        context.remoteFbFlags = row.remote;
        context.microTcpFallback = row.micro;
        EXPECT_EQ(row.reliable, context.isReliable(row.open)) << row.what;
        EXPECT_EQ(row.keepAlive, context.requiresKeepAlive()) << row.what;
        EXPECT_EQ(row.micro, context.isMicroTcpFallback()) << row.what;
    }
}

TEST(FallbackConnectionBase, PrintsFlagsAndKinds)
{
    EXPECT_EQ("", FallbackConnectionBase::nameGwConnUFlags(0));
    // 15 = 1 + 2 + 4 + 8, which names all four flags in the order of their bits.
    EXPECT_EQ("RELIABLE,KEEPALIVE,Client,Server", FallbackConnectionBase::nameGwConnUFlags(15));
    EXPECT_EQ("KEEPALIVE,Client", FallbackConnectionBase::nameGwConnUFlags(6));
    // 0x31 is 0x30 + 1: bits without a name are left out of the text.
    EXPECT_EQ("RELIABLE", FallbackConnectionBase::nameGwConnUFlags(0x31));
    EXPECT_EQ("ZP_GW_CONN_U_TYPE_TCP", FallbackConnectionBase::nameGwConnUType(0));
    EXPECT_EQ("ZP_GW_CONN_U_TYPE_WEBSOCKET", FallbackConnectionBase::nameGwConnUType(1));
    EXPECT_EQ("Unknown ZP_GW_CONN_U_TYPE (7)", FallbackConnectionBase::nameGwConnUType(7));
}

TEST(FallbackConnectionBase, BuildsTheGwConnURequest)
{
    // The sent flags are the context's flags plus a bit for the role: peer type 1 adds 4 and peer
    // type 2 adds 8. So 3 becomes 7 for the first and 11 for the second, and 1 becomes 5 or 9.
    struct Row
    {
        uint32_t peerType;
        uint8_t kind, flags, sent;
    } rows[] = {{1, 0, 3, 7}, {1, 1, 3, 7}, {2, 0, 1, 9}, {1, 0, 1, 5}, {2, 1, 3, 11}};
    for (const Row& row : rows) {
        auto context = tcpContext();
        context->peerType = FallbackPeerType(row.peerType);
        context->localFbType = row.kind;
        context->localFbFlags = row.flags;
        const auto bytes = FallbackConnectionBase::buildHandshakePacket("", context);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(relayPacket(23, testNsi, {relayPayload(relayNonceType, gwConnUNonce(row.kind, row.sent, testNsi,
                                                                                      context->gwConnId))}),
                  *bytes)
            << "peer type " << row.peerType << " flags " << int(row.flags);
        // 24 bytes of packet header, 4 of payload head and a 38-byte nonce: kind, flags, 16 bytes
        // of NSI and 20 of id.
        ASSERT_EQ(66u, bytes->size());
        // Byte 8 holds the packet type, which is how the two kinds of handshake are told apart.
        EXPECT_EQ(23, (*bytes)[8]);
        EXPECT_EQ(0x80, (*bytes)[11]);
        EXPECT_EQ(0x00, (*bytes)[14]);
        // The low byte of the packet length: 0x42 is 66, the whole packet with its header.
        EXPECT_EQ(0x42, (*bytes)[15]);
        // Building the request changes the context: the role bit is stored as well, so 3 has
        // become 7 in the first row.
        EXPECT_EQ(row.sent, context->localFbFlags) << "the flags sent are kept";
    }
}

TEST(FallbackConnectionBase, BuildsTheGwConnRequestThatOpensWithOpenSsl)
{
    const auto context = tcpContext(true);
    const auto bytes = FallbackConnectionBase::buildHandshakePacket("", context);
    ASSERT_TRUE(bytes);
    const std::vector<uint8_t>& der = context->cryptoContext->localCertificate_->getDER();
    // 24 for the header, 5 for the CERT head and its type byte, and twice 134 for the CRYPTO
    // payloads make 297; the certificate itself comes on top.
    ASSERT_EQ(297 + der.size(), bytes->size());
    EXPECT_EQ(21, (*bytes)[8]);

    // CERT: head, type byte 1, DER.
    const std::size_t cert = 24;
    EXPECT_EQ(relayCertType, (*bytes)[cert]);
    EXPECT_EQ(1, (*bytes)[cert + 4]);
    EXPECT_EQ(der, RelayBytes(bytes->begin() + cert + 5, bytes->begin() + cert + 5 + der.size()));
    // CRYPTO 0x0015, then CRYPTO 0x0026: head, code, one 128-byte block each.
    const std::size_t sign = cert + 5 + der.size();
    // A CRYPTO payload takes 4 bytes of head, 2 of code and 128 of RSA block, 134 in all.
    const std::size_t seal = sign + 134;
    for (std::size_t at : {sign, seal}) {
        EXPECT_EQ(relayCryptoType, (*bytes)[at]);
        // The length is big-endian and includes the payload's own head.
        EXPECT_EQ(134, ((*bytes)[at + 2] << 8) | (*bytes)[at + 3]);
    }
    EXPECT_EQ(0x15, (*bytes)[sign + 5]);
    EXPECT_EQ(0x26, (*bytes)[seal + 5]);

    const RelayBytes identity = relayIdentity(testNsi, context->gwConnId);
    // The block starts after the 6 bytes of head and code. It was made with the client's private
    // key, so the client's own certificate opens it. It contains the identity alone, without
    // random bytes.
    const auto signedNonce = rsaOpenSignedBlock(der, RelayBytes(bytes->begin() + sign + 6, bytes->begin() + seal));
    ASSERT_TRUE(signedNonce);
    EXPECT_EQ(relayPayload(relayNonceType, identity), *signedNonce);

    // This block is sealed to the remote certificate, so only the device's private key opens it.
    const auto sealedNonce =
        rsaOpenSealedBlock(CryptoFixtures::get().deviceKey, RelayBytes(bytes->begin() + seal + 6, bytes->end()));
    ASSERT_TRUE(sealedNonce);
    // 4 bytes of head, 36 of identity and 32 random ones.
    ASSERT_EQ(72u, sealedNonce->size());
    EXPECT_EQ(relayNonceType, (*sealedNonce)[0]);
    EXPECT_EQ(72, (*sealedNonce)[3]);
    EXPECT_EQ(identity, RelayBytes(sealedNonce->begin() + 4, sealedNonce->begin() + 40));

    const auto again = FallbackConnectionBase::buildHandshakePacket("", context);
    // The opened contents are compared, not the sealed blocks: RSA encryption padding is random
    // itself, so the blocks would differ even around equal nonces.
    EXPECT_NE(*rsaOpenSealedBlock(CryptoFixtures::get().deviceKey, RelayBytes(again->begin() + seal + 6, again->end())),
              *sealedNonce)
        << "32 fresh random bytes each time";
}

TEST(FallbackConnectionBase, BuildsNothingWithoutKeys)
{
    LogCapture log;
    PacketLogLevel errors(Log::FALLBACK, LogMask::error);
    auto noCrypto = tcpContext(true);
    // Still marked as encrypted, but with nothing to encrypt with: the result is empty and nothing
    // is logged under the name.
    noCrypto->cryptoContext.reset();
    EXPECT_FALSE(FallbackConnectionBase::buildHandshakePacket("fb", noCrypto));
    EXPECT_FALSE(log.contains("fb ")) << "no line without a crypto context";

    auto noCertificate = tcpContext(true);
    // With a crypto context but no certificate of its own, the result is empty too, this time with
    // an error line that starts with the connection's name.
    noCertificate->cryptoContext->localCertificate_.reset();
    EXPECT_FALSE(FallbackConnectionBase::buildHandshakePacket("fb", noCertificate));
    EXPECT_TRUE(log.contains("fb No local certificate"));
}

TEST(FallbackConnectionBase, VerifiesGwConnUAnswers)
{
    LogCapture log;
    PacketLogLevel warnings(Log::FALLBACK, LogMask::warn);
    // Supplies the id for the answers, which are built once. Each row then copies that id into its
    // own context.
    const auto probe = tcpContext();
    const GatewayConnectionId otherId = testId();
    // Differs from the expected NSI only in its last part, and only by one.
    const NSI otherCo{testNsi.cp, testNsi.sp, testNsi.co + 1};
    RelayBytes shortNonce = gwConnUNonce(1, 1, testNsi, probe->gwConnId);
    // One byte below the 38 that the kind, flags, NSI and id need.
    shortNonce.pop_back();
    RelayBytes longNonce = gwConnUNonce(1, 1, testNsi, probe->gwConnId);
    // 22 bytes more than needed: a longer nonce is accepted and its tail is ignored.
    longNonce.resize(60, 0xEE);
    RelayBytes type22 = gwConnUAnswer(gwConnUNonce(1, 1, testNsi, probe->gwConnId));
    // Everything else in this answer is valid, so only the packet type can be the reason for
    // refusing it.
    type22[8] = 22;
    // Each refused row breaks one thing and names the log line that must report it. In the last
    // row the payload head claims 99 bytes although only its own 4 are there.
    struct Row
    {
        const char* what;
        RelayBytes answer;
        bool accepted;
        const char* line;
    } rows[] = {
        {"valid", gwConnUAnswer(gwConnUNonce(1, 1, testNsi, probe->gwConnId)), true, ""},
        {"37-byte nonce", gwConnUAnswer(shortNonce), false, " Error reading NONCE payload in GW_CONN_U"},
        {"60-byte nonce", gwConnUAnswer(longNonce), true, ""},
        {"other controller part", gwConnUAnswer(gwConnUNonce(1, 1, otherCo, probe->gwConnId)), false,
         " NSI's don't match, my: "},
        {"other id", gwConnUAnswer(gwConnUNonce(1, 1, testNsi, otherId)), false, " GWconnID's don't match"},
        {"type 22", type22, false, "expected packet type GW_CONN or GW_CONN_U but got 22"},
        {"undecodable", RelayBytes{1, 2, 3}, false, " Invalid packet:"},
        {"no nonce", relayPacket(23, testNsi, {}), false, " Can't get nonce (0)"},
        {"broken payload chain", relayPacket(23, testNsi, {RelayBytes{0x32, 0, 0, 99}}), false, " Invalid payloads"},
    };
    for (const Row& row : rows) {
        log.clear();
        // A fresh context for each row, so that what an accepted answer stores cannot carry over
        // to the next one.
        auto context = tcpContext();
        context->gwConnId = probe->gwConnId;
        context->localFbFlags = 3;
        EXPECT_EQ(row.accepted, verify(row.answer, context)) << row.what;
        EXPECT_EQ(row.accepted, context->microTcpFallback) << row.what;
        // Both answers that pass carry kind 1 and flags 1, which are stored as the remote values.
        // A refused answer must leave them at 0.
        EXPECT_EQ(row.accepted ? 1 : 0, context->remoteFbFlags) << row.what;
        EXPECT_EQ(row.accepted ? 1 : 0, context->remoteFbType) << row.what;
        // The answer describes the other end only, so the local flags are not touched.
        EXPECT_EQ(3, context->localFbFlags) << row.what;
        // An empty text means that the row expects no particular log line.
        if (*row.line) {
            EXPECT_TRUE(log.contains(row.line)) << row.what;
        }
    }
}

TEST(FallbackConnectionBase, VerifiesGwConnAnswers)
{
    LogCapture log;
    PacketLogLevel warnings(Log::FALLBACK, LogMask::warn);
    const auto probe = tcpContext(true);
    const RelayBytes identity = relayIdentity(testNsi, probe->gwConnId);
    RelayBytes longer = identity;
    // The identity takes 36 bytes; the 14 after it must be ignored.
    longer.resize(50, 0x11);
    // The NSI without the id: correct as far as it goes, but too short to identify the connection.
    const RelayBytes nsiOnly(identity.begin(), identity.begin() + 16);
    const std::vector<uint8_t>& der = probe->cryptoContext->localCertificate_->getDER();
    // A block that opens correctly but holds a payload of another type. The row using it also
    // carries a nonce in the clear, and the answer must fail because a nonce counts only inside
    // CRYPTO.
    const RelayBytes sealedEmpty = *rsaSealBlock(der, relayPayload(0x51, RelayBytes(8, 1)));
    struct Row
    {
        const char* what;
        RelayBytes answer;
        bool accepted;
    } rows[] = {
        {"valid", gwConnAnswer(identity, *probe), true},
        {"extra nonce bytes", gwConnAnswer(longer, *probe), true},
        {"16-byte nonce", gwConnAnswer(nsiOnly, *probe), false},
        {"nonce outside CRYPTO",
         relayPacket(21, testNsi, {relayPayload(relayNonceType, identity), relayCryptoPayload(0x0026, sealedEmpty)}),
         false},
        {"first CRYPTO is 0x0015 (an echoed request)",
         relayPacket(21, testNsi, {relayCryptoPayload(0x0015, *rsaSealBlock(der, relayPayload(0x32, identity)))}),
         false},
    };
    for (const Row& row : rows) {
        auto context = tcpContext(true);
        context->gwConnId = probe->gwConnId;
        // The answers are sealed to the probe's certificate, so each context needs the matching
        // private key to open them.
        context->cryptoContext = probe->cryptoContext;
        EXPECT_EQ(row.accepted, verify(row.answer, context)) << row.what;
        // GW_CONN has no flags field: even an accepted answer leaves the remote flags at 0 and
        // does not mark the connection as GW_CONN_U.
        EXPECT_FALSE(context->microTcpFallback) << row.what;
        EXPECT_EQ(0, context->remoteFbFlags) << row.what;
    }

    auto echoed = tcpContext(true);
    const auto request = FallbackConnectionBase::buildHandshakePacket("", echoed);
    // A request starts with the signed 0x0015 payload, while an answer must start with 0x0026.
    EXPECT_FALSE(verify(*request, echoed)) << "an echoed GW_CONN request";
}

TEST(FallbackConnectionBase, AcceptsTheOtherVariantAfterTheMixingLine)
{
    LogCapture log;
    PacketLogLevel errors(Log::FALLBACK, LogMask::error);
    auto encrypted = tcpContext(true);
    // The type of the packet received decides how it is checked, not the context's own marking.
    // The mismatch is logged as an error, and the connection then counts as GW_CONN_U.
    EXPECT_TRUE(verify(gwConnUAnswer(gwConnUNonce(0, 1, testNsi, encrypted->gwConnId)), encrypted));
    EXPECT_TRUE(encrypted->microTcpFallback);
    EXPECT_TRUE(log.contains(" Mixing encrypted and unencrypted fallback traffic, the connection is marked as "
                             "encrypted but a GW_CONN_U packet was received from the other end."));

    auto plain = tcpContext(false);
    // Added afterwards: a plain context has no keys, but opening a GW_CONN answer needs the local
    // private key.
    plain->cryptoContext = handshakeRelayCrypto();
    EXPECT_TRUE(verify(gwConnAnswer(relayIdentity(testNsi, plain->gwConnId), *plain), plain));
    // The reverse case: after a GW_CONN answer the connection is not treated as GW_CONN_U,
    // although that is what the context was made for.
    EXPECT_FALSE(plain->microTcpFallback);
    EXPECT_EQ(0, plain->remoteFbFlags);
    EXPECT_TRUE(log.contains(" Mixing encrypted and unencrypted fallback traffic, the connection is marked as using "
                             "unencrypted fallback handshake. But a packet of Type GW_CONN was received."));

    auto echo = tcpContext(false);
    EXPECT_TRUE(verify(*FallbackConnectionBase::buildHandshakePacket("", echo), echo))
        << "an echoed GW_CONN_U request passes: no response flag is checked";
}

} // namespace
} // namespace zarvo
