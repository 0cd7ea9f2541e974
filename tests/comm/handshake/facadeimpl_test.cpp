// The gate of every received handshake packet, the message base's print and
// readers, and the responder's duplicate check.
#include "comm/handshake/facadecontextconnect.h"
#include "comm/handshake/facadeimpl.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadnonce.h"
#include "comm/packet/payloadverify.h"
#include "support/handshake_peers.h"
#include "support/log_capture.h"
#include "support/packet_log_level.h"
#include "support/test_file_selection.h"

#include <gtest/gtest.h>

#include <sstream>
#include <typeinfo>

namespace zarvo {
namespace {

// These tests feed encoded packets to the receive gate and check both its verdict and what it
// logs, since several refusals differ only in their log lines. A fixture holds the client context
// whose expected sequence and version each packet is measured against. The later tests leave the
// gate: they check how a facade prints and reads its payloads, how the device compares a repeated
// request with the stored one, and how a probe is answered.
ZARVO_TEST_FILE_ENVIRONMENT(new PacketTestEnvironment);

// The using-declaration republishes the gate as a public member, so the tests can call it directly
// without running a handshake.
struct Gate : FacadeImpl
{
    using FacadeImpl::receivePck;
};

// An encoded packet with a nonce of n bytes, and a VERIFY payload when asked.
Bytes handshakeBytes(uint8_t version, Header::type_t type, bool response, uint16_t sequence,
                  size_t n = 8, bool verify = false)
{
    // The response is constructed from the request, so both are built every time and the flag only
    // picks which one is filled and encoded.
    Packet request(version, type, NSI{1, 2, 3}, sequence, 0);
    Packet answer(version, request, uint32_t(2));
    Packet& packet = response ? answer : request;
    // The nonce size is the lever for the packet's total length; the region test relies on it to
    // reach exactly 200 bytes.
    const Bytes nonce(n, 0x5A);
    packet.insertPayload(std::make_shared<PayloadNonce>(nonce.size(), nonce.data()));
    if (verify)
        packet.insertPayload(std::make_shared<PayloadVerify>(12));
    EXPECT_TRUE(packet.encode());
    const auto& out = *packet.getOBuffer();
    return Bytes(out.start(), out.start() + out.size());
}

// Holds a client context that expects sequence 1 and version 2, so a test has to spoil only the
// one property it is about. Members are constructed in declaration order, which puts the log level
// and the capture in place before the context and the gate exist.
struct ReceivePck : ::testing::Test
{
    ReceivePck() : context(0x11, 2, false)
    {
        context.offeredVersion_ = 2;
        // Responses are matched against this counter: a response numbered 0 is refused with
        // "0!=1".
        context.seqI_ = 1;
    }

    bool receive(const Bytes& bytes, Header::type_t type, bool response, BufAccess* region = nullptr)
    {
        return gate.receivePck(context, onWire(bytes, Endpoint()), type, response, region);
    }

    PacketLogLevel trace{Log::PROTOCOL, LogMask::trace};
    LogCapture capture;
    FacadeContextCP_SP context;
    Gate gate;
};

TEST_F(ReceivePck, CommonChecks)
{
    struct Row
    {
        const char* name;
        Bytes bytes;
        Header::type_t expectType;
        bool result;
        const char* logged;
    };
    // Each row breaks one condition and keeps the others right, so the logged line shows which
    // check refused the packet.
    const Row rows[] = {
        {"sequence 0 where 1 is expected", handshakeBytes(2, Header::CP_CONN_SP, true, 0), Header::CP_CONN_SP,
         false, "pck->sequence() != expSeq: 0!=1"},
        {"a request where a response is expected", handshakeBytes(2, Header::CP_CONN_SP, false, 1),
         Header::CP_CONN_SP, false, "pck->isResponse() != expectR: 0!=1"},
        {"another type", handshakeBytes(2, Header::CP_REQ_SP, true, 1), Header::CP_CONN_SP, false,
         "pck->type() != expectType: 11!=12"},
        {"a payload of unknown kind", concat({handshakeBytes(2, Header::CP_CONN_SP, true, 1), Bytes{0x70, 0, 0, 5, 1}}),
         Header::CP_CONN_SP, false, "!pck->isValid():\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new context and gate for each row keep a failure recorded by one row from influencing
        // the next.
        FacadeContextCP_SP fresh(0x11, 2, false);
        fresh.seqI_ = 1;
        Gate gate;
        capture.clear();
        Bytes bytes = row.bytes;
        // Bytes 14 and 15 hold the packet length, high byte first; a size of 300 is written as 1
        // and 44. The last row grew by five bytes after encoding, and with a stale length it would
        // fail at decoding instead of reaching the validity check.
        bytes[14] = uint8_t(bytes.size() >> 8);
        bytes[15] = uint8_t(bytes.size());
        EXPECT_EQ(row.result, gate.receivePck(fresh, onWire(bytes, Endpoint()), row.expectType, true));
        EXPECT_TRUE(gate.packet()) << "the packet is kept for printing";
        if (row.logged) {
            EXPECT_TRUE(capture.contains(row.logged));
        }
        EXPECT_TRUE(capture.contains("Invalid packet:\n"));
    }
}

TEST_F(ReceivePck, AnotherVersionIsLoggedAndPasses)
{
    // A version outside the accepted range does not make the call fail. The mismatch shows up only
    // in the log and in the context's failure code, so the return value alone is not enough to
    // detect it.
    EXPECT_TRUE(receive(handshakeBytes(3, Header::CP_CONN_SP, true, 1), Header::CP_CONN_SP, true));
    EXPECT_TRUE(capture.contains("pck->version(): 3 not in [2-2]"));
    EXPECT_EQ(FacadeContext::ERROR_PROTOCOL_VERSION, context.accessFailureCode_);
}

TEST_F(ReceivePck, DetachIsRefusedWithoutTheTrace)
{
    // The type check refuses a detach and logs the usual mismatch, but the packet dump that other
    // refusals produce is left out.
    EXPECT_FALSE(receive(handshakeBytes(2, Header::SP_DETACH, true, 1), Header::CP_CONN_SP, true));
    EXPECT_TRUE(capture.contains("pck->type() != expectType: 4!=12"));
    EXPECT_FALSE(capture.contains("Invalid packet"));
}

TEST_F(ReceivePck, ExpectedKeepAliveRequestsFailQuietly)
{
    // Matches the request's sequence 0, so the type is what differs from the expected one.
    context.seqR_ = 0;
    EXPECT_FALSE(receive(handshakeBytes(2, Header::CP_CONN_SP, false, 0), Header::SP_ALIVE, false));
    // While a keep-alive request is expected, a different type is refused without the mismatch
    // line; the packet dump still appears.
    EXPECT_FALSE(capture.contains("pck->type() != expectType"));
    EXPECT_TRUE(capture.contains("Invalid packet"));
}

TEST_F(ReceivePck, TheVerificationRegion)
{
    // The nonce is 16 bytes shorter than in the second half because the 12-byte verify payload
    // takes 16 bytes in the packet; both packets therefore measure 200.
    const Bytes withVerify = handshakeBytes(2, Header::CP_CONN_SP, true, 1, 156, true);
    ASSERT_EQ(200u, withVerify.size());
    // The region works in both directions: it enters with no pointer and the verification length
    // as its size, and returns spanning the received bytes that the verification covers.
    BufAccess region(static_cast<const uint8_t*>(nullptr), 12);
    ASSERT_TRUE(receive(withVerify, Header::CP_CONN_SP, true, &region));
    EXPECT_EQ(gate.packet()->getIBufPtr(), region.begin());
    // The covered part stops before the trailing 12 verification bytes: 200 - 12 = 188.
    EXPECT_EQ(188u, region.size());

    const Bytes without = handshakeBytes(2, Header::CP_CONN_SP, true, 1, 172);
    ASSERT_EQ(200u, without.size());
    // The first call overwrote the region, so the requested length has to be set again. Without a
    // verify payload nothing is cut off and all 200 bytes are covered.
    region = BufAccess(static_cast<const uint8_t*>(nullptr), 12);
    ASSERT_TRUE(receive(without, Header::CP_CONN_SP, true, &region));
    EXPECT_EQ(200u, region.size());
}

TEST_F(ReceivePck, DumpsOfUndecodablePacketsAreCapped)
{
    // The length field disagrees with the bytes: the header does not decode.
    Bytes bytes = concat({handshakeBytes(2, Header::CP_CONN_SP, true, 1, 2000), Bytes{0}});
    EXPECT_FALSE(receive(bytes, Header::CP_CONN_SP, true));
    EXPECT_TRUE(capture.contains("!pck->readPayloads(rcv->buf_, &context.crypto())"));
    const auto errors = capture.linesContaining("Received from ");
    ASSERT_EQ(1u, errors.size());
    // Row labels are hexadecimal offsets. The row at 00f0 starts at byte 240, and one at 0100
    // would start at byte 256, so the dump ends there although more than 2000 bytes arrived.
    EXPECT_NE(std::string::npos, errors[0].find("\n00f0:"));
    EXPECT_EQ(std::string::npos, errors[0].find("\n0100:"));
}

TEST(Facade, PrintsWithoutAPacket)
{
    Facade facade;
    facade.setStateText("CP_SP::IDLE");
    std::ostringstream os;
    os << facade;
    EXPECT_EQ(std::string("Facade: ") + typeid(zarvo::Facade*).name() + " in state: CP_SP::IDLE (length(pck)=0)",
              os.str());
    // Pins the mangled name that GCC and Clang produce under the Itanium ABI, where P marks a
    // pointer and N to E encloses the nested name. A compiler with another scheme gives a
    // different string.
    EXPECT_EQ(std::string("PN5zarvo6FacadeE"), typeid(zarvo::Facade*).name());
}

TEST(Facade, ReadsNotificationsAndIdsOnlyOutsideCrypto)
{
    auto context = CryptoContext::createNullCrypto();
    for (bool inside : {false, true}) {
        SCOPED_TRACE(inside);
        Packet packet(2, Header::CP_REQ_SP, NSI{1, 2, 3}, 0, 0);
        const Bytes data = {2, 3};
        auto notify = std::make_shared<PayloadNotify>(0x8005, data.size(), data.data());
        auto id = std::make_shared<PayloadSPId>(PayloadSPId::URL, "device");
        // Both variants carry the same two payloads; only the nesting differs, so a failed lookup
        // shows that the readers do not descend into the crypto payload.
        if (inside) {
            auto crypto = std::make_shared<PayloadCrypto>(CryptoContext::CRYPT_W_NULL, context);
            crypto->insertPayload(notify);
            crypto->insertPayload(id);
            packet.insertPayload(crypto);
        } else {
            packet.insertPayload(notify);
            packet.insertPayload(id);
        }
        ASSERT_TRUE(packet.encode());
        const auto& out = *packet.getOBuffer();
        Facade facade;
        facade.setPacket(onWire(Bytes(out.start(), out.start() + out.size()), Endpoint()));
        facade.packet()->readPayloads(context);
        // The starting values differ from everything encoded above, which lets the checks below
        // prove that a failed read leaves its outputs alone.
        uint32_t code = 7;
        BufAccess window;
        PayloadSPId::type_t type = PayloadSPId::MAIL;
        std::string text = "untouched";
        EXPECT_EQ(!inside, facade.getNotification(code, window));
        EXPECT_EQ(!inside, facade.getSPId(type, text));
        if (inside) {
            EXPECT_EQ(7u, code);
            EXPECT_EQ("untouched", text);
            continue;
        }
        EXPECT_EQ(0x8005u, code);
        EXPECT_EQ(data, Bytes(window.begin(), window.begin() + window.size()));
        EXPECT_EQ(PayloadSPId::URL, type);
        EXPECT_EQ("device", text);
    }
}

TEST(IsCopyOfReceived, FiveCases)
{
    LogCapture capture;
    HandshakePeers peers;
    const Bytes stored = bytesOf(peers.clientRequest());
    // Differs from the stored request only by one extra byte at the end, enough to trigger the
    // size mismatch.
    Bytes other = stored;
    other.push_back(0);
    FacadeContextSP_CP& device = *peers.device;
    EXPECT_FALSE(device.isCopyOfReceived(nullptr, 0));
    EXPECT_TRUE(capture.contains("**** MISMATCH **** Neither original nor retransmitted ****"));
    EXPECT_FALSE(device.isCopyOfReceived(stored.data(), stored.size()));
    EXPECT_TRUE(capture.contains("**** MISMATCH **** No original ****"));

    // Until an original is stored here, even the right bytes are no copy. From this point the
    // comparison has something to compare with, and a match logs no mismatch at all.
    device.lastReceived_.reset(new Facade);
    device.lastReceived_->setPacket(onWire(stored, Endpoint()));
    capture.clear();
    EXPECT_TRUE(device.isCopyOfReceived(stored.data(), stored.size()));
    EXPECT_TRUE(capture.linesContaining("MISMATCH").empty());
    EXPECT_FALSE(device.isCopyOfReceived(other.data(), other.size()));
    EXPECT_TRUE(capture.contains("**** MISMATCH **** Size mismatch **** " + std::to_string(stored.size()) +
                                 " != " + std::to_string(other.size())));
    EXPECT_TRUE(capture.contains("**** MISMATCH **** Original ****\n"));
    EXPECT_TRUE(capture.contains("**** MISMATCH **** Retransmitted ****\n"));
    // With an original present, null data gets its own message instead of the "neither" one from
    // the start.
    EXPECT_FALSE(device.isCopyOfReceived(nullptr, 0));
    EXPECT_TRUE(capture.contains("**** MISMATCH **** No retransmitted ****"));
}

TEST(FactoryProbe, AnswersWithTheBareResponseHeader)
{
    Packet probe(2, Header::PROBE, uint32_t(5));
    ASSERT_TRUE(probe.encode());
    const auto& out = *probe.getOBuffer();
    const auto answer = FacadeImpl::factoryProbe(onWire(Bytes(out.start(), out.start() + out.size()), Endpoint()));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->packet()->isResponse());
    // The answer carries no payloads, only a header that repeats the prober's id 5.
    EXPECT_EQ(0u, answer->packet()->countPayloads());
    EXPECT_EQ(5u, answer->packet()->nsiCP());
}

} // namespace
} // namespace zarvo
