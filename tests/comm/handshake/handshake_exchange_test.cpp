// The whole connect handshake: the client's state machine against the device
// role, in-process, for each data code; what the client hands to the data
// phase, and the data-phase helpers both ends make from it.
#include "comm/handshake/cryptohelper.h"
#include "comm/handshake/facade.h"
#include "comm/packet/payloadipx.h"
#include "support/handshake_peers.h"
#include "support/log_capture.h"
#include "support/test_file_selection.h"

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

namespace zarvo {
namespace {

// These tests run a client and a device against each other in one process until both report being
// connected, then compare the two contexts field by field. What one end calls its own must appear
// at the other as the peer's, and both must hold the same key material. Later tests use that
// result to encrypt in both directions, to carry extra pairs to the device, and to compare the
// seeds of two independent clients.
ZARVO_TEST_FILE_ENVIRONMENT(new PacketTestEnvironment);

// Addresses are compared in their streamed form, so a failure prints them readably and only what
// the stream operator writes takes part in the comparison.
std::string text(const IPXdata& ipx) { return boost::lexical_cast<std::string>(ipx); }

TEST(HandshakeExchange, EndsConnectedWithEverythingTheDataPhaseNeeds)
{
    struct Row
    {
        CryptoContext::code_t deviceCode;
        CryptoContext::code_t dataCode;
        size_t keyLength;
    };
    // A device code of 0 ends in data code 0x120A, while the two nonzero codes come out unchanged.
    // The key length follows the resulting code: 72 bytes for the first two rows, 96 for 0x230A.
    const Row rows[] = {{0, 0x120A, 72}, {0x000A, 0x000A, 72}, {0x230A, 0x230A, 96}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.dataCode);
        HandshakePeers peers(row.deviceCode);
        // Everything below reads what the handshake left in the two contexts, so a failed connect
        // ends the test here.
        ASSERT_TRUE(peers.connect());
        FacadeContextCP_SP& client = *peers.client;
        FacadeContextSP_CP& device = *peers.device;
        EXPECT_EQ(FacadeContextCP_SP::CONNECTED_TO_SP, client.state_);
        EXPECT_EQ(FacadeContextSP_CP::CONNECTED_TO_CP, device.state_);
        EXPECT_EQ(row.dataCode, client.cryptoContext_->dataCode_);
        const auto& clientKey = client.cryptoContext_->secretKey_.keyMaterial();
        EXPECT_EQ(row.keyLength, clientKey.size());
        // Equal material at both ends is the precondition for the data phase; equal lengths alone
        // would not show it.
        EXPECT_EQ(clientKey, device.cryptoContext_->secretKey_.keyMaterial());

        EXPECT_EQ(client.nsi_, device.nsi_);
        EXPECT_EQ(0x55667788u, client.nsi_.sp);
        // The comparison is crossed on purpose: the address the device holds as its own must be
        // the one the client stored for its peer, and the next line checks the reverse.
        EXPECT_EQ(text(device.ownIpx_), text(client.peerIpx_));
        EXPECT_EQ(text(client.ownIpx_), text(device.peerIpx_));
        EXPECT_EQ(device.gateway_, client.gateway_);
        EXPECT_EQ(device.gatewayConnId_, client.gatewayConnId_);
        EXPECT_EQ(device.websocketUrl_, client.websocketUrl_);
        EXPECT_EQ(device.stunServerEndpoint_, client.stunServerEndpoint_);
        EXPECT_EQ(ProgramVersion::SP, client.peerVersion_.role());
        EXPECT_EQ(ProgramVersion::CP, device.peerVersion_.role());
        EXPECT_EQ("4.3.0", client.microInfo_.at(MicroInfo::microVERSION));
        EXPECT_EQ("http://device.example.invalid/", client.microInfo_.at(MicroInfo::microURL));
        // The device announces tags, framing connect and the device
        // handshake, but not the asynchronous dialogue.
        EXPECT_EQ(0x463u, client.peerCapabilities_.bits());
        // Mask and bits are equal, so each capability the mask covers is also set: 0x463 is 0x400
        // + 0x40 + 0x20 + 0x3.
        EXPECT_EQ(0x463u, client.peerCapabilities_.mask());
        EXPECT_FALSE(client.useAsyncPeer());
        // The gate tests expect the connect response at sequence 1, so a finished handshake leaves
        // the counter on 2.
        EXPECT_EQ(2, client.seqI_);
        EXPECT_FALSE(client.lastSent_);
        EXPECT_EQ(client.peer_, peers.deviceEndpoint);
        EXPECT_EQ(2, client.protocolVersion_);
    }
}

TEST(HandshakeExchange, DataPhaseHelpersOfBothEndsReadEachOther)
{
    for (CryptoContext::code_t code : {CryptoContext::code_t(0x000A), CryptoContext::code_t(0x230A)}) {
        SCOPED_TRACE(code);
        HandshakePeers peers(code);
        ASSERT_TRUE(peers.connect());
        // Needs the key material agreed during connect, so it comes after it. The two ends pass
        // opposite flags, true for the client and false for the device.
        ASSERT_TRUE(peers.client->cryptoContext_->initSharedKey(true));
        ASSERT_TRUE(peers.device->cryptoContext_->initSharedKey(false));
        auto clientHelper = CryptoHelper::createStdHelper(peers.client);
        auto deviceHelper = CryptoHelper::createStdHelper(peers.device);
        const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
        auto toDevice = clientHelper->encryptPacket(hello.data(), hello.size(), 0);
        ASSERT_TRUE(toDevice);
        // The encoded bytes are copied out and wrapped as a received packet that bears the
        // sender's endpoint, which makes the device treat them as coming from its peer.
        auto received = onWire(Bytes(toDevice->getOBuffer()->start(),
                                     toDevice->getOBuffer()->start() + toDevice->getOBuffer()->size()),
                               peers.clientEndpoint);
        EXPECT_TRUE(deviceHelper->decryptOne(received, CryptoHelper::FROM_PEER));
        // The return direction is tested as well, because one working direction would not show
        // that the device's encryption matches the client's decryption.
        auto toClient = deviceHelper->encryptPacket(hello.data(), hello.size(), 3);
        ASSERT_TRUE(toClient);
        received = onWire(Bytes(toClient->getOBuffer()->start(),
                                toClient->getOBuffer()->start() + toClient->getOBuffer()->size()),
                          peers.deviceEndpoint);
        EXPECT_TRUE(clientHelper->decryptOne(received, CryptoHelper::FROM_PEER));
    }
}

TEST(HandshakeExchange, BasestationPairsReachTheDevice)
{
    HandshakePeers peers;
    // Has to be set before connecting, since the pairs travel to the device inside the handshake.
    peers.client->basestationAuth_ = {{"user", "alice"}, {"token", "t0"}};
    ASSERT_TRUE(peers.connect());
    EXPECT_EQ(peers.client->basestationAuth_, peers.device->basestationAuth_);
}

TEST(HandshakeExchange, EachConnectRequestDrawsAFreshSeed)
{
    HandshakePeers first;
    HandshakePeers second;
    // Each pair runs only as far as its connect request; by then the client's secret key already
    // holds its seed and material.
    const auto one = first.toConnectRequest();
    const auto other = second.toConnectRequest();
    ASSERT_TRUE(one && other);
    const SecretKey& a = first.client->cryptoContext_->secretKey_;
    const SecretKey& b = second.client->cryptoContext_->secretKey_;
    // The comparison below reads 64 bytes through a raw pointer, so this size must hold before it
    // runs.
    ASSERT_EQ(64u, a.initSize());
    EXPECT_NE(Bytes(a.initKey(), a.initKey() + 64), Bytes(b.initKey(), b.initKey() + 64));
    EXPECT_NE(a.keyMaterial(), b.keyMaterial());
}

} // namespace
} // namespace zarvo
