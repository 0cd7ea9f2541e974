// The stream engine's WINDOW codec, negotiation and state machine, driven in
// virtual time.
#include "uzarvo/stream_test_config.h"
#include "uzarvo/virtual_stream_link.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace zarvo_test {
namespace {

// Members not set here stay zero, advertisedWindow and cfg among them, so a SYN from this helper
// offers sizes of 0 until the caller fills cfg. The two ids differ, which lets a test notice if
// they were swapped.
zarvo_win_info codecWindow(uint8_t type, uint32_t seq, uint32_t ack)
{
    zarvo_win_info info = {};
    info.type = type;
    info.version = 1;
    info.idCP = 7;
    info.idSP = 9;
    info.seq = seq;
    info.ack = ack;
    return info;
}

// The encoder writes into a buffer of the maximum length and reports how much it used; the vector
// is then cut to that length, so body.size() is the encoded size that the tests compare.
std::vector<uint8_t> encode(const zarvo_win_info& info)
{
    std::vector<uint8_t> body(ZARVO_WINDOW_MAX_LENGTH);
    uint16_t length = 0;
    EXPECT_TRUE(zarvo_stream_encode_window(&info, body.data(), &length));
    body.resize(length);
    return body;
}

// The result is zeroed before decoding, so a member the decoder leaves alone reads as 0
// afterwards. RoundTripsEveryTypeWithItsLength relies on this for the members that a type does not
// carry. An empty body is passed as a null pointer with length 0.
bool decodes(const std::vector<uint8_t>& body, zarvo_win_info* info)
{
    // An exact-size heap copy, so that a read past the body trips ASan.
    std::vector<uint8_t> copy(body);
    *info = {};
    return zarvo_stream_read_window(copy.empty() ? nullptr : copy.data(), static_cast<uint16_t>(copy.size()), info);
}

TEST(StreamWindowCodec, RoundTripsEveryTypeWithItsLength)
{
    struct Case
    {
        uint8_t type;
        size_t bodyLength;
        // In each row this is the body length plus 4, for example 28 + 4 = 32 for a SYN.
        uint16_t payloadLength;
    };
    const Case cases[] = {{ZARVO_WIN_SYN, 28, 32},
                          {ZARVO_WIN_SYN_ACK, 28, 32},
                          {ZARVO_WIN_ACK, 16, 20},
                          {ZARVO_WIN_FIN_ACK, 14, 18},
                          {ZARVO_WIN_RST, 14, 18}};
    for (const Case& c : cases) {
        SCOPED_TRACE(zarvo_stream_window_type_name(c.type));
        // The four bytes of each number differ from one another, so a wrong byte order or a byte
        // read from the wrong offset changes the decoded value.
        zarvo_win_info sent = codecWindow(c.type, 0x01020304, 0xA0B0C0D0);
        // The advertised window and the configuration are filled in for every type, also for those
        // that do not carry them. That way the checks for 0 below prove that the encoder left them
        // out, not that they were 0 from the start.
        sent.advertisedWindow = 777;
        sent.cfg = {1200, 900, 1200, 900, 5, 700, 1, 1};
        std::vector<uint8_t> body = encode(sent);
        EXPECT_EQ(c.bodyLength, body.size());
        EXPECT_EQ(c.payloadLength, zarvo_stream_window_payload_length(&sent));
        zarvo_win_info received;
        ASSERT_TRUE(decodes(body, &received));
        EXPECT_EQ(c.type, received.type);
        EXPECT_EQ(1, received.version);
        EXPECT_EQ(7, received.idCP);
        EXPECT_EQ(9, received.idSP);
        EXPECT_EQ(0x01020304u, received.seq);
        EXPECT_EQ(0xA0B0C0D0u, received.ack);
        EXPECT_EQ(c.type == ZARVO_WIN_ACK ? 777 : 0, received.advertisedWindow);
        // The configuration travels with the types that have bit 0x80 set, and takes 14 bytes
        // after the common 14: 14 + 14 = 28. An ACK adds only its two-byte advertised window, 14 +
        // 2 = 16.
        EXPECT_EQ((c.type & 0x80) != 0 ? 700 : 0, received.cfg.timeoutMsec);
    }
}

TEST(StreamWindowCodec, WritesTheSynBodyBigEndianAndSwapsTheSizePairsOnReceipt)
{
    zarvo_win_info syn = codecWindow(ZARVO_WIN_SYN, 10, 0);
    syn.cfg = {1400, 1000, 1000, 500, 12, 1000, 1, 1};
    // Common part: type, version, idCP, idSP, seq and ack, 1 + 1 + 2 + 2 + 4 + 4 = 14 bytes. Then
    // come a zero byte, the flag byte with both options on (3), the four sizes, the retransmission
    // limit and the timeout. Sizes are two bytes with the high one first: 5, 0x78 is 5 * 256 + 120
    // = 1400.
    const std::vector<uint8_t> expected = {0x80, 1,    0, 7,    0, 9,    0,    0,    0,    10,   0, 0, 0, 0,
                                           0,    0x03, 5, 0x78, 3, 0xE8, 0x03, 0xE8, 0x01, 0xF4, 0, 12, 3, 0xE8};
    // Encoder and decoder are each held against these fixed bytes. A round trip alone would still
    // pass if both made the same mistake.
    EXPECT_EQ(expected, encode(syn));
    zarvo_win_info received;
    ASSERT_TRUE(decodes(expected, &received));
    // What one end can receive is what the other may send, so the pair that is first on the wire,
    // 1400 and 1000, arrives as the transmit sizes and the second pair, 1000 and 500, as the
    // receive sizes.
    EXPECT_EQ(1400, received.cfg.xmitPacketSize);
    EXPECT_EQ(1000, received.cfg.xmitWinSize);
    EXPECT_EQ(1000, received.cfg.recvPacketSize);
    EXPECT_EQ(500, received.cfg.recvWinSize);
    EXPECT_EQ(1, received.cfg.enableWSRF);
    EXPECT_EQ(1, received.cfg.enableSACK);
}

// Each cut body lies just under a length the decoder needs: 14 bytes for the common part, 28 for a
// SYN and 16 for an ACK. The ACK is cut twice, so that neither a missing window nor half of one is
// accepted.
TEST(StreamWindowCodec, RefusesEveryTruncationAndTypeZero)
{
    struct Case
    {
        const char* what;
        std::vector<uint8_t> body;
    };
    std::vector<uint8_t> finAck = encode(codecWindow(ZARVO_WIN_FIN_ACK, 5, 6));
    std::vector<uint8_t> cut13(finAck.begin(), finAck.end() - 1);
    std::vector<uint8_t> syn = encode(codecWindow(ZARVO_WIN_SYN, 10, 0));
    std::vector<uint8_t> syn27(syn.begin(), syn.end() - 1);
    std::vector<uint8_t> ack = encode(codecWindow(ZARVO_WIN_ACK, 5, 6));
    std::vector<uint8_t> ack14(ack.begin(), ack.end() - 2);
    std::vector<uint8_t> ack15(ack.begin(), ack.end() - 1);
    // This body keeps its full 14 bytes, so only the type can be the reason for the refusal.
    std::vector<uint8_t> typeZero = finAck;
    typeZero[0] = 0;
    const Case cases[] = {{"empty", {}},         {"13 bytes", cut13}, {"27-byte SYN", syn27},
                          {"14-byte ACK", ack14}, {"15-byte ACK", ack15}, {"type 0", typeZero}};
    for (const Case& c : cases) {
        zarvo_win_info info;
        EXPECT_FALSE(decodes(c.body, &info)) << c.what;
    }
    // The refusals in the loop may have logged the same text already. Clearing the log first ties
    // the message to the type 0 body alone.
    VirtualStreamLog::clear();
    zarvo_win_info info;
    decodes(typeZero, &info);
    EXPECT_TRUE(VirtualStreamLog::contains("failed to read window"));
}

// The answer's numbers come from the received window and not from a stream: its seq is the
// received ack, 77, and its ack is one past the received seq, 10 + 1 = 11. The ids are kept in
// their places, not exchanged.
TEST(StreamWindowCodec, AnswersWithRstFromTheReceivedNumbers)
{
    zarvo_win_info received = codecWindow(ZARVO_WIN_SYN, 10, 77);
    zarvo_win_info answer;
    zarvo_stream_make_rst_response_window(&received, &answer);
    EXPECT_EQ(ZARVO_WIN_RST, answer.type);
    EXPECT_EQ(7, answer.idCP);
    EXPECT_EQ(9, answer.idSP);
    EXPECT_EQ(77u, answer.seq);
    EXPECT_EQ(11u, answer.ack);
    EXPECT_EQ(14u, encode(answer).size());
}

// The fixed seed gives the same bodies on every run, so a failure can be repeated. Lengths run
// from 0 to 39, on both sides of the 14, 16 and 28 byte limits. The overread itself is caught by
// the exact-size copy in decodes(), while the loop only checks that nothing under 14 bytes is
// accepted.
TEST(StreamWindowCodec, SeededRandomBodiesNeverReadPastTheirEnd)
{
    std::mt19937 random(20);
    for (int i = 0; i < 20000; ++i) {
        std::vector<uint8_t> body(random() % 40);
        for (uint8_t& byte : body)
            byte = static_cast<uint8_t>(random());
        // A third of the rounds get a type byte with a single bit set, 0x10, 0x20, 0x40 or 0x80,
        // so that the type-specific parts are reached more often than by random first bytes.
        if (!body.empty() && i % 3 == 0)
            body[0] = static_cast<uint8_t>(0x10 << (random() % 4));
        zarvo_win_info info;
        if (decodes(body, &info)) {
            EXPECT_GE(body.size(), 14u);
        }
    }
}

// The peer's sizes are already in the local end's view here: its recvPacketSize limits our
// recvPacketSize, with no further swap.
struct NegotiationRow
{
    const char* what;
    zarvo_stream_tcb_config own;
    zarvo_stream_tcb_config peer;
    zarvo_stream_tcb_config expected;
};

// Sizes and the retransmission limit become the smaller of both sides, 20 against 12 giving 12,
// but a window never drops below 1. The timeout stays our own, so a peer's 500 or 3000 leaves
// 1000. The two flags follow the peer even where our own are off: own 0, 0 and peer 1, 0 give 1,
// 0.
TEST(StreamNegotiation, TakesTheSmallerSizesOwnTimeoutAndThePeersFlags)
{
    const NegotiationRow rows[] = {
        {"peer window 0 gives 1", {1400, 1000, 1400, 1000, 12, 1000, 1, 1}, {1400, 0, 1400, 0, 12, 500, 1, 1},
         {1400, 1, 1400, 1, 12, 1000, 1, 1}},
        {"peer window 2000 gives own 1000", {1400, 1000, 1400, 1000, 12, 1000, 0, 0},
         {1400, 2000, 1400, 2000, 12, 1000, 1, 0}, {1400, 1000, 1400, 1000, 12, 1000, 1, 0}},
        {"peer maxRetrans 20 against 12", {1400, 1000, 1400, 1000, 12, 1000, 1, 1},
         {1400, 1000, 1400, 1000, 20, 3000, 0, 1}, {1400, 1000, 1400, 1000, 12, 1000, 0, 1}},
        {"smaller packet sizes", {1400, 1000, 1400, 1000, 12, 1000, 1, 1}, {512, 300, 900, 1000, 3, 1000, 1, 1},
         {512, 300, 900, 1000, 3, 1000, 1, 1}},
    };
    for (const NegotiationRow& row : rows) {
        SCOPED_TRACE(row.what);
        zarvo_stream_tcb tcb = {};
        tcb.requestedCfg = row.own;
        // The function reads our wishes from requestedCfg and leaves the agreed values in cfg,
        // which is why only requestedCfg has to be filled beforehand.
        zarvo_limit_stream_config(&tcb, &row.peer);
        const zarvo_stream_tcb_config& got = tcb.cfg;
        EXPECT_EQ(row.expected.recvPacketSize, got.recvPacketSize);
        EXPECT_EQ(row.expected.recvWinSize, got.recvWinSize);
        EXPECT_EQ(row.expected.xmitPacketSize, got.xmitPacketSize);
        EXPECT_EQ(row.expected.xmitWinSize, got.xmitWinSize);
        EXPECT_EQ(row.expected.maxRetrans, got.maxRetrans);
        EXPECT_EQ(row.expected.timeoutMsec, got.timeoutMsec);
        EXPECT_EQ(row.expected.enableWSRF, got.enableWSRF);
        EXPECT_EQ(row.expected.enableSACK, got.enableSACK);
    }
}

TEST(StreamNegotiation, FlagByteThreeSwitchesBothOptionsOnForTheResponder)
{
    zarvo_stream_tcb_config own = defaultStreamConfig();
    // With both options off on our side, the values of 1 checked below can only have come from the
    // SYN.
    own.enableWSRF = own.enableSACK = 0;
    VirtualStreamEnd responder(0x1001, own);
    zarvo_win_info syn = codecWindow(ZARVO_WIN_SYN, 10, 0);
    syn.cfg = defaultStreamConfig();
    responder.deliver(craftedPacket(syn));
    EXPECT_EQ(wSYN_RCVD, responder.state());
    EXPECT_EQ(1, responder.tcb().cfg.enableWSRF);
    EXPECT_EQ(1, responder.tcb().cfg.enableSACK);
}

// A window of 0 is raised to 1 in the negotiation, but a packet size of 0 ends the stream. Both
// ways in are covered, since the responder takes the peer's configuration from the SYN and the
// initiator from the SYN|ACK.
TEST(StreamNegotiation, ZeroPacketSizeIsAnsweredWithRstAndAborts)
{
    struct Case
    {
        const char* what;
        bool initiator;
    };
    for (const Case& c : {Case{"SYN to a responder", false}, Case{"SYN|ACK to an initiator", true}}) {
        SCOPED_TRACE(c.what);
        VirtualStreamEnd end(0x1001, defaultStreamConfig());
        // For the initiator these numbers fit its own SYN: the ack of 11 is one past its seq of
        // 10. The zero packet size is then the only thing wrong with the offer.
        zarvo_win_info offer = codecWindow(c.initiator ? ZARVO_WIN_SYN_ACK : ZARVO_WIN_SYN, 30, 11);
        offer.cfg = defaultStreamConfig();
        offer.cfg.xmitPacketSize = 0; // read back as our recvPacketSize
        if (c.initiator) {
            zarvo_stream_tcb_open(&end.block());
            end.pulse();
            // The initiator's own SYN is taken out here, so that the one packet counted below is
            // the RST.
            end.takeSent();
        }
        end.deliver(craftedPacket(offer));
        EXPECT_EQ(wCLOSED_ABORTED, end.state());
        ASSERT_EQ(1u, end.sent().size());
        EXPECT_EQ(ZARVO_WIN_RST, end.sent()[0].type());
    }
}

// The counter outlives the single stream, so its start depends on what ran before. From any
// starting value, 70000 openings are enough to pass 65535, and the loop ends at the first wrap,
// where 65535 must be followed by 1.
TEST(StreamIds, InitiatorCounterSkipsZero)
{
    bool wrapped = false;
    uint16_t previous = 0;
    for (int i = 0; i < 70000 && !wrapped; ++i) {
        VirtualStreamEnd end(0x1001, defaultStreamConfig());
        zarvo_stream_tcb_open(&end.block());
        ASSERT_NE(0, end.block().idCP);
        wrapped = previous == 65535;
        if (wrapped) {
            EXPECT_EQ(1, end.block().idCP);
        }
        previous = end.block().idCP;
    }
    EXPECT_TRUE(wrapped);
}

// Moves every packet of from to to, without loss, and returns how many.
size_t deliverAll(VirtualStreamEnd& from, VirtualStreamEnd& to)
{
    // The outbox is emptied before the first delivery. What the receiving end answers waits in its
    // own outbox for a call in the other direction.
    std::vector<StreamPacket> packets = from.takeSent();
    for (const StreamPacket& packet : packets)
        to.deliver(packet);
    return packets.size();
}

// Quiet means that a round moved no packet and that the checks after it queued none. The clock
// stands still throughout, so timers that are due later do not fire here. The limit of 100 rounds
// turns two ends that answer each other endlessly into a failure instead of a hang.
void exchangeUntilQuiet(VirtualStreamEnd& a, VirtualStreamEnd& b)
{
    for (int i = 0; i < 100; ++i) {
        size_t moved = deliverAll(a, b) + deliverAll(b, a);
        a.pulse();
        b.pulse();
        if (moved == 0 && a.sent().empty() && b.sent().empty())
            return;
    }
    ADD_FAILURE() << "the ends kept talking";
}

// The constructor runs the complete handshake but checks nothing itself; a test that depends on
// both ends being open has to assert wOPEN first.
struct OpenPair
{
    VirtualStreamEnd initiator{0x1001, defaultStreamConfig()};
    VirtualStreamEnd responder{0x1001, defaultStreamConfig()};

    OpenPair()
    {
        zarvo_stream_tcb_open(&initiator.block());
        initiator.pulse();
        exchangeUntilQuiet(initiator, responder);
    }
};

TEST(StreamHandshake, InitiatorAndResponderNumbersAndTheOpeningExchange)
{
    VirtualStreamEnd initiator(0x1001, defaultStreamConfig());
    VirtualStreamEnd responder(0x1001, defaultStreamConfig());
    zarvo_stream_tcb_open(&initiator.block());
    EXPECT_EQ(wSYN_SENT, initiator.state());
    EXPECT_EQ(10u, initiator.tcb().xmitSeq);
    EXPECT_NE(0, initiator.block().idCP);
    // Opening only moves the state and picks the numbers. The SYN leaves with the first check.
    initiator.pulse();
    ASSERT_EQ(1u, initiator.sent().size());
    EXPECT_EQ(ZARVO_WIN_SYN, initiator.sent()[0].type());
    EXPECT_EQ(10u, initiator.sent()[0].decoded().seq);

    deliverAll(initiator, responder);
    EXPECT_EQ(wSYN_RCVD, responder.state());
    EXPECT_EQ(30u, responder.tcb().xmitSeq);
    EXPECT_EQ(30u, responder.tcb().xmitFirst);
    EXPECT_EQ(30u, responder.tcb().xmitLastSent);
    EXPECT_EQ(initiator.block().idCP, responder.block().idCP);
    EXPECT_NE(0, responder.block().idSP);
    responder.pulse();
    ASSERT_EQ(1u, responder.sent().size());
    EXPECT_EQ(ZARVO_WIN_SYN_ACK, responder.sent()[0].type());
    EXPECT_EQ(30u, responder.sent()[0].decoded().seq);

    deliverAll(responder, initiator);
    EXPECT_EQ(wOPEN, initiator.state());
    EXPECT_EQ(1, initiator.accepts());
    // The ACK is sent while the SYN|ACK is being delivered, with no pulse in between.
    ASSERT_EQ(1u, initiator.sent().size());
    zarvo_win_info ack = initiator.sent()[0].decoded();
    EXPECT_EQ(ZARVO_WIN_ACK, ack.type);
    // The initiator's next number is one past its SYN, 10 + 1 = 11, while the ack names the
    // SYN|ACK's own number, 30, and not the one after it.
    EXPECT_EQ(11u, ack.seq);
    EXPECT_EQ(30u, ack.ack);

    deliverAll(initiator, responder);
    EXPECT_EQ(wOPEN, responder.state());
    // The closing ACK must not be answered, or the two ends would go on acknowledging each other.
    EXPECT_TRUE(responder.sent().empty());
}

// Thirteen sends are the first one and twelve repeats, the last of them 12000 ms after the first.
// The following event asks for a reset instead of sending again.
TEST(StreamHandshake, UnansweredSynIsSentThirteenTimesOneSecondApartThenReleased)
{
    VirtualStreamEnd initiator(0x1001, defaultStreamConfig());
    zarvo_stream_tcb_open(&initiator.block());
    std::vector<zarvo_stamp_t> synTimes;
    // Running on to the third reset shows that the request is repeated for as long as the stream
    // stays, and that no further SYN goes out in between.
    for (int i = 0; i < 200 && initiator.resets() < 3; ++i) {
        // The clock jumps straight to the next event. Taking the maximum keeps it from running
        // backwards when that event is already overdue.
        VirtualClock::set(std::max(VirtualClock::now(), initiator.nextEvent()));
        initiator.pulse();
        for (const StreamPacket& packet : initiator.takeSent()) {
            EXPECT_EQ(ZARVO_WIN_SYN, packet.type());
            synTimes.push_back(VirtualClock::now());
        }
    }
    ASSERT_EQ(13u, synTimes.size());
    for (size_t i = 1; i < synTimes.size(); ++i)
        EXPECT_EQ(1000u, synTimes[i] - synTimes[i - 1]);
    EXPECT_EQ(3, initiator.resets());
    EXPECT_EQ(wSYN_SENT, initiator.state());
}

TEST(StreamHandshake, FailedSynSendIsNotCounted)
{
    VirtualStreamEnd initiator(0x1001, defaultStreamConfig());
    zarvo_stream_tcb_open(&initiator.block());
    initiator.setSendRefused(true);
    // Twenty attempts are more than the thirteen sends after which an unanswered SYN is given up,
    // so refused sends that were counted would show up in retransCount or as a reset.
    for (int i = 0; i < 20; ++i) {
        VirtualClock::set(initiator.nextEvent());
        initiator.pulse();
    }
    EXPECT_EQ(0, initiator.tcb().retransCount);
    EXPECT_EQ(0, initiator.resets());
}

// The end that closes first passes through wFIN_WAIT_1 and wFIN_WAIT_2, the other through
// wCLOSE_WAIT and wLAST_ACK. If both close at once, each meets the peer's FIN before its own is
// acknowledged, and both go through wCLOSING instead.
TEST(StreamClose, InitiatorFirstPeerFirstAndSimultaneousAllEndClosed)
{
    enum Order { INITIATOR_FIRST, RESPONDER_FIRST, SIMULTANEOUS };
    for (Order order : {INITIATOR_FIRST, RESPONDER_FIRST, SIMULTANEOUS}) {
        SCOPED_TRACE(order);
        OpenPair pair;
        ASSERT_EQ(wOPEN, pair.initiator.state());
        ASSERT_EQ(wOPEN, pair.responder.state());
        VirtualStreamEnd& first = order == RESPONDER_FIRST ? pair.responder : pair.initiator;
        VirtualStreamEnd& second = order == RESPONDER_FIRST ? pair.initiator : pair.responder;
        zarvo_stream_tcb_close(&first.block());
        EXPECT_EQ(wFIN_WAIT_1, first.state());
        if (order == SIMULTANEOUS) {
            zarvo_stream_tcb_close(&second.block());
            // Both FINs have to be queued before either is delivered. Delivering the first one
            // earlier would put the second end through the peer-first path.
            first.pulse();
            second.pulse();
            deliverAll(first, second);
            deliverAll(second, first);
            EXPECT_EQ(wCLOSING, first.state());
            EXPECT_EQ(wCLOSING, second.state());
        } else {
            first.pulse();
            deliverAll(first, second);
            EXPECT_EQ(wCLOSE_WAIT, second.state());
            // This check sends the acknowledgement of the FIN, which takes the first end from
            // wFIN_WAIT_1 to wFIN_WAIT_2.
            second.pulse();
            deliverAll(second, first);
            EXPECT_EQ(wFIN_WAIT_2, first.state());
            zarvo_stream_tcb_close(&second.block());
            EXPECT_EQ(wLAST_ACK, second.state());
        }
        exchangeUntilQuiet(first, second);
        first.pulse();
        second.pulse();
        EXPECT_EQ(wCLOSED, first.state());
        EXPECT_EQ(wCLOSED, second.state());
    }
}

// The end whose FIN is acknowledged last leaves wTIME_WAIT at the next check
// with a single acknowledgement of the peer's FIN. When that one is lost, the
// peer's resent FIN meets a closed stream, which answers with a reset: after
// a complete transfer the peer ends closed, not aborted.
TEST(StreamClose, LostLastAcknowledgementStillEndsBothClosedInOrder)
{
    enum Order { INITIATOR_FIRST, SIMULTANEOUS };
    for (Order order : {INITIATOR_FIRST, SIMULTANEOUS}) {
        SCOPED_TRACE(order);
        OpenPair pair;
        VirtualStreamEnd& first = pair.initiator;
        VirtualStreamEnd& second = pair.responder;
        zarvo_stream_tcb_close(&first.block());
        if (order == SIMULTANEOUS)
            zarvo_stream_tcb_close(&second.block());
        first.pulse();
        second.pulse();
        deliverAll(first, second);
        deliverAll(second, first);
        // Initiator first: the responder acknowledges the FIN, closes in turn
        // and the initiator's acknowledgement of that FIN ends it. Crossing:
        // the initiator acknowledges the responder's FIN, which ends the responder.
        VirtualStreamEnd& last = order == SIMULTANEOUS ? second : first;
        // The last end is the one that enters wTIME_WAIT and sends the acknowledgement that gets
        // lost; the waiting end has sent its FIN and still needs that acknowledgement.
        VirtualStreamEnd& waiting = order == SIMULTANEOUS ? first : second;
        if (order == INITIATOR_FIRST) {
            zarvo_stream_tcb_close(&second.block());
            second.pulse();
            deliverAll(second, first);
        } else {
            first.pulse();
            deliverAll(first, second);
        }
        ASSERT_EQ(wTIME_WAIT, last.state());
        last.pulse();
        ASSERT_EQ(wCLOSED, last.state());
        // Discarding the outbox is the loss: the only acknowledgement of the waiting end's FIN is
        // gone, and the closed end will not send it again by itself.
        last.takeSent();

        // One timeout later the unacknowledged FIN is due again, so the next pulse resends it.
        VirtualClock::advance(defaultStreamConfig().timeoutMsec);
        waiting.pulse();
        ASSERT_EQ(1u, waiting.sent().size());
        EXPECT_EQ(ZARVO_WIN_FIN_ACK, waiting.sent()[0].type());
        deliverAll(waiting, last);
        ASSERT_EQ(1u, last.sent().size());
        EXPECT_EQ(ZARVO_WIN_RST, last.sent()[0].type());
        deliverAll(last, waiting);
        EXPECT_EQ(wCLOSED, waiting.state());
        EXPECT_EQ(wCLOSED, last.state());
    }
}

// A FIN is a sequence number like any other, 0 included; a stream that
// ended already is not ended a second time, so its owner hears of its end
// and the statistics go out once.
TEST(StreamReset, EndsInOrderOnlyAfterBothFinsAndEverythingBeforeThem)
{
    struct Fin
    {
        // A separate flag is needed because 0 is a valid number for a FIN. Taking seq 0 for "no
        // FIN" would turn the rows after the wrap into aborted ones.
        bool sent;
        uint32_t seq;
    };
    const Fin none = {false, 0};
    struct Row
    {
        const char* what;
        uint32_t state;
        Fin ours;
        Fin peers;
        // The next number expected from the peer. A FIN at 60 is complete once this is 61, while
        // 58 leaves a gap before it. Across the wrap, a FIN at 0xFFFFFFFF is complete at 0, but a
        // FIN at 0 is not complete at 0xFFFFFFFF, although that is the larger plain number.
        uint32_t recvTop;
        uint32_t after;
    };
    const Row rows[] = {
        {"wCLOSING, complete", wCLOSING, {true, 40}, {true, 60}, 61, wCLOSED},
        {"wLAST_ACK, complete", wLAST_ACK, {true, 40}, {true, 60}, 61, wCLOSED},
        {"wCLOSED in order stays so", wCLOSED, {true, 40}, {true, 60}, 61, wCLOSED},
        {"wCLOSED_ABORTED stays aborted, complete", wCLOSED_ABORTED, {true, 40}, {true, 60}, 61, wCLOSED_ABORTED},
        {"wCLOSED_ABORTED stays aborted", wCLOSED_ABORTED, none, none, 61, wCLOSED_ABORTED},
        {"our data not all acknowledged, no FIN sent", wLAST_ACK, none, {true, 60}, 61, wCLOSED_ABORTED},
        {"peer's data before its FIN missing", wCLOSING, {true, 40}, {true, 60}, 58, wCLOSED_ABORTED},
        {"peer's FIN not received", wFIN_WAIT_2, {true, 40}, none, 61, wCLOSED_ABORTED},
        {"both FINs at 0 after the wrap, complete", wCLOSING, {true, 0}, {true, 0}, 1, wCLOSED},
        {"peer's FIN at 0xFFFFFFFF, complete", wLAST_ACK, {true, 0}, {true, 0xFFFFFFFF}, 0, wCLOSED},
        {"peer's FIN at 0, data before it missing", wCLOSING, {true, 0}, {true, 0}, 0xFFFFFFFF, wCLOSED_ABORTED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        VirtualStreamEnd end(0x1001, defaultStreamConfig());
        zarvo_stream_tcb& tcb = end.tcb();
        // State and FIN bookkeeping are planted directly, which also reaches combinations that
        // would take a long exchange to produce, such as numbers at the wrap.
        tcb.streamState = row.state;
        tcb.ourFinSent = row.ours.sent;
        tcb.finSent = row.ours.seq;
        tcb.peerFinReceived = row.peers.sent;
        tcb.recvFinSeq = row.peers.seq;
        tcb.recvTop = row.recvTop;
        end.deliver(craftedPacket(codecWindow(ZARVO_WIN_RST, 61, 41)));
        EXPECT_EQ(row.after, end.state());
        EXPECT_TRUE(end.sent().empty());
        // Where the state does not change the stream had ended before, so the reset must raise no
        // second close event and no second statistics report.
        const bool ends = row.after != row.state;
        EXPECT_EQ(ends, (end.block().flags & ZARVO_STREAM_EV_CLOSED) != 0);
        EXPECT_EQ(ends ? 1 : 0, end.statsReports());
    }
}

// The FIN is never delivered, so it is sent thirteen times like a SYN. The outcome differs: a SYN
// without an answer leaves the stream in wSYN_SENT and asks for a reset, whereas here the stream
// itself ends, in wCLOSED.
TEST(StreamClose, UnansweredFinEndsClosedAfterItsRetransmissions)
{
    OpenPair pair;
    zarvo_stream_tcb_close(&pair.initiator.block());
    int fins = 0;
    for (int i = 0; i < 100 && pair.initiator.state() != wCLOSED; ++i) {
        VirtualClock::set(std::max(VirtualClock::now(), pair.initiator.nextEvent()));
        pair.initiator.pulse();
        for (const StreamPacket& packet : pair.initiator.takeSent())
            fins += packet.type() == ZARVO_WIN_FIN_ACK;
    }
    EXPECT_EQ(13, fins);
    EXPECT_EQ(wCLOSED, pair.initiator.state());
}

// No SYN has been sent yet, so there is no FIN exchange to wait for. The close event must be
// raised all the same for an owner that waits for the end.
TEST(StreamClose, CloseBeforeOpenGoesStraightToClosed)
{
    VirtualStreamEnd end(0x1001, defaultStreamConfig());
    zarvo_stream_tcb_open(&end.block());
    EXPECT_TRUE(zarvo_stream_tcb_close(&end.block()));
    EXPECT_EQ(wCLOSED, end.state());
    EXPECT_NE(0, end.block().flags & ZARVO_STREAM_EV_CLOSED);
}

TEST(StreamReset, RstInEveryStateAbortsAndIsNeverAnswered)
{
    for (uint8_t type : {uint8_t(ZARVO_WIN_RST), uint8_t(0x30)}) {
        // The loop needs the state values to be consecutive from wIDLE to wCLOSED_ABORTED. No FIN
        // is recorded in these streams, so even wCLOSED turns into wCLOSED_ABORTED, unlike the row
        // with both FINs in EndsInOrderOnlyAfterBothFinsAndEverythingBeforeThem.
        for (uint32_t state = wIDLE; state <= wCLOSED_ABORTED; ++state) {
            SCOPED_TRACE(std::to_string(type) + " in state " + std::to_string(state));
            VirtualStreamEnd end(0x1001, defaultStreamConfig());
            end.tcb().streamState = state;
            end.deliver(craftedPacket(codecWindow(type, 1, 1)));
            EXPECT_EQ(wCLOSED_ABORTED, end.state());
            // A reset that was answered with a reset could bounce between two closed ends forever.
            EXPECT_TRUE(end.sent().empty());
        }
    }
}

TEST(StreamReset, ClosedStatesAnswerOtherWindowsWithRst)
{
    for (uint32_t state : {uint32_t(wCLOSED), uint32_t(wCLOSED_ABORTED)}) {
        for (uint8_t type : {uint8_t(ZARVO_WIN_ACK), uint8_t(ZARVO_WIN_SYN), uint8_t(ZARVO_WIN_FIN_ACK)}) {
            VirtualStreamEnd end(0x1001, defaultStreamConfig());
            end.tcb().streamState = state;
            // The 55 differs from both received numbers, which proves that this answer takes its
            // seq from the stream's own xmitSeq.
            end.tcb().xmitSeq = 55;
            end.deliver(craftedPacket(codecWindow(type, 1, 1)));
            ASSERT_EQ(1u, end.sent().size());
            EXPECT_EQ(ZARVO_WIN_RST, end.sent()[0].type());
            EXPECT_EQ(55u, end.sent()[0].decoded().seq);
            EXPECT_EQ(state, end.state());
        }
    }
}

TEST(StreamReset, ForceCloseSendsRstOnceAndConnectionLossReleasesOrAborts)
{
    OpenPair pair;
    EXPECT_TRUE(zarvo_stream_tcb_force_close(&pair.initiator.block()));
    // The second call still reports success, but the stream is already aborted and no second RST
    // may follow.
    EXPECT_TRUE(zarvo_stream_tcb_force_close(&pair.initiator.block()));
    ASSERT_EQ(1u, pair.initiator.sent().size());
    EXPECT_EQ(ZARVO_WIN_RST, pair.initiator.sent()[0].type());
    deliverAll(pair.initiator, pair.responder);
    EXPECT_EQ(wCLOSED_ABORTED, pair.responder.state());
    EXPECT_TRUE(pair.responder.sent().empty());

    VirtualStreamEnd opening(0x1002, defaultStreamConfig());
    zarvo_stream_tcb_open(&opening.block());
    // A stream that is still opening is not aborted by the loss of its connection. It asks for one
    // reset and stays in wSYN_SENT.
    zarvo_stream_tcb_on_connection_closed(&opening.block());
    EXPECT_EQ(1, opening.resets());
    EXPECT_EQ(wSYN_SENT, opening.state());
}

TEST(StreamStates, TimeWaitEndsAtTheNextCheckAndNamesAreKnown)
{
    VirtualStreamEnd end(0x1001, defaultStreamConfig());
    end.tcb().streamState = wTIME_WAIT;
    end.tcb().finSent = 5;
    end.tcb().timeoutStamp = VirtualClock::now();
    end.pulse();
    EXPECT_EQ(wCLOSED, end.state());
    EXPECT_STREQ("wCLOSED", zarvo_stream_state_name(&end.block()));
    // The value 12 has no name of its own, so the lookup has to fall back to the placeholder.
    end.tcb().streamState = 12;
    EXPECT_STREQ("w???", zarvo_stream_state_name(&end.block()));
}

// A matching FIN in wSYN_RCVD means the initiator is open and closing, its
// acknowledgement of the SYN|ACK lost or overtaken: the responder opens,
// acknowledges the FIN and reads the end of the stream.
TEST(StreamStates, SynReceivedOpensOnlyOnMatchingNumbersAndTakesAMatchingFinOpen)
{
    for (bool matching : {false, true}) {
        SCOPED_TRACE(matching ? "matching FIN" : "FIN with other numbers");
        VirtualStreamEnd responder(0x1001, defaultStreamConfig());
        zarvo_win_info syn = codecWindow(ZARVO_WIN_SYN, 10, 0);
        syn.cfg = defaultStreamConfig();
        responder.deliver(craftedPacket(syn));
        // The repeated SYN carries a configuration of zeros. Were it negotiated again, its packet
        // size of 0 would abort the stream; staying in wSYN_RCVD shows that the first SYN's values
        // are kept.
        responder.deliver(craftedPacket(codecWindow(ZARVO_WIN_SYN, 10, 0)));
        EXPECT_EQ(wSYN_RCVD, responder.state());
        responder.takeSent();
        // A match needs the seq one past the SYN, 10 + 1 = 11, and the ack of our SYN|ACK's
        // number, 30. With 12 the FIN neither opens the stream nor reaches its owner.
        responder.deliver(craftedPacket(codecWindow(ZARVO_WIN_FIN_ACK, matching ? 11 : 12, 30)));
        EXPECT_EQ(matching ? wCLOSE_WAIT : wSYN_RCVD, responder.state());
        EXPECT_EQ(matching ? 1 : 0, responder.accepts());
        if (!matching)
            continue;
        responder.pulse();
        std::vector<StreamPacket> sent = responder.takeSent();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(ZARVO_WIN_ACK, sent.back().type());
        // The FIN takes up a number of its own, so the ack is one past it: 11 + 1 = 12.
        EXPECT_EQ(12u, sent.back().decoded().ack);
        uint8_t byte = 0;
        uzarvo_stream_hint hint;
        // The end of the stream shows as 0 bytes together with the error hint.
        EXPECT_EQ(0u, uzarvo_stream_read_buf(&responder.block(), &byte, 1, &hint));
        EXPECT_EQ(UZARVO_STREAM_HINT_READ_OR_WRITE_ERROR, hint);
    }
}

} // namespace
} // namespace zarvo_test
