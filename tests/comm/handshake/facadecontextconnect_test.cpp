// The handshake roles: the client's state machine against refusals, packets
// that belong to no request, tampered and forged answers; the device role's
// repeats. Answers that the device role would never send are built here
// from the device context's own keys.
#include "comm/handshake/facade.h"
#include "comm/handshake/facadeconnect.h"
#include "comm/handshake/facadecontextconnect.h"
#include "comm/packet/payload_syslog_config.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadipx.h"
#include "comm/packet/payloadnonce.h"
#include "comm/packet/payloadverify.h"
#include "comm/packet/payloadversion.h"
#include "crypto/keyedhash.h"
#include "support/handshake_peers.h"
#include "support/log_capture.h"
#include "support/packet_log_level.h"
#include "support/test_file_selection.h"

#include <boost/asio/ip/address.hpp>
#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

namespace zarvo {
namespace {

ZARVO_TEST_FILE_ENVIRONMENT(new PacketTestEnvironment);

typedef std::vector<std::shared_ptr<Payload>> PayloadList;

// Without data the payload gets a null pointer and length 0, and carries the code alone.
std::shared_ptr<Payload> notify(uint32_t code, const Bytes& data = {})
{
    return std::make_shared<PayloadNotify>(code, data.size(), data.empty() ? nullptr : data.data());
}

// An answer to the request with the given payloads, encoded.
Bytes answerTo(const Packet& request, uint32_t devicePart, const PayloadList& payloads,
               uint8_t version = 2)
{
    // Built from the request, so the answer takes over its client part and sequence number. Only
    // the device's part of the session id is chosen by the caller, which lets a test send a wrong
    // one.
    Packet answer(version, request, devicePart);
    for (const auto& payload : payloads)
        answer.insertPayload(payload);
    EXPECT_TRUE(answer.encode());
    return answer.getOBuffer()->toVector();
}

struct ClientFixture : ::testing::Test
{
    // The client's CP_REQ_SP request as the device received it.
    std::shared_ptr<Packet> requireRequest()
    {
        // Makes the client send its request but does not show it to the device role. A test that
        // needs the device to know the request calls analyse itself.
        return onWire(peers.clientRequest(), peers.clientEndpoint);
    }

    // An accepted CP_REQ_SP answer with the given descriptions.
    Bytes requireAnswer(const Packet& request, const PayloadList& extra)
    {
        // The client cannot know which challenge the device chose, so fixed bytes will do for an
        // accepted answer.
        const Bytes challenge(32, 7);
        PayloadList payloads = {
            std::make_shared<PayloadCert>(handshakeIdentities().devicePublic),
            std::make_shared<PayloadNonce>(challenge.size(), challenge.data())};
        // The extra payloads go between the nonce and the version, which keeps VERSION last as in
        // the device's own answers.
        payloads.insert(payloads.end(), extra.begin(), extra.end());
        payloads.push_back(std::make_shared<PayloadVersion>(ProgramVersion(ProgramVersion::SP)));
        return answerTo(request, peers.device->nsi_.sp, payloads);
    }

    // A CP_CONN_SP answer the device role has keys for, bound to the
    // request as the device binds its own.
    Bytes signedConnectAnswer(const Packet& request, const PayloadList& inside,
                              const PayloadList& outside = {})
    {
        // Uses the device's key, which must be complete by now: call connectRequestAtDevice first
        // and pass on the request it returns.
        FacadeContextSP_CP& device = *peers.device;
        Packet answer(2, request, device.nsi_.sp);
        auto crypto = std::make_shared<PayloadCrypto>(CryptoContext::CRYPT_W_PUBLIC_PKCS1,
                                                      device.cryptoContext_);
        // Payloads from `inside` are encrypted within CRYPTO, while those from `outside` travel in
        // the clear beside it. Both are covered by the verification value, so a test can misplace
        // a payload without breaking the signature.
        for (const auto& payload : inside)
            crypto->insertPayload(payload);
        answer.insertPayload(crypto);
        for (const auto& payload : outside)
            answer.insertPayload(payload);
        // Reserves the 12 bytes of the verification value. It has to be the last payload, since
        // the hash below leaves out exactly the last 12 bytes.
        answer.insertPayload(std::make_shared<PayloadVerify>(12));
        EXPECT_TRUE(answer.encode());
        // The packet must be encoded before this point, because the hash runs over its final bytes
        // and the result is then written into the reserved space.
        KeyedHash hash("test", CryptoContext::HASH_HMAC_SHA1, device.cryptoContext_->secretKey_, 0, 0);
        // User certificate first, then device certificate, as both roles hash them. Another order
        // gives another value and the client would reject the answer.
        for (const auto& certificate : {handshakeIdentities().user, handshakeIdentities().device})
            hash.append(certificate->getDER().data(), certificate->getDER().size());
        // The whole request as received goes in, which binds the answer to it.
        hash.append(request.getIBufPtr(), request.getIBufLen());
        hash.append(answer.getOBuffer()->start(), answer.getOBuffer()->size() - 12);
        hash.complete("Zarvo Server");
        EXPECT_TRUE(answer.insertVerification(hash));
        return answer.getOBuffer()->toVector();
    }

    // The connect request as the device received it, its key completed.
    std::shared_ptr<Packet> connectRequestAtDevice()
    {
        const auto request = onWire(peers.toConnectRequest(), peers.clientEndpoint);
        // Called for its effect: analysing the request completes the device's secret key and puts
        // the device in a position to answer.
        EXPECT_TRUE(peers.device->analyse(request));
        return request;
    }

    // The device's IPX record carries no key seed, hence the null pointer and length 0.
    std::shared_ptr<Payload> deviceIpx() { return std::make_shared<PayloadIPX>(peers.device->ownIpx_, nullptr, 0); }
    std::shared_ptr<Payload> gateway(uint8_t idByte = 1)
    {
        return std::make_shared<PayloadGW>(tcpGateway, 0, idOf(idByte));
    }
    // Builds a recognisable id from 20 equal bytes through the decoder, so two calls with the same
    // byte compare equal.
    static GatewayConnectionId idOf(uint8_t byte)
    {
        GatewayConnectionId id;
        const Bytes bytes(20, byte);
        IBuffer in(bytes.data(), bytes.size());
        id.decode(in);
        return id;
    }

    // Declared before the peers, so the log is captured while they are constructed and until they
    // are gone.
    LogCapture capture;
    HandshakePeers peers;
    const boost::asio::ip::tcp::endpoint tcpGateway{boost::asio::ip::make_address("192.0.2.99"), 8443};
};

// A refusal is a valid answer: the client accepts the packet, moves to its error state and keeps
// the code.
TEST_F(ClientFixture, RefusalsOfTheRequestExchange)
{
    struct Row
    {
        uint32_t code;
        Bytes data;
        const char* logged;
    };
    // The two data bytes are the lowest and highest version the peer supports. A single byte
    // stands for both ends, so {2} is logged as [2-2]. Code 0x8004 is no version conflict and must
    // not produce the version line.
    const Row rows[] = {
        {0x8005, {2, 3}, " Protocol version conflict, supported by ServerPeer: [2-3]"},
        {0x8005, {2}, " Protocol version conflict, supported by ServerPeer: [2-2]"},
        // Data missing altogether: nothing is read outside the payload.
        {0x8005, {}, " Protocol version conflict, supported by ServerPeer: [?-?]"},
        {0x8004, {}, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        HandshakePeers fresh;
        // Each row needs a client that has sent nothing yet. The fixture helpers work on `peers`,
        // so the new client is swapped in and the used one goes away with `fresh`.
        std::swap(peers.client, fresh.client);
        // Lines from the row before must not satisfy this row's check.
        capture.clear();
        const auto request = requireRequest();
        const Bytes answer = answerTo(*request, 9, {notify(row.code, row.data),
                                                    std::make_shared<PayloadVersion>(ProgramVersion(ProgramVersion::SP))});
        EXPECT_TRUE(peers.clientTakes(answer));
        EXPECT_EQ(FacadeContextCP_SP::ERROR_CP_SP, peers.client->state_);
        EXPECT_EQ(row.code, peers.client->notifyCode_);
        // The last sent message is dropped, so a refused request can no longer be resent.
        EXPECT_FALSE(peers.client->lastSent_);
        if (row.logged)
            EXPECT_TRUE(capture.contains(row.logged));
        else
            EXPECT_FALSE(capture.contains("Protocol version"));
    }
}

TEST_F(ClientFixture, AnAnswerInAVersionTheClientRefusesEndsTheHandshake)
{
    const auto request = requireRequest();
    ASSERT_TRUE(peers.device->analyse(request));
    // An answer in version 2 passes. The state stays the same, as the client moves on when
    // factorySender builds the connect request.
    EXPECT_TRUE(peers.clientTakes(requireAnswer(*request, {})));
    EXPECT_EQ(FacadeContextCP_SP::AWAIT_co_CP_REQ_SP_RSP, peers.client->state_);

    // A second pair, because the first client has already taken its answer.
    HandshakePeers other;
    const auto otherRequest = onWire(other.clientRequest(), other.clientEndpoint);
    // Well formed apart from the 3 in the header, so the version is what ends the handshake. The
    // client offers 2 and logs the range [2-2].
    const Bytes answer = answerTo(*otherRequest, 9,
                                  {std::make_shared<PayloadCert>(handshakeIdentities().devicePublic),
                                   std::make_shared<PayloadNonce>(4, reinterpret_cast<const uint8_t*>("abcd"))},
                                  3);
    EXPECT_TRUE(other.clientTakes(answer));
    EXPECT_TRUE(capture.contains("pck->version(): 3 not in [2-2]"));
    EXPECT_TRUE(capture.contains(" Protocol version not supported: 3"));
    EXPECT_EQ(FacadeContextCP_SP::ERROR_CP_SP, other.client->state_);
    // The client sets the same code itself that a device would send for a version conflict.
    EXPECT_EQ(0x8005u, other.client->notifyCode_);
}

// Each failure noted by the client becomes the code its user sees, and no connect request goes
// out.
TEST_F(ClientFixture, AccessFailuresTurnIntoNotifyCodes)
{
    // Indexed by the failure number. Entry 0 is a filler, as the loop starts at 1, and failure 11
    // shares 0x8004 with failure 2.
    const uint32_t codes[] = {0, 0x8005, 0x8004, 0x8002, 0x8007, 0x8006, 0x8008, 0x8009, 0x800B, 0x800C, 0x800D, 0x8004};
    for (uint32_t failure = 1; failure <= 11; ++failure) {
        SCOPED_TRACE(failure);
        HandshakePeers fresh;
        const auto response = fresh.clientTakes(fresh.deviceAnswer(fresh.clientRequest()));
        ASSERT_TRUE(response);
        // Recorded after a good answer was accepted, so the failure alone decides what
        // factorySender does.
        fresh.client->accessFailure(failure);
        EXPECT_FALSE(fresh.client->factorySender(response));
        EXPECT_EQ(FacadeContextCP_SP::ERROR_CP_SP, fresh.client->state_);
        EXPECT_EQ(codes[failure], fresh.client->notifyCode_);
    }
}

// Walks one client through the whole handshake and slips in packets that do not fit at each stage.
// They are dropped without a change of state, up to the last one, which does end in the error
// state.
TEST_F(ClientFixture, PacketsOfNoRequestChangeNothing)
{
    // Some of the messages checked here are written at trace level. The levels have to be raised
    // before the packets arrive.
    PacketLogLevel trace(Log::PROTOCOL, LogMask::trace | LogMask::warn);
    PacketLogLevel facadeTrace(Log::FACADE, LogMask::trace);
    const auto request = requireRequest();
    // Another client part: an answer to some other request.
    Bytes foreign = requireAnswer(*request, {});
    // Byte 3 is the last byte of the client part, so this changes the session the answer claims to
    // belong to.
    foreign[3] ^= 1;
    EXPECT_FALSE(peers.clientTakes(foreign));
    EXPECT_TRUE(capture.contains(" unexpected NSI in message: "));
    // A response the parser rejects.
    EXPECT_FALSE(peers.clientTakes(answerTo(*request, 9, {std::make_shared<PayloadVersion>(ProgramVersion(ProgramVersion::SP))})));
    EXPECT_TRUE(capture.contains(" invalid packet in state: "));
    EXPECT_EQ(FacadeContextCP_SP::AWAIT_co_CP_REQ_SP_RSP, peers.client->state_);
    // The device part is still 0, which shows that the client learned nothing from the dropped
    // packets.
    EXPECT_EQ(0u, peers.client->nsi_.sp);

    // The original request is still the last sent message, so the genuine answer to it is accepted
    // after the strays.
    const Bytes accepted = bytesOf(peers.deviceAnswer(peers.client->lastSent_));
    const auto response = peers.clientTakes(accepted);
    ASSERT_TRUE(response);
    const auto connect = peers.client->factorySender(response);
    ASSERT_TRUE(connect);
    capture.clear();
    // The CP_REQ_SP answer again, now that the connect request is out.
    EXPECT_FALSE(peers.clientTakes(accepted));
    EXPECT_TRUE(capture.contains(" sequence number:0, expected:1"));
    // The right sequence number under another session id.
    const Bytes wrongNsi = answerTo(*onWire(connect, peers.clientEndpoint), 0x99, {notify(0x8004)});
    EXPECT_FALSE(peers.clientTakes(wrongNsi));
    EXPECT_TRUE(capture.contains(" unexpected NSI in message: "));
    EXPECT_EQ(FacadeContextCP_SP::AWAIT_co_CP_CONN_SP_RSP, peers.client->state_);

    const Bytes answer = bytesOf(peers.deviceAnswer(connect));
    ASSERT_TRUE(peers.clientTakes(answer));
    EXPECT_EQ(FacadeContextCP_SP::CONNECTED_TO_SP, peers.client->state_);
    capture.clear();
    // Accepting the answer raised the expected sequence number to 2, so the same bytes fall out at
    // that check and the connection stays up.
    EXPECT_FALSE(peers.clientTakes(answer));
    EXPECT_TRUE(capture.contains(" sequence number:1, expected:2"));
    EXPECT_EQ(FacadeContextCP_SP::CONNECTED_TO_SP, peers.client->state_);
    Bytes later = answer;
    // With the expected sequence number the old answer passes that check and reaches the state
    // check. A connected client awaits no further answer, so this is treated as an inconsistency
    // and ends in the error state.
    later[13] = 2;
    EXPECT_FALSE(peers.clientTakes(later));
    EXPECT_TRUE(capture.contains(" state inconsistency in context:CP_SP::CONNECTED_TO_SP"));
    EXPECT_EQ(FacadeContextCP_SP::ERROR_CP_SP, peers.client->state_);
}

// Asking for a message in IDLE returns nothing, writes a single trace line and leaves the state
// alone.
TEST_F(ClientFixture, FactorySenderOutsideItsStateOnlyTraces)
{
    PacketLogLevel facadeTrace(Log::FACADE, LogMask::trace);
    EXPECT_FALSE(peers.client->factorySender(boost::shared_ptr<Facade>()));
    EXPECT_EQ(1u, capture.linesContaining("CP_SP").size());
    EXPECT_TRUE(capture.contains(" factorySender in state: CP_SP::IDLE"));
    EXPECT_EQ(FacadeContextCP_SP::IDLE, peers.client->state_);
}

// In each row the client drops the answer and keeps waiting, so a genuine answer can still
// complete the handshake.
TEST_F(ClientFixture, TamperedConnectAnswersAreRejectedWhileTheClientWaits)
{
    struct Row
    {
        const char* name;
        bool inside_ipx;
        bool outside_ipx;
        bool outside_gw;
        bool flipVerify;
        const char* logged;
    };
    // The first row breaks the verification value. The other two are verified correctly but carry
    // IPX or GW in the clear, so they are rejected for the place of the payload and not for the
    // hash.
    const Row rows[] = {
        {"verification byte changed", true, false, false, true, "Verification failure"},
        {"IPX outside CRYPTO", false, true, false, false, "Server IPX missing"},
        {"GW outside CRYPTO", true, false, true, false, "Can't retrieve Gateway (1)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HandshakePeers fresh;
        std::swap(peers.client, fresh.client);
        // The device is replaced along with the client, because the answer is made with keys that
        // both derived from the same exchange.
        std::swap(peers.device, fresh.device);
        capture.clear();
        const auto request = connectRequestAtDevice();
        // Kept as text to show afterwards that a rejected answer did not overwrite the peer's
        // address record.
        const std::string ipxBefore = boost::lexical_cast<std::string>(peers.client->peerIpx_);
        PayloadList inside;
        PayloadList outside;
        (row.inside_ipx ? inside : outside).push_back(deviceIpx());
        (row.outside_gw ? outside : inside).push_back(gateway());
        Bytes answer = signedConnectAnswer(*request, inside, outside);
        // The verification value ends the packet, so flipping one bit of the last byte leaves all
        // other payloads intact.
        if (row.flipVerify)
            answer.back() ^= 0x01;
        EXPECT_FALSE(peers.clientTakes(answer));
        EXPECT_TRUE(capture.contains(row.logged));
        EXPECT_EQ(FacadeContextCP_SP::AWAIT_co_CP_CONN_SP_RSP, peers.client->state_);
        EXPECT_EQ(ipxBefore, boost::lexical_cast<std::string>(peers.client->peerIpx_));
    }
}

// An answer must contain either an encrypted part or a refusal. An IPX record in the clear is
// neither, and the client goes on waiting.
TEST_F(ClientFixture, AConnectAnswerWithNeitherCryptoNorNotifyIsRejected)
{
    const auto request = connectRequestAtDevice();
    EXPECT_FALSE(peers.clientTakes(answerTo(*request, peers.device->nsi_.sp, {deviceIpx()})));
    EXPECT_TRUE(capture.contains("Encrypted payload missing"));
    EXPECT_EQ(FacadeContextCP_SP::AWAIT_co_CP_CONN_SP_RSP, peers.client->state_);
}

// The gateway is optional and its absence is just logged, whereas a missing IPX record rejects the
// answer.
TEST_F(ClientFixture, AConnectAnswerWithoutGatewayIsAccepted)
{
    const auto request = connectRequestAtDevice();
    EXPECT_TRUE(peers.clientTakes(signedConnectAnswer(*request, {deviceIpx()})));
    EXPECT_TRUE(capture.contains("No Gateway present"));
    EXPECT_EQ(FacadeContextCP_SP::CONNECTED_TO_SP, peers.client->state_);
}

// When GW and GWWS carry different ids, the one from GWWS is kept and the mismatch is logged with
// both ids. The TCP gateway address still comes from the GW payload.
TEST_F(ClientFixture, AWebsocketGatewayIdReplacesTheGatewayId)
{
    const auto request = connectRequestAtDevice();
    const auto gwws = std::make_shared<PayloadGWWS>("wss://other.example.invalid/", 0, idOf(2));
    EXPECT_TRUE(peers.clientTakes(signedConnectAnswer(*request, {deviceIpx(), gateway(1), gwws})));
    EXPECT_EQ(FacadeContextCP_SP::CONNECTED_TO_SP, peers.client->state_);
    EXPECT_TRUE(capture.contains("GatewayConnectionId 0000:  01 01"));
    EXPECT_TRUE(capture.contains(" != GatewayConnectionId 0000:  02 02"));
    EXPECT_EQ(idOf(2), peers.client->gatewayConnId_);
    EXPECT_EQ("wss://other.example.invalid/", peers.client->websocketUrl_);
    EXPECT_EQ(tcpGateway, peers.client->gateway_);
}

TEST_F(ClientFixture, ARefusedConnectAnswerAppliesItsCodeAndNothingElse)
{
    // Raised so that a trace line about the syslog payload would be captured if the client looked
    // at it.
    PacketLogLevel facadeTrace(Log::FACADE, LogMask::trace);
    const auto request = connectRequestAtDevice();
    // Taken before the refusal arrives, to be compared with the state after it.
    const auto gatewayBefore = peers.client->gateway_;
    const auto capabilitiesBefore = peers.client->peerCapabilities_;
    SyslogConfig syslog;
    syslog.enabled = true;
    syslog.host = "192.0.2.250";
    syslog.port = 514;
    auto capability = std::make_shared<PayloadCapability>();
    PeerCapability everything;
    // All bits defined and on, so that applying this set would be certain to show in the
    // comparison below.
    everything.set(0, 0xFFFFFFFF, 0xFFFFFFFF);
    capability->setCapability(everything);
    // A notify followed by payloads that would change the client's settings. The client must act
    // on the code and ignore the rest.
    const Bytes refusal = answerTo(*request, peers.device->nsi_.sp,
                                   {notify(0x8004), gateway(), capability,
                                    std::make_shared<PayloadSyslogConfig>(syslog)});
    EXPECT_TRUE(peers.clientTakes(refusal));
    EXPECT_EQ(FacadeContextCP_SP::ERROR_CP_SP, peers.client->state_);
    EXPECT_EQ(0x8004u, peers.client->notifyCode_);
    EXPECT_EQ(gatewayBefore, peers.client->gateway_);
    EXPECT_EQ(capabilitiesBefore.bits(), peers.client->peerCapabilities_.bits());
    EXPECT_EQ(capabilitiesBefore.mask(), peers.client->peerCapabilities_.mask());
    EXPECT_FALSE(capture.contains("Syslog config payload"));
}

// An encryption code the client does not know is no reason to refuse the answer: the handshake
// goes on with the data code already set.
TEST_F(ClientFixture, AnUnknownDataCodeLeavesTheDataCode)
{
    const auto request = requireRequest();
    PeerCapability odd;
    odd.addEncryptionCode(0x9999);
    auto capability = std::make_shared<PayloadCapability>();
    capability->setCapability(odd);
    ASSERT_TRUE(peers.clientTakes(requireAnswer(*request, {capability})));
    EXPECT_EQ(FacadeContextCP_SP::AWAIT_co_CP_REQ_SP_RSP, peers.client->state_);
    EXPECT_EQ(0x120A, peers.client->cryptoContext_->dataCode_);
}

// Later descriptions of the same type are logged but do not replace the stored one. Type 1 is
// logged as the version and type 7 by its number.
TEST_F(ClientFixture, TheFirstDescriptionOfATypeWins)
{
    const auto request = requireRequest();
    ASSERT_TRUE(peers.clientTakes(requireAnswer(
        *request, {std::make_shared<PayloadDescr>(1, "first"), std::make_shared<PayloadDescr>(1, "second"),
                   std::make_shared<PayloadDescr>(7, "other")})));
    EXPECT_EQ("first", peers.client->microInfo_.at(1));
    EXPECT_EQ("other", peers.client->microInfo_.at(7));
    EXPECT_TRUE(capture.contains(" Micro VERSION: first"));
    EXPECT_TRUE(capture.contains(" Micro VERSION: second"));
    EXPECT_TRUE(capture.contains(" Micro Desc type 7: other"));
}

TEST_F(ClientFixture, ResendTiming)
{
    const auto request = peers.clientRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ(500u, peers.client->initialInterval_);
    // The interval may differ from call to call within a range, so it is sampled several times.
    // The bounds are 500 and 500 * 1279 / 1024, which integer division makes 624.
    for (int round = 0; round < 20; ++round) {
        int interval = 0;
        // Starts at a value the call has to overwrite. The count stays 0 in each round, so asking
        // for the interval does not use up a retry.
        uint32_t count = 99;
        ASSERT_TRUE(request->isRetransmitable(*peers.client, interval, &count));
        EXPECT_GE(interval, 500);
        EXPECT_LE(interval, 500 * 1279 / 1024);
        EXPECT_EQ(0u, count);
    }
    const auto response = peers.clientTakes(peers.deviceAnswer(request));
    int interval = 0;
    // A received message is not one the client could resend.
    EXPECT_FALSE(response->isRetransmitable(*peers.client, interval));
    ASSERT_TRUE(peers.client->factorySender(response));
    // Once the connect request is out, a timer that still holds the first request must not send it
    // again.
    EXPECT_FALSE(peers.client->retransmitAllowed(request));
    EXPECT_TRUE(peers.client->retransmitAllowed(peers.client->lastSent_));
    peers.client->timeout();
    EXPECT_EQ(FacadeContextCP_SP::ERROR_CP_SP, peers.client->state_);
    // Unlike a refusal, a timeout leaves the last sent message in place.
    EXPECT_TRUE(peers.client->lastSent_);
}

struct DeviceFixture : ClientFixture
{
    // A CP_CONN_SP request with the given marker, signed and encrypted with
    // the client's keys, for the device's current challenge.
    Bytes connectRequestWithMarker(const std::string& marker)
    {
        // Runs the first exchange, which gives the client the challenge that is signed below.
        const auto response = peers.clientTakes(peers.deviceAnswer(peers.clientRequest()));
        EXPECT_TRUE(response);
        FacadeContextCP_SP& client = *peers.client;
        CryptoContext& crypto = *client.cryptoContext_;
        // Assembled by hand, because the client's own message class offers no way to choose the
        // marker. The 1 is the sequence number that follows the first exchange.
        Packet request(2, Header::CP_CONN_SP, client.nsi_, 1, 0);
        const Bytes seed(64, 5);
        auto encrypted = std::make_shared<PayloadCrypto>(crypto.cryptSPConnect_, client.cryptoContext_);
        encrypted->insertPayload(std::make_shared<PayloadIPX>(client.ownIpx_, seed.data(), seed.size()));
        request.insertPayload(encrypted);
        auto sign = std::make_shared<PayloadCrypto>(crypto.signSPConnect_, client.cryptoContext_);
        // The marker comes before the challenge, the order in which the client's own signed block
        // has them.
        sign->insertPayload(std::make_shared<PayloadNonce>(marker.size(), reinterpret_cast<const uint8_t*>(marker.data())));
        size_t n = 0;
        const uint8_t* challenge = nullptr;
        clearPayload(*response->packet(), Payload::NONCE)->getNonce(&n, &challenge);
        sign->insertPayload(std::make_shared<PayloadNonce>(n, challenge));
        request.insertPayload(sign);
        request.insertPayload(std::make_shared<PayloadVerify>(12));
        EXPECT_TRUE(request.encode());
        // The key must be initialised with the same seed that travels in the IPX payload, and
        // completed before the hash is made.
        crypto.secretKey_.init(seed.size(), seed.data(), 0, nullptr);
        crypto.secretKey_.complete(72);
        KeyedHash hash("test", crypto.hashCode_, crypto.secretKey_, 0, 0);
        // Just the closing label goes into the hash, not the certificates or the request bytes.
        // That is enough for a test in which the marker is what the device reports.
        hash.complete("Zarvo Client");
        EXPECT_TRUE(request.insertVerification(hash));
        const auto& out = *request.getOBuffer();
        return Bytes(out.start(), out.start() + out.size());
    }
};

// The device recognises a repeat by comparing the bytes with those of the first request, and then
// sends the answer it already has. A newly built answer would carry another challenge than the one
// the client may be working with.
TEST_F(DeviceFixture, AnIdenticalRepeatIsAnsweredWithTheStoredAnswer)
{
    PacketLogLevel debug(Log::FACADE, LogMask::debug);
    const auto request = peers.clientRequest();
    const auto answer = peers.deviceAnswer(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(FacadeContextSP_CP::AWAIT_co_CP_CONN_SP_REQ, peers.device->state_);
    // The same bytes arrive as a new packet object, and analyse hands back the stored first
    // request in its place.
    const auto again = peers.device->analyse(onWire(request, peers.clientEndpoint));
    ASSERT_TRUE(again);
    EXPECT_EQ(peers.device->lastReceived_, again);
    // Compares references, so this is the very same answer and not an equal one.
    EXPECT_EQ(answer, peers.device->factorySender(again));
    EXPECT_EQ(FacadeContextSP_CP::AWAIT_co_CP_CONN_SP_REQ, peers.device->state_);

    Bytes differing = bytesOf(request);
    // One differing header byte is enough for the request not to count as a repeat; it is dropped
    // and both versions are logged.
    differing[10] = 1; // another retransmission count
    EXPECT_FALSE(peers.device->analyse(onWire(differing, peers.clientEndpoint)));
    EXPECT_TRUE(capture.contains(" dropping retransmission because request isn't identical to the first"));
    EXPECT_TRUE(capture.contains("**** MISMATCH **** Original ****"));
    EXPECT_TRUE(capture.contains("**** MISMATCH **** Retransmitted ****"));
}

TEST_F(DeviceFixture, ChecksOfTheConnectRequest)
{
    {
        std::string marker = "ZarvoClientSigningChallengeFromServerIs:";
        // Changes just the case of one letter, so the marker keeps its length and the comparison
        // must be exact.
        marker[5] = 'c';
        EXPECT_FALSE(peers.device->analyse(onWire(connectRequestWithMarker(marker), peers.clientEndpoint)));
        EXPECT_TRUE(capture.contains("Client marker is illegal"));
    }
    {
        HandshakePeers other;
        const auto request = onWire(other.clientRequest(), other.clientEndpoint);
        // Makes the device issue a challenge of its own. The answer is thrown away, so the client
        // does not see it.
        other.deviceAnswer(other.client->lastSent_);
        // The client answers a challenge the device never sent.
        const Bytes foreign = answerTo(*request, other.device->nsi_.sp,
                                       {std::make_shared<PayloadCert>(handshakeIdentities().devicePublic),
                                        std::make_shared<PayloadNonce>(32, Bytes(32, 7).data()),
                                        std::make_shared<PayloadVersion>(ProgramVersion(ProgramVersion::SP))});
        const auto response = other.clientTakes(foreign);
        ASSERT_TRUE(response);
        // Built by the client itself and correct in all other respects, so the wrong challenge is
        // what the device objects to.
        const auto connect = other.client->factorySender(response);
        EXPECT_FALSE(other.device->analyse(onWire(connect, other.clientEndpoint)));
        EXPECT_TRUE(capture.contains("Challenge mismatch"));
    }
    {
        HandshakePeers other;
        Bytes connect = bytesOf(other.toConnectRequest());
        // Hits the verification value at the end of the request; the encrypted and signed blocks
        // stay intact.
        connect.back() ^= 0x80;
        EXPECT_FALSE(other.device->analyse(onWire(connect, other.clientEndpoint)));
        EXPECT_TRUE(capture.contains("Client Hash verification failed"));
        // A rejected request leaves the device waiting, so the genuine one can still follow.
        EXPECT_EQ(FacadeContextSP_CP::AWAIT_co_CP_CONN_SP_REQ, other.device->state_);
    }
}

// At this stage the device has no code of its own for failure 3. It logs the type, sends the
// general 0x8000 and goes to its error state, and the client ends in its own error state with that
// code.
TEST_F(DeviceFixture, ConnectAnswerOfAnUnexpectedAccessFailure)
{
    const auto request = peers.device->analyse(onWire(peers.toConnectRequest(), peers.clientEndpoint));
    ASSERT_TRUE(request);
    // Set after the request has passed all checks, so an answer is built and not a silent drop.
    peers.device->accessFailure(3);
    const auto answer = peers.device->factorySender(request);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(capture.contains("Unexpected accessfailure type: 3"));
    EXPECT_EQ(FacadeContextSP_CP::ERROR_SP_CP, peers.device->state_);
    ASSERT_TRUE(peers.clientTakes(answer));
    EXPECT_EQ(0x8000u, peers.client->notifyCode_);
    EXPECT_EQ(FacadeContextCP_SP::ERROR_CP_SP, peers.client->state_);
}

TEST_F(DeviceFixture, APlainConnectAnswerCarriesOnlyIpxAndGateway)
{
    // Without a websocket address the device leaves out the websocket gateway, so two payloads
    // remain in the encrypted part. It has to be cleared before the handshake runs.
    peers.device->websocketUrl_.clear();
    const auto answer = peers.connect();
    ASSERT_TRUE(answer);
    std::shared_ptr<Payload> container;
    auto crypto = answer->packet()->getPayload(Payload::CRYPTO, container);
    ASSERT_TRUE(crypto);
    EXPECT_EQ(2u, crypto->getNumPayloads());
    EXPECT_TRUE(peers.client->websocketUrl_.empty());
}

// The controller between the client and the device role, on its own address.
struct ControllerFixture : ClientFixture
{
    ControllerFixture() : controller(NSI{0, 0, 0xC0C0C0C0C0ull})
    {
        // Marks this context as the forwarder, which checks versions without settling on one
        // itself.
        controller.cryptoContext_->forwarder_ = true;
    }

    // The controller's handling of a packet from `from`; the bytes it
    // forwards, or none.
    Bytes relay(const Bytes& bytes, const Endpoint& from, bool* towardsClient)
    {
        // A packet that is not accepted gives an empty result and leaves the direction flag as it
        // was. Tests that check the direction therefore look at the bytes first.
        const auto accepted = controller.analyse(onWire(bytes, from));
        return accepted ? bytesOf(controller.factorySender(accepted, towardsClient)) : Bytes();
    }

    // The device's answer to bytes the controller forwarded.
    Bytes deviceAnswers(const Bytes& forwarded)
    {
        // The device sees the controller's address as the sender, as it would with a controller in
        // between.
        const auto accepted = peers.device->analyse(onWire(forwarded, controllerEndpoint));
        return accepted ? bytesOf(peers.device->factorySender(accepted)) : Bytes();
    }

    const Endpoint controllerEndpoint{boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("192.0.2.5"), 5566)};
    FacadeContextCO_CP_SP controller;
};

// Each message passes through the controller, which alternates between waiting for the device and
// waiting for the client. The direction flag has to say where each forwarded packet goes.
TEST_F(ControllerFixture, ForwardsAWholeHandshake)
{
    bool toClient = false;
    const Bytes request = relay(bytesOf(peers.clientRequest()), peers.clientEndpoint, &toClient);
    ASSERT_FALSE(request.empty());
    EXPECT_FALSE(toClient);
    EXPECT_EQ(FacadeContextCO_CP_SP::AWAIT_sp_CP_REQ_SP_RSP, controller.state_);
    // The device's first answer comes from an address the controller does
    // not know yet; the client part tells it belongs here.
    const Bytes answer = relay(deviceAnswers(request), peers.deviceEndpoint, &toClient);
    ASSERT_FALSE(answer.empty());
    EXPECT_TRUE(toClient);
    // The device's address and program version are learned from its first answer.
    EXPECT_EQ(peers.deviceEndpoint, controller.peerSP_);
    EXPECT_EQ(ProgramVersion::SP, controller.spVersion_.role());
    EXPECT_EQ(FacadeContextCO_CP_SP::AWAIT_cp_CP_CONN_SP_REQ, controller.state_);

    const auto response = peers.clientTakes(answer);
    ASSERT_TRUE(response);
    // The client has taken over the controller's part of the session id from the forwarded answer.
    EXPECT_EQ(0xC0C0C0C0C0ull, peers.client->nsi_.co);
    // Still true from the answer before, so it is reset to show that the next call sets the
    // direction itself.
    toClient = false;
    const Bytes connect = relay(bytesOf(peers.client->factorySender(response)), peers.clientEndpoint, &toClient);
    ASSERT_FALSE(connect.empty());
    EXPECT_FALSE(toClient);
    const Bytes connected = relay(deviceAnswers(connect), peers.deviceEndpoint, &toClient);
    ASSERT_FALSE(connected.empty());
    EXPECT_TRUE(toClient);
    EXPECT_EQ(FacadeContextCO_CP_SP::CONNECTED_CP_TO_SP, controller.state_);
    ASSERT_TRUE(peers.clientTakes(connected));
    EXPECT_EQ(FacadeContextCP_SP::CONNECTED_TO_SP, peers.client->state_);
}

TEST_F(ControllerFixture, RepeatsAndStrangers)
{
    bool toClient = false;
    const Bytes first = bytesOf(peers.clientRequest());
    const Bytes request = relay(first, peers.clientEndpoint, &toClient);
    ASSERT_FALSE(request.empty());
    // The client repeats its request: the forwarded copy goes to the device again.
    EXPECT_EQ(request, relay(first, peers.clientEndpoint, &toClient));
    EXPECT_FALSE(toClient);
    // An answer with another client part from an unknown address.
    Bytes foreign = deviceAnswers(request);
    // Alters the last byte of the client part, the one thing that ties an answer from an unknown
    // address to this handshake.
    foreign[3] ^= 1;
    EXPECT_TRUE(relay(foreign, peers.deviceEndpoint, &toClient).empty());
    EXPECT_TRUE(capture.contains(" no match, nsiCP message: "));
    // A second flip restores the original bytes. The answer is now accepted, so the client part
    // alone caused the rejection.
    foreign[3] ^= 1;
    ASSERT_FALSE(relay(foreign, peers.deviceEndpoint, &toClient).empty());

    // The device's answer again, once the controller awaits the client.
    PacketLogLevel trace(Log::FACADE, LogMask::trace);
    // The answer has already been passed on and the controller waits for the client, so a repeat
    // from the device is noted and not forwarded.
    EXPECT_TRUE(relay(foreign, peers.deviceEndpoint, &toClient).empty());
    EXPECT_TRUE(capture.contains(" retransmission received in CO_CP_SP::AWAIT_cp_CP_CONN_SP_REQ"));
}

TEST_F(ControllerFixture, AnUnknownDeviceIsRefused)
{
    bool toClient = false;
    const auto accepted = controller.analyse(onWire(bytesOf(peers.clientRequest()), peers.clientEndpoint));
    ASSERT_TRUE(accepted);
    // Called between analysing the request and building the reply: it changes the state, and
    // factorySender then produces a refusal for the client instead of forwarding the request.
    controller.registerSPIdFailure();
    EXPECT_EQ(FacadeContextCO_CP_SP::CONNECT_DENIED, controller.state_);
    const auto refusal = controller.factorySender(accepted, &toClient);
    ASSERT_TRUE(refusal);
    EXPECT_TRUE(toClient);
    ASSERT_TRUE(peers.clientTakes(bytesOf(refusal)));
    // The refusal made by the controller reaches the client as an ordinary notify, with code
    // 0x8001.
    EXPECT_EQ(0x8001u, peers.client->notifyCode_);
    EXPECT_EQ(FacadeContextCP_SP::ERROR_CP_SP, peers.client->state_);
}

// After the first exchange both addresses are known to the controller. A genuine device answer
// that arrives from a third address is dropped, and the controller keeps waiting for it from the
// right one.
TEST_F(ControllerFixture, APacketFromNeitherEnd)
{
    bool toClient = false;
    const Bytes request = relay(bytesOf(peers.clientRequest()), peers.clientEndpoint, &toClient);
    const auto response = peers.clientTakes(relay(deviceAnswers(request), peers.deviceEndpoint, &toClient));
    ASSERT_TRUE(response);
    const Bytes connect = relay(bytesOf(peers.client->factorySender(response)), peers.clientEndpoint, &toClient);
    ASSERT_FALSE(connect.empty());
    const Endpoint stranger(boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("203.0.113.66"), 7));
    EXPECT_TRUE(relay(deviceAnswers(connect), stranger, &toClient).empty());
    EXPECT_TRUE(capture.contains(" packet neither from Client nor from Server"));
    EXPECT_EQ(FacadeContextCO_CP_SP::AWAIT_sp_CP_CONN_SP_RSP, controller.state_);
}

} // namespace
} // namespace zarvo
