// The wire layout of the four handshake messages, and known answers computed
// outside the code under test: the key material and both verification values
// with OpenSSL's HMAC(), the two RSA blocks with the openssl command line.
#include "comm/handshake/facadeconnect.h"
#include "comm/handshake/facadecontextconnect.h"
#include "comm/packet/payloadnonce.h"
#include "crypto/keyedhash.h"
#include "support/configuration_test_dir.h"
#include "support/crypto_fixtures.h"
#include "support/handshake_peers.h"
#include "support/log_capture.h"
#include "support/sockets_test_config.h"
#include "support/test_file_selection.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace zarvo {
namespace {

ZARVO_TEST_FILE_ENVIRONMENT(new PacketTestEnvironment);

// Payloads start right after these 24 header bytes. The tests index into them: byte 9 is the
// protocol version, byte 10 the retransmission count, byte 13 the low byte of the sequence number,
// and bytes 14 and 15 the packet length, high byte first.
const size_t headerLength = 24;

// The offset counts from the start of the packet to the payload's own 4-byte header, and the
// length includes that header. A body therefore runs from offset + 4 to offset + length.
struct WirePayload
{
    uint8_t type;
    size_t offset;
    size_t length;
};

// The top-level payloads of an encoded handshake packet.
std::vector<WirePayload> payloadsOf(const Bytes& packet)
{
    std::vector<WirePayload> found;
    // Stops as soon as fewer than four bytes are left, so an empty packet or a bare header gives
    // an empty list.
    for (size_t at = headerLength; at + 4 <= packet.size();) {
        // The length sits big-endian in the third and fourth header byte: 0x00 0x86 is 134. A
        // value below 4 cannot cover its own header, and zero would keep the walk on the same
        // spot, so the loop ends there.
        const size_t length = size_t(packet[at + 2]) << 8 | packet[at + 3];
        if (length < 4)
            break;
        found.push_back({packet[at], at, length});
        at += length;
    }
    return found;
}

// Keeps wire order and duplicates, so a comparison also checks the order of payloads. What is
// nested inside a CRYPTO payload does not show up here, as just the outer headers are walked.
std::vector<uint8_t> typesOf(const Bytes& packet)
{
    std::vector<uint8_t> types;
    for (const WirePayload& p : payloadsOf(packet))
        types.push_back(p.type);
    return types;
}

// Gives the full 20-byte digest. The packets carry its first 12 bytes, which callers get with
// head(value, 8).
Bytes hmacSha1(const Bytes& key, const Bytes& data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha1(), key.data(), int(key.size()), data.data(), data.size(), out, &n);
    return Bytes(out, out + n);
}

Bytes der(const std::shared_ptr<Certificate>& certificate) { return certificate->getDER(); }

// Decodes the answer with the packet classes and copies the nonce out before the packet goes out
// of scope. An answer without a readable NONCE gives an empty result, which the size checks of the
// callers catch.
Bytes challengeOf(const Bytes& answer)
{
    auto packet = onWire(answer, Endpoint());
    packet->readPayloads();
    size_t n = 0;
    const uint8_t* bytes = nullptr;
    std::shared_ptr<Payload> container;
    auto nonce = packet->getPayload(Payload::NONCE, container);
    if (!nonce || !nonce->getNonce(&n, &bytes))
        return {};
    return Bytes(bytes, bytes + n);
}

// The client's 18-byte block: role, major, minor, capability set.
Bytes versionBlock(uint32_t bits, uint32_t mask)
{
    // The version numbers come from the program itself, so the expected value follows a version
    // change without an edit here.
    const Version v = ProgramVersion(ProgramVersion::CP).version();
    Bytes block = {1};
    // Each word is written high byte first by shifting 24, 16, 8 and 0 bits, so 0x563 becomes 00
    // 00 05 63. The sizes add up to 1 + 4 + 4 + 1 + 4 + 4 = 18.
    for (uint32_t word : {v.getMajor(), v.getMinor()})
        for (int shift = 24; shift >= 0; shift -= 8)
            block.push_back(uint8_t(word >> shift));
    // The type byte of the capability set, followed by bits and mask as in the body of the
    // CAPABILITY payload.
    block.push_back(0);
    for (uint32_t word : {bits, mask})
        for (int shift = 24; shift >= 0; shift -= 8)
            block.push_back(uint8_t(word >> shift));
    return block;
}

// The left operand is taken by value and extended, so neither argument changes and a chain of +
// lists the hashed parts in their order.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The terminating zero is left out, because the labels and markers go into the hashes and payloads
// without it.
Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

// The second argument counts the bytes cut from the end, not the bytes kept: head(request, 12) is
// the request without its verification value. It must not exceed the size.
Bytes head(const Bytes& bytes, size_t dropped) { return Bytes(bytes.begin(), bytes.end() - dropped); }

// The last n bytes; n must not exceed the size.
Bytes tail(const Bytes& bytes, size_t n) { return Bytes(bytes.end() - n, bytes.end()); }

TEST(CPRequireRequest, WireLayout)
{
    HandshakePeers peers;
    const Bytes request = bytesOf(peers.clientRequest());
    ASSERT_GE(request.size(), headerLength);
    const Bytes header(request.begin(), request.begin() + headerLength);
    const Bytes expected = {0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0, 11, 2, 0, 0x80, 0, 0,
                            uint8_t(request.size() >> 8), uint8_t(request.size()), 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(toHex(expected), toHex(header));
    EXPECT_EQ((std::vector<uint8_t>{Payload::SP_ID, Payload::CERT, Payload::VERSION, Payload::CAPABILITY}),
              typesOf(request));
    const auto payloads = payloadsOf(request);
    // Skips the 4-byte payload header. The body is a type byte, here 2, followed by the id without
    // a terminator.
    const Bytes spId(request.begin() + payloads[0].offset + 4, request.begin() + payloads[0].offset + payloads[0].length);
    EXPECT_EQ(Bytes{2} + text("device.example.invalid"), spId);
    const Bytes cert(request.begin() + payloads[1].offset + 4, request.begin() + payloads[1].offset + payloads[1].length);
    EXPECT_EQ(Bytes{1} + der(handshakeIdentities().user), cert);
    const Bytes version(request.begin() + payloads[2].offset + 4, request.begin() + payloads[2].offset + 6);
    EXPECT_EQ((Bytes{0, 1}), version);
    // 13 bytes are the 4-byte payload header, one type byte, four bytes of bits and four of mask.
    ASSERT_EQ(13u, payloads[3].length);
    EXPECT_EQ("3b80000d000000056300000563", toHex(tail(request, 13)));
}

// A disabled setting clears its bit but leaves it in the mask, which tells the peer "known and
// off" rather than "unknown". Direct connection is bit 0 (0x563 to 0x562) and fallback is bit 1
// (0x563 to 0x561). Encryption settings 1 and 2 add 0x4 to both words, while 3 adds nothing.
TEST(CPRequireRequest, CapabilitySettings)
{
    const char* const defaults = "disableDirectConnection=false\ndisableFallback=false\n";
    struct Row
    {
        const char* config;
        PeerCapability::p2pEncryption_t encryption;
        uint32_t bits;
        uint32_t mask;
    };
    const Row rows[] = {
        {"", 0, 0x563, 0x563},
        {"disableDirectConnection=true", 0, 0x562, 0x563},
        {"disableFallback=true", 0, 0x561, 0x563},
        {"", 1, 0x567, 0x567},
        {"", 2, 0x567, 0x567},
        {"", 3, 0x563, 0x563},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.config) + std::to_string(row.encryption));
        // The row's line follows the defaults, so the later value of a repeated setting has to win
        // for the expected bits to come out.
        zarvo_test::readTestConfiguration(std::string(defaults) + row.config + "\n");
        HandshakePeers peers;
        peers.client->p2pEncryption_ = row.encryption;
        const Bytes request = bytesOf(peers.clientRequest());
        const Bytes capability = tail(request, 13);
        EXPECT_EQ(Payload::CAPABILITY, capability[0]);
        // Reads a big-endian word. The bits start at 5, after the payload header and the type
        // byte, and the mask at 9.
        const auto word = [&](size_t at) {
            return uint32_t(capability[at]) << 24 | uint32_t(capability[at + 1]) << 16 |
                   uint32_t(capability[at + 2]) << 8 | capability[at + 3];
        };
        EXPECT_EQ(row.bits, word(5));
        EXPECT_EQ(row.mask, word(9));
    }
    // Puts the defaults back, as other tests in this process expect the 0x563 set.
    zarvo_test::readTestConfiguration(defaults);
}

TEST(CPRequireRequest, NotBuiltWithoutIdOrCertificate)
{
    LogCapture capture;
    HandshakePeers peers;
    EXPECT_FALSE(FacadeImplCPRequireReq(*peers.client, PayloadSPId::URL, "").packet());
    // Removed after the empty-id case, so that the first failure can come from the id alone.
    peers.client->cryptoContext_->localCertificate_.reset();
    EXPECT_FALSE(FacadeImplCPRequireReq(*peers.client, PayloadSPId::URL, "device").packet());
    EXPECT_TRUE(capture.contains("No ClientPeer certificate found in context"));
    EXPECT_FALSE(peers.clientRequest());
    EXPECT_EQ(FacadeContextCP_SP::IDLE, peers.client->state_);
}

// Code 0 gives the full answer, 1 to 10 give a NOTIFY followed by a VERSION, and 11 gives no
// packet at all.
TEST(CPRequireResponse, DeviceAnswersByAccessFailure)
{
    for (uint32_t failure = 0; failure <= 11; ++failure) {
        SCOPED_TRACE(failure);
        HandshakePeers peers;
        boost::shared_ptr<Facade> request = peers.device->analyse(onWire(peers.clientRequest(), peers.clientEndpoint));
        ASSERT_TRUE(request);
        // Set after the request was accepted, so the code affects the answer and not the analysis
        // of the request.
        peers.device->accessFailureCode_ = failure;
        FacadeImplCPRequireRsp answer(*peers.device, request);
        if (failure == 11) {
            EXPECT_FALSE(answer.packet());
            continue;
        }
        const Bytes bytes = bytesOf(boost::shared_ptr<Facade>(new FacadeImplCPRequireRsp(*peers.device, request)));
        const auto payloads = payloadsOf(bytes);
        ASSERT_FALSE(payloads.empty());
        EXPECT_EQ(Payload::VERSION, payloads.back().type);
        if (failure == 0) {
            std::vector<uint8_t> expected = {Payload::CERT, Payload::NONCE, Payload::CAPABILITY, Payload::EP,
                                             Payload::DESCR, Payload::DESCR, Payload::VERSION};
            EXPECT_EQ(expected, typesOf(bytes));
            EXPECT_EQ(32u, challengeOf(bytes).size());
            // Index 4 is the first of the two DESCR payloads. Its body opens with the description
            // type, which must be 1.
            const WirePayload first = payloadsOf(bytes)[4];
            EXPECT_EQ(1, bytes[first.offset + 4]);
            continue;
        }
        ASSERT_EQ(2u, payloads.size());
        EXPECT_EQ(Payload::NOTIFY, payloads[0].type);
        // Code 1 is the version conflict: the notify code 0x8005 in four bytes, then the lowest
        // and highest supported version, both 2. The other codes carry the four code bytes alone.
        const Bytes body(bytes.begin() + payloads[0].offset + 4, bytes.begin() + payloads[0].offset + payloads[0].length);
        if (failure == 1)
            EXPECT_EQ("0000800502" "02", toHex(body));
        else
            EXPECT_EQ(4u, body.size());
    }
}

// Recomputes the key material and both verification values from the bytes on the wire and compares
// them with what the two roles produced.
TEST(CPConnectRequest, KnownAnswers)
{
    HandshakePeers peers;
    const boost::shared_ptr<Facade> connect = peers.toConnectRequest();
    ASSERT_TRUE(connect);
    const Bytes request = bytesOf(connect);
    EXPECT_EQ((std::vector<uint8_t>{Payload::CRYPTO, Payload::CRYPTO, Payload::VERIFY}), typesOf(request));
    // A 4-byte header and the 12-byte verification value.
    EXPECT_EQ(16u, payloadsOf(request)[2].length);
    EXPECT_EQ(1, request[13]); // sequence number 1

    const SecretKey& key = peers.client->cryptoContext_->secretKey_;
    const Bytes seed(key.initKey(), key.initKey() + key.initSize());
    const Bytes challenge = challengeOf(bytesOf(peers.requireAnswer));
    ASSERT_EQ(64u, seed.size());
    ASSERT_EQ(32u, challenge.size());
    Bytes material;
    Bytes previous;
    // Each block is the HMAC of the previous block, the challenge and a counter starting at 1.
    // Blocks of 20 bytes take four rounds to reach 72, and the 8 bytes left over are cut off.
    for (uint8_t n = 1; material.size() < 72; ++n) {
        previous = hmacSha1(seed, previous + challenge + Bytes{n});
        material = material + previous;
    }
    material.resize(72);
    EXPECT_EQ(toHex(material), toHex(key.keyMaterial()));

    const HandshakeIdentities& ids = handshakeIdentities();
    const Bytes certificates = der(ids.user) + der(ids.device);
    // The client's value covers the user certificate, the device certificate, the version block,
    // the request up to its verification value and the closing label, in that order. The 0x563
    // words hold under the default configuration.
    const Bytes client = hmacSha1(material, certificates + versionBlock(0x563, 0x563) + head(request, 12) +
                                                text("Zarvo Client"));
    EXPECT_EQ(toHex(head(client, 8)), toHex(tail(request, 12)));

    const Bytes answer = bytesOf(peers.deviceAnswer(connect));
    // The server's value covers the complete request, including the client's verification value,
    // which ties the answer to exactly this request. It has no version block.
    const Bytes server = hmacSha1(material, certificates + request + head(answer, 12) + text("Zarvo Server"));
    EXPECT_EQ(toHex(head(server, 8)), toHex(tail(answer, 12)));
    EXPECT_EQ((std::vector<uint8_t>{Payload::CRYPTO, Payload::VERIFY}), typesOf(answer));
}

TEST(CPConnectRequest, NoVersionBlockBeforeProtocolVersionTwo)
{
    HandshakePeers peers;
    const boost::shared_ptr<Facade> response = peers.clientTakes(peers.deviceAnswer(peers.clientRequest()));
    ASSERT_TRUE(response);
    // Lowered after the first exchange has been accepted, so that the connect request is the one
    // message built under version 1.
    peers.client->protocolVersion_ = 1;
    const Bytes request = bytesOf(peers.client->factorySender(response));
    ASSERT_FALSE(request.empty());
    EXPECT_EQ(1, request[9]);
    const HandshakeIdentities& ids = handshakeIdentities();
    // The same parts as for version 2 with the version block left out. The key is taken from the
    // client, since the derivation is not the subject here.
    const Bytes value = hmacSha1(peers.client->cryptoContext_->secretKey_.keyMaterial(),
                                 der(ids.user) + der(ids.device) + head(request, 12) + text("Zarvo Client"));
    EXPECT_EQ(toHex(head(value, 8)), toHex(tail(request, 12)));
}

TEST(CPConnectRequest, RsaBlocksOpenWithTheOpensslTool)
{
    HandshakePeers peers;
    const Bytes request = bytesOf(peers.toConnectRequest());
    ASSERT_FALSE(request.empty());
    const auto payloads = payloadsOf(request);
    const CryptoFixtures& fx = CryptoFixtures::get();
    ConfigurationTestDir dir;
    // The output stream is a temporary that is closed at the end of its statement, so the block is
    // on disk before the tool starts. Both runs share the same two file names and must stay
    // sequential.
    const auto run = [&](const Bytes& block, const std::string& options) {
        std::ofstream(dir.file("in"), std::ios::binary).write(reinterpret_cast<const char*>(block.data()), block.size());
        const std::string command = "openssl pkeyutl " + options + " -in " + dir.file("in") + " -out " + dir.file("out") + " 2>/dev/null";
        EXPECT_EQ(0, std::system(command.c_str())) << command;
        std::ifstream in(dir.file("out"), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    };
    // Skips the 4-byte payload header and two more bytes in front of the RSA block. A payload of
    // 134 bytes leaves 128, the block size of a 1024-bit key.
    const auto blockOf = [&](const WirePayload& p) {
        return Bytes(request.begin() + p.offset + 6, request.begin() + p.offset + p.length);
    };
    ASSERT_EQ(134u, payloads[0].length);
    // Opening it with the device's private key shows that the block was encrypted for the device.
    // Of the 81 bytes inside, the last 64 are the client's key seed.
    const Bytes ipx = run(blockOf(payloads[0]), "-decrypt -inkey " + fx.deviceKey + " -passin pass:" + CryptoFixtures::password());
    const SecretKey& key = peers.client->cryptoContext_->secretKey_;
    ASSERT_EQ(81u, ipx.size());
    EXPECT_EQ(Payload::IPX, ipx[0]);
    EXPECT_EQ(toHex(Bytes(key.initKey(), key.initKey() + 64)), toHex(tail(ipx, 64)));

    // Recovers the signed bytes from the signature with the public key in the user certificate, so
    // the content can be compared and not just the validity.
    const Bytes signedPart = run(blockOf(payloads[1]), "-verifyrecover -certin -inkey " + fx.userCert);
    const Bytes challenge = challengeOf(bytesOf(peers.requireAnswer));
    // Two nested NONCE payloads with their headers: 4 + 40 bytes of marker text make 44, and 4 +
    // 32 bytes of challenge make 36.
    const Bytes expected = Bytes{Payload::NONCE, 0, 0, 44} + text("ZarvoClientSigningChallengeFromServerIs:") +
                           Bytes{Payload::NONCE, 0, 0, 36} + challenge;
    EXPECT_EQ(toHex(expected), toHex(signedPart));
}

} // namespace
} // namespace zarvo
