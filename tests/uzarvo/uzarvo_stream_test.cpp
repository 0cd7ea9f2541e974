// The stream engine's data path in virtual time: delivery over a lossy
// channel, the acknowledgement and congestion arithmetic, and hostile peers.
#include "uzarvo/stream_test_config.h"
#include "uzarvo/virtual_stream_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

namespace zarvo_test {
namespace {

zarvo_win_info engineWindow(uint8_t type, uint32_t seq, uint32_t ack, uint16_t advertised = 1000)
{
    // Fields not set here stay zero, cfg among them, so a test that crafts an opening packet has
    // to fill in cfg itself.
    zarvo_win_info info = {};
    info.type = type;
    info.version = 1;
    info.seq = seq;
    info.ack = ack;
    info.advertisedWindow = advertised;
    return info;
}

// The peer's acknowledgement of what comes before seq 11, with these
// selective acknowledgements, in this order.
StreamPacket ackOfSegment11With(std::initializer_list<zarvo_stream_sack_pair> pairs)
{
    // Acknowledgement 11 names the next number the peer expects, so 11 itself is still missing. A
    // pair's end is exclusive: {13, 14} covers segment 13 alone.
    StreamPacket packet = craftedPacket(engineWindow(ZARVO_WIN_ACK, 30, 11));
    for (const zarvo_stream_sack_pair& pair : pairs)
        packet.sack.pairs[packet.sack.count++] = pair;
    return packet;
}

// Writes its bytes in random pieces, reads in random pieces, closes once all
// is written.
class TransferEnd
{
public:
    // One generator supplies both the payload and the piece sizes, so a seed repeats the same run.
    // The end is held by reference and must outlive this object.
    TransferEnd(VirtualStreamEnd& end, size_t bytes, uint32_t seed) : end_(end), random_(seed), out_(bytes)
    {
        for (uint8_t& byte : out_)
            byte = static_cast<uint8_t>(random_());
    }

    // The link calls this again and again while it runs, so each call does what the stream allows
    // at the moment and keeps its progress in the members.
    void step()
    {
        // Relies on the numeric order of the states: those below wOPEN belong to the time before
        // data can flow.
        if (end_.state() < wOPEN)
            return;
        uzarvo_stream_hint hint;
        while (written_ < out_.size() && uzarvo_stream_is_writeable(&end_.block())) {
            // Pieces run from 1 to 5000 bytes, so some are smaller than a 1400-byte segment and
            // some span several.
            size_t piece = std::min<size_t>(out_.size() - written_, 1 + random_() % 5000);
            // The stream may take less than it is offered. Only the bytes it took count as
            // written, and the rest is offered again later.
            size_t taken = uzarvo_stream_write(&end_.block(), out_.data() + written_, piece, &hint);
            written_ += taken;
            // A write that takes nothing ends the loop although the stream called itself
            // writeable; repeating it within this step could spin forever.
            if (taken == 0)
                break;
        }
        std::vector<uint8_t> buffer(1 + random_() % 4096);
        while (!readEnd_) {
            size_t got = uzarvo_stream_read_buf(&end_.block(), buffer.data(), buffer.size(), &hint);
            in_.insert(in_.end(), buffer.begin(), buffer.begin() + static_cast<long>(got));
            // Any hint but OK ends reading for good. The bytes that came with it were appended
            // just before, so the last piece is kept.
            readEnd_ = hint != UZARVO_STREAM_HINT_OK;
            if (got == 0)
                break;
        }
        // closing_ makes sure the close is requested once. Reading is not tied to it and goes on
        // in later steps, since the other end may still be sending. An end with 0 bytes to write
        // gets here in its first step after opening.
        if (written_ == out_.size() && !closing_) {
            uzarvo_stream_close(&end_.block());
            closing_ = true;
        }
    }

    const std::vector<uint8_t>& sentBytes() const { return out_; }
    const std::vector<uint8_t>& receivedBytes() const { return in_; }

private:
    VirtualStreamEnd& end_;
    std::mt19937 random_;
    std::vector<uint8_t> out_;
    size_t written_ = 0;
    std::vector<uint8_t> in_;
    bool readEnd_ = false;
    bool closing_ = false;
};

// Two ends over a channel, each writing its bytes and closing once all is
// written.
struct LossyTransfer
{
    // Members are constructed in the order of declaration. The link and both TransferEnds are
    // handed the two ends, so the ends have to stay first.
    VirtualStreamEnd initiator;
    VirtualStreamEnd responder;
    VirtualStreamLink link;
    TransferEnd a;
    TransferEnd b;

    LossyTransfer(const zarvo_stream_tcb_config& cfg, const ChannelModel& model, size_t initiatorBytes,
                  size_t responderBytes)
        : LossyTransfer(cfg, cfg, model, initiatorBytes, responderBytes)
    {
    }

    // The factors 3 and 5 give the two directions different payloads: seed 2 starts the generators
    // at 6 and 10. Seed 0 would start both alike, and bytes delivered to the wrong side could then
    // go unnoticed.
    LossyTransfer(const zarvo_stream_tcb_config& initiatorCfg, const zarvo_stream_tcb_config& responderCfg,
                  const ChannelModel& model, size_t initiatorBytes, size_t responderBytes)
        : initiator(0x1001, initiatorCfg), responder(0x1001, responderCfg), link(initiator, responder, model),
          a(initiator, initiatorBytes, model.seed * 3), b(responder, responderBytes, model.seed * 5)
    {
    }

    // The first sequence numbers of both ends, in place of the usual 10 and 30.
    void startSequencesAt(uint32_t initiatorFirst, uint32_t responderFirst)
    {
        // The subtraction is unsigned and may wrap: to start at 0 instead of 10 the shift is
        // 0xFFFFFFF6, and 10 plus that is 0 again. Call this before run(), which opens the stream.
        initiator.block().initialSeqShift = initiatorFirst - ZARVO_STREAM_INITIATOR_FIRST_SEQ;
        responder.block().initialSeqShift = responderFirst - ZARVO_STREAM_RESPONDER_FIRST_SEQ;
    }

    // True when both ends closed in order with every byte delivered.
    bool run()
    {
        // Only the initiator is opened; the responder is brought up by the packets that reach it.
        zarvo_stream_tcb_open(&initiator.block());
        // Closed states alone do not show that the TransferEnds have read everything, so the wait
        // also covers the byte counts. Comparing sizes keeps the repeated condition cheap, and the
        // contents are compared once at the end.
        link.runUntil([&] { return bothClosed() && everythingArrived(); }, 600000, [&] { a.step(); b.step(); });
        return bothClosed() && byteExact();
    }

    // An aborted end is in wCLOSED_ABORTED, not wCLOSED, so a stream that gave up does not pass as
    // closed.
    bool bothClosed() const { return initiator.state() == wCLOSED && responder.state() == wCLOSED; }
    bool everythingArrived() const
    {
        return a.receivedBytes().size() == b.sentBytes().size() && b.receivedBytes().size() == a.sentBytes().size();
    }
    bool byteExact() const { return a.receivedBytes() == b.sentBytes() && b.receivedBytes() == a.sentBytes(); }
    std::string outcome() const
    {
        // The first count is what the initiator received, to be held against the responder's
        // bytes, and the second is the reverse.
        return "states " + std::to_string(initiator.state()) + "/" + std::to_string(responder.state()) +
               ", received " + std::to_string(a.receivedBytes().size()) + "/" +
               std::to_string(b.receivedBytes().size());
    }
};

struct TransferRow
{
    // Names the row in failure messages. The next three fields are probabilities between 0 and 1,
    // and the last two switch an option on with 1 and off with 0.
    const char* what;
    double loss;
    double duplicate;
    double reorder;
    uint8_t wsrf;
    uint8_t sack;
};

ChannelModel transferChannel(const TransferRow& row, uint32_t seed)
{
    ChannelModel model;
    model.loss = row.loss;
    model.duplicate = row.duplicate;
    model.reorder = row.reorder;
    model.seed = seed;
    return model;
}

zarvo_stream_tcb_config transferConfig(const TransferRow& row)
{
    zarvo_stream_tcb_config cfg = defaultStreamConfig();
    cfg.enableWSRF = row.wsrf;
    cfg.enableSACK = row.sack;
    return cfg;
}

TEST(StreamTransfer, BothDirectionsArriveByteExactAndBothEndsClose)
{
    const TransferRow rows[] = {
        {"clean channel", 0, 0, 0, 1, 1},
        {"1% loss, duplication, reordering", 0.01, 0.01, 0.02, 1, 1},
        {"10% loss", 0.10, 0.02, 0.05, 1, 1},
        {"1% loss, SACK only", 0.01, 0.01, 0.02, 0, 1},
        {"1% loss, WSRF only", 0.01, 0.01, 0.02, 1, 0},
        {"1% loss, neither option", 0.01, 0.01, 0.02, 0, 0},
        {"10% loss, neither option", 0.10, 0.02, 0.05, 0, 0},
    };
    uint32_t seed = 1;
    for (const TransferRow& row : rows) {
        SCOPED_TRACE(row.what);
        // The count is shared by all ends, so it is taken before the transfer exists and compared
        // after the inner scope has destroyed it. A difference means a segment was leaked or freed
        // twice.
        long segmentsBefore = VirtualStreamEnd::liveSegments();
        {
            LossyTransfer transfer(transferConfig(row), transferChannel(row, ++seed), 150000, 120000);
            EXPECT_TRUE(transfer.run()) << transfer.outcome();
            // Only a channel that loses packets is sure to call for resends, so the clean row
            // skips these checks.
            if (row.loss > 0) {
                uzarvo_stream_stats stats;
                uzarvo_stream_get_stats(&transfer.initiator.block(), &stats);
                EXPECT_GT(stats.sentResentPackets, 0u);
                EXPECT_GT(stats.rttAvg, 0u);
            }
        }
        EXPECT_EQ(segmentsBefore, VirtualStreamEnd::liveSegments());
    }
}

// The close handshake over a lossy channel, seed by seed: every lost or
// overtaken packet of it must still leave both ends closed in order. Small
// rings keep each seed cheap; the handshake does not depend on their size.
TEST(StreamTransfer, LossyCloseEndsInOrderOnBothEndsForEverySeed)
{
    struct SweepRow
    {
        TransferRow channel;
        size_t initiatorBytes;
        size_t responderBytes;
    };
    // 4200 bytes make three full segments. An end with nothing to write closes in its first step
    // after opening, which is how the middle rows set the order of the closes.
    const SweepRow rows[] = {
        {{"closes cross", 0.10, 0.02, 0.05, 1, 1}, 4200, 4200},
        {{"responder closes first", 0.10, 0.02, 0.05, 1, 1}, 4200, 0},
        {{"initiator closes as it opens", 0.10, 0.02, 0.05, 1, 1}, 0, 4200},
        {{"closes cross, neither option", 0.10, 0.02, 0.05, 0, 0}, 4200, 4200},
    };
    constexpr uint32_t seedsPerRow = 200;
    constexpr uint16_t sweepWindow = 32;
    for (const SweepRow& row : rows) {
        SCOPED_TRACE(row.channel.what);
        zarvo_stream_tcb_config cfg = transferConfig(row.channel);
        cfg.recvWinSize = cfg.xmitWinSize = sweepWindow;
        // Failures are collected rather than asserted seed by seed, so one run names each failing
        // seed of a row along with the states it ended in.
        std::string failures;
        for (uint32_t seed = 1; seed <= seedsPerRow; ++seed) {
            LossyTransfer transfer(cfg, transferChannel(row.channel, seed), row.initiatorBytes, row.responderBytes);
            if (!transfer.run())
                failures += " seed " + std::to_string(seed) + ": " + transfer.outcome() + ";";
        }
        EXPECT_TRUE(failures.empty()) << failures;
    }
}

// Sequence numbers wrap at 2^32, and a peer picks the window (any 16-bit
// size): the whole life of a stream, open, bulk both ways over a lossy
// channel with SACK, and close, with both ends' numbers crossing 0 and
// windows that are no powers of two, so that a window's slots wrap around
// the ring elsewhere than its numbers around 2^32.
TEST(StreamTransfer, AroundTheWrapOfTheSequenceNumbersEveryByteArrivesAndBothEndsClose)
{
    struct WrapRow
    {
        const char* what;
        uint32_t initiatorFirst;
        uint32_t responderFirst;
        uint16_t initiatorRecvWindow; // the responder's, 1000, limits the other direction's
        uint16_t initiatorXmitWindow;
        TransferRow channel;
        size_t initiatorBytes;
        size_t responderBytes;
    };
    // A SYN uses up a number and a SYN|ACK does not, so starting at 0xFFFFFFFF and at 0 puts both
    // FINs at 0 when there is no data. From 0xFFFFFFF0 only 16 numbers are left before 0, while
    // 60000 bytes need at least 43 segments of 1400, so the crossing falls within the data.
    const WrapRow rows[] = {
        {"both 16 before the wrap, clean", 0xFFFFFFF0, 0xFFFFFFF0, 1000, 1000, {"", 0, 0, 0, 1, 1}, 60000, 60000},
        {"both FINs at 0, no data", 0xFFFFFFFF, 0, 1000, 1000, {"", 0, 0, 0, 1, 1}, 0, 0},
        {"windows 13 and 29, 5% loss", 0xFFFFFFF0, 0x10, 13, 29, {"", 0.05, 0.01, 0.02, 1, 1}, 100000, 80000},
        {"window 7, 10% loss, SACK only", 0xFFFFFFFA, 0xFFFFFFF5, 7, 7, {"", 0.10, 0.02, 0.05, 0, 1}, 60000, 60000},
        {"windows 3 and 999, 10% loss, WSRF only", 0x10, 0xFFFFFFF0, 3, 999, {"", 0.10, 0.02, 0.05, 1, 0}, 30000,
         90000},
        {"windows 999 and 1000, 2% loss", 0, 0xFFFFFFFF, 999, 1000, {"", 0.02, 0.01, 0.02, 1, 1}, 200000,
         200000},
        {"window 33, 10% loss, neither option", 0xFFFFFFE0, 0xFFFFFFFE, 33, 33, {"", 0.10, 0.02, 0.05, 0, 0}, 60000,
         60000},
    };
    uint32_t seed = 100;
    for (const WrapRow& row : rows) {
        SCOPED_TRACE(row.what);
        long segmentsBefore = VirtualStreamEnd::liveSegments();
        {
            zarvo_stream_tcb_config initiatorCfg = transferConfig(row.channel);
            initiatorCfg.recvWinSize = row.initiatorRecvWindow;
            initiatorCfg.xmitWinSize = row.initiatorXmitWindow;
            // The responder keeps the default window of 1000, so the two ends run with different
            // windows in most rows. The seed is raised for each row, from 101 on.
            LossyTransfer transfer(initiatorCfg, transferConfig(row.channel), transferChannel(row.channel, ++seed),
                                   row.initiatorBytes, row.responderBytes);
            transfer.startSequencesAt(row.initiatorFirst, row.responderFirst);
            EXPECT_TRUE(transfer.run()) << transfer.outcome();
            // Each end must have reported its statistics exactly once by now, even when packets of
            // the close were lost and repeated.
            EXPECT_EQ(1, transfer.initiator.statsReports());
            EXPECT_EQ(1, transfer.responder.statsReports());
        }
        EXPECT_EQ(segmentsBefore, VirtualStreamEnd::liveSegments());
    }
}

// An open pair whose initiator has sent its first `segments` data segments
// and whose packets the test hands over itself.
struct SendingPair
{
    VirtualStreamEnd initiator;
    VirtualStreamEnd responder;

    explicit SendingPair(size_t segments = 0, const zarvo_stream_tcb_config& cfg = defaultStreamConfig())
        : initiator(0x1001, cfg), responder(0x1001, cfg)
    {
        // The link lives only as long as this constructor. It carries the handshake, and the data
        // is written after its last pump(), so from then on packets move only when a test delivers
        // them.
        VirtualStreamLink link(initiator, responder, ChannelModel{});
        zarvo_stream_tcb_open(&initiator.block());
        link.runUntil([&] { return initiator.state() == wOPEN && responder.state() == wOPEN; }, 10000, {});
        link.pump();
        std::vector<uint8_t> bytes(segments * 1400, 0x5A);
        uzarvo_stream_hint hint;
        // The segments are full, so each takes one number from 11 on: three segments are 11, 12
        // and 13. The check also shows that the stream accepted them all.
        EXPECT_EQ(bytes.size(), uzarvo_stream_write(&initiator.block(), bytes.data(), bytes.size(), &hint));
    }

    // Data segments the initiator sent since the last call.
    std::vector<uint32_t> sentDataSeqs()
    {
        // takeSent() empties the record, so tests also call this just to discard the first
        // sending; what the next call returns was sent after that. Packets without data are left
        // out.
        std::vector<uint32_t> seqs;
        for (const StreamPacket& packet : initiator.takeSent())
            if (!packet.data.empty())
                seqs.push_back(packet.decoded().seq);
        return seqs;
    }
};

TEST(StreamWrite, FillsSegmentsOfThePacketSize)
{
    SendingPair pair;
    std::vector<uint8_t> bytes(3000, 1);
    uzarvo_stream_hint hint;
    EXPECT_EQ(3000u, uzarvo_stream_write(&pair.initiator.block(), bytes.data(), bytes.size(), &hint));
    std::vector<size_t> sizes;
    for (const StreamPacket& packet : pair.initiator.takeSent())
        sizes.push_back(packet.data.size());
    // 3000 bytes are 1400 + 1400 + 200, and the short last segment goes out at once instead of
    // waiting for more data.
    EXPECT_EQ((std::vector<size_t>{1400, 1400, 200}), sizes);
    // Nothing has been acknowledged yet, so the oldest outstanding segment is still 11.
    EXPECT_EQ(11u, pair.initiator.tcb().xmitFirst);
}

TEST(StreamAcknowledgement, TwoPureDuplicatesResendAtOnceButOneWithDataDoesNot)
{
    for (bool withData : {false, true}) {
        SCOPED_TRACE(withData ? "second duplicate carries data" : "two pure duplicates");
        SendingPair pair(3);
        EXPECT_EQ((std::vector<uint32_t>{11, 12, 13}), pair.sentDataSeqs());
        pair.initiator.deliver(craftedPacket(engineWindow(ZARVO_WIN_ACK, 30, 11)));
        std::vector<uint8_t> data(10, 7);
        pair.initiator.deliver(craftedPacket(engineWindow(ZARVO_WIN_ACK, 30, 11), withData ? data : std::vector<uint8_t>{}));
        // Covers both deliveries together. Only 11, the segment the peer is waiting for, may be
        // resent; 12 and 13 may have arrived, and a duplicate says nothing about them.
        std::vector<uint32_t> resent = pair.sentDataSeqs();
        EXPECT_EQ(withData ? std::vector<uint32_t>{} : std::vector<uint32_t>{11}, resent);
    }
}

// Segments 11 and 12 are sent first; 13 and 14, acknowledged by SACK, after
// them: both earlier ones count as lost and are resent at once, whether the
// clock moved between the sends or a burst left them in one millisecond.
TEST(StreamAcknowledgement, SegmentOvertakenTwiceBySackIsResent)
{
    struct Row
    {
        const char* what;
        zarvo_stamp_t earlierByMs;
    };
    const Row rows[] = {{"sent 5 ms earlier", 5}, {"sent in the same millisecond", 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SendingPair pair(4);
        pair.sentDataSeqs();
        // The ring has 1000 slots here, so number 11 is also slot 11. Moving the stamp back
        // simulates an earlier send without touching the clock.
        pair.initiator.tcb().xmitBuffers[11].sentStamp -= row.earlierByMs;
        pair.initiator.tcb().xmitBuffers[12].sentStamp -= row.earlierByMs;
        // Each pair covers one segment, 14 and then 13, the highest first as the engine builds
        // them. Both were sent after 11 and 12, so each of the older two has been overtaken twice.
        pair.initiator.deliver(ackOfSegment11With({{14, 15}, {13, 14}}));
        EXPECT_EQ((std::vector<uint32_t>{11, 12}), pair.sentDataSeqs());
        uzarvo_stream_stats stats;
        uzarvo_stream_get_stats(&pair.initiator.block(), &stats);
        EXPECT_EQ(2u, stats.reorderedOrLostPackets);
        EXPECT_EQ(2u, stats.sentResentPackets);
    }
}

// Selectively acknowledged segments are freed: when the cumulative
// acknowledgement that reaches them is the last one the peer sends and the
// next is lost, nothing is left to resend, so the sender moves past them.
TEST(StreamAcknowledgement, CumulativeAcknowledgementMovesPastSelectivelyAcknowledgedSegments)
{
    SendingPair pair(3);
    EXPECT_EQ((std::vector<uint32_t>{11, 12, 13}), pair.sentDataSeqs());
    // The pair covers 12 and 13, which leaves 11 as the only segment in flight.
    pair.initiator.deliver(ackOfSegment11With({{12, 14}}));
    pair.initiator.deliver(craftedPacket(engineWindow(ZARVO_WIN_ACK, 30, 12)));
    zarvo_stream_tcb& tcb = pair.initiator.tcb();
    // The acknowledgement said 12, but 12 and 13 were already covered, so the window start moves
    // on to 14. Stopping at 12 would leave the sender waiting for segments it no longer holds.
    EXPECT_EQ(14u, tcb.xmitFirst);
    EXPECT_EQ(0, tcb.flightSize);

    zarvo_stream_tcb_close(&pair.initiator.block());
    pair.initiator.pulse();
    std::vector<StreamPacket> sent = pair.initiator.takeSent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(ZARVO_WIN_FIN_ACK, sent.back().type()) << "all data is acknowledged, so the FIN goes out";
    // The FIN takes the number that follows the data.
    EXPECT_EQ(14u, sent.back().decoded().seq);
}

// A stream released with segments queued, in flight and selectively
// acknowledged frees every one it holds, also where they wrap around the
// end of its send ring.
TEST(StreamRelease, FreesEverySegmentItHoldsWhereverTheyLieInTheRing)
{
    struct Row
    {
        const char* what;
        uint16_t window;
    };
    // The first data segment is 11, in slot 3 of a ring of 8: the ring's
    // end lies among the segments held.
    const Row rows[] = {{"window 1000", 1000}, {"window 8, wrapping", 8}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        zarvo_stream_tcb_config cfg = defaultStreamConfig();
        cfg.xmitWinSize = cfg.recvWinSize = row.window;
        const long segmentsBefore = VirtualStreamEnd::liveSegments();
        {
            SendingPair pair(0, cfg);
            std::vector<uint8_t> bytes(size_t(row.window) * 1400, 0x5A);
            uzarvo_stream_hint hint;
            // The result is ignored on purpose: the write offers a whole window of bytes, and how
            // many are accepted does not matter here.
            uzarvo_stream_write(&pair.initiator.block(), bytes.data(), bytes.size(), &hint);
            pair.sentDataSeqs();
            pair.initiator.deliver(ackOfSegment11With({{13, 14}}));
            // The congestion window is full: the rest is queued.
            uzarvo_stream_write(&pair.initiator.block(), bytes.data(), bytes.size(), &hint);
            const zarvo_stream_tcb& tcb = pair.initiator.tcb();
            ASSERT_GE(tcb.xmitSeq - tcb.xmitLastSent, 1u) << "no segment queued";
            // The numbers from xmitFirst up to xmitSeq, which is exclusive, are held, less segment
            // 13, freed when it was selectively acknowledged. With 11 and 17 that would be 6 - 1 =
            // 5 live segments.
            EXPECT_EQ(long(tcb.xmitSeq - tcb.xmitFirst) - 1, VirtualStreamEnd::liveSegments() - segmentsBefore);
        }
        EXPECT_EQ(segmentsBefore, VirtualStreamEnd::liveSegments());
    }
}

TEST(StreamAcknowledgement, SackPairsAreBuiltFromTheHighestRunDown)
{
    SendingPair pair;
    zarvo_stream_tcb& tcb = pair.responder.tcb();
    // Marks segments as received by writing straight into the receive ring, so any pattern of gaps
    // can be set up without sending packets.
    auto present = [&](std::vector<uint32_t> seqs) {
        for (uint32_t seq : seqs) {
            tcb.recvBuffers[seq % tcb.cfg.recvWinSize].seq = seq;
            tcb.recvBuffers[seq % tcb.cfg.recvWinSize].size = 1;
        }
    };
    tcb.recvTop = 10;
    tcb.recvMax = 16;
    present({12, 13, 15, 16});
    zarvo_stream_sack_data sack;
    // 14 is missing, which splits what is held into 15 to 16 and 12 to 13. The higher run comes
    // first, and each end is one past the last number of its run.
    ASSERT_TRUE(uzarvo_stream_create_sack_pairs(&pair.responder.block(), &sack));
    ASSERT_EQ(2u, sack.count);
    EXPECT_EQ(15u, sack.pairs[0].start);
    EXPECT_EQ(17u, sack.pairs[0].end);
    EXPECT_EQ(12u, sack.pairs[1].start);
    EXPECT_EQ(14u, sack.pairs[1].end);

    // There are now five runs: 22, 20, 18, 15 to 16 and 12 to 13. Only four pairs are built, so
    // the lowest run is left out and the last pair starts at 15.
    present({18, 20, 22});
    tcb.recvMax = 22;
    ASSERT_TRUE(uzarvo_stream_create_sack_pairs(&pair.responder.block(), &sack));
    EXPECT_EQ(4u, sack.count);
    EXPECT_EQ(15u, sack.pairs[3].start);
}

TEST(StreamAcknowledgement, RetransmissionTimeoutResendsAndTooManyAbort)
{
    SendingPair pair(1);
    pair.sentDataSeqs();
    int resends = 0;
    uint8_t lastType = 0;
    // The bound of 1000 rounds keeps the test finite should the stream never give up.
    for (int i = 0; i < 1000 && pair.initiator.state() == wOPEN; ++i) {
        // The next event may already be due, and the clock must not run backwards.
        VirtualClock::set(std::max(VirtualClock::now(), pair.initiator.nextEvent()));
        pair.initiator.pulse();
        for (const StreamPacket& packet : pair.initiator.takeSent()) {
            resends += !packet.data.empty();
            lastType = packet.type();
        }
    }
    // The first sending was taken before the loop, so these are resends only. With a configured
    // limit of 12, a 13th still goes out before the stream aborts and sends RST as its last
    // packet.
    EXPECT_EQ(13, resends);
    EXPECT_EQ(wCLOSED_ABORTED, pair.initiator.state());
    EXPECT_EQ(ZARVO_WIN_RST, lastType);
}

TEST(StreamAcknowledgement, ReliableConnectionDoesNotResendTimedOutSegments)
{
    SendingPair pair(1);
    pair.sentDataSeqs();
    // On a connection that delivers reliably a resend would only add a copy, so the timeout is
    // counted but nothing goes out.
    pair.initiator.setReliable(true);
    VirtualClock::advance(5000);
    pair.initiator.pulse();
    EXPECT_TRUE(pair.sentDataSeqs().empty());
    EXPECT_EQ(1u, pair.initiator.tcb().timedOutCount);
}

struct CongestionFixture : ::testing::Test
{
    SendingPair pair;
    // Refers into pair, which therefore has to be declared before it.
    zarvo_stream_tcb& tcb = pair.initiator.tcb();

    // Makes a slot look as if its segment had been sent sentAgo milliseconds ago and never resent.
    // It returns the index in the ring, not the sequence number, as the functions under test
    // expect.
    uint32_t sentSlot(uint32_t seq, zarvo_stamp_t sentAgo)
    {
        zarvo_xmit_buffer& slot = tcb.xmitBuffers[seq % tcb.cfg.xmitWinSize];
        slot.xstate = B_SENT;
        slot.nRetrans = 0;
        slot.sentStamp = VirtualClock::now() - sentAgo;
        return seq % tcb.cfg.xmitWinSize;
    }
};

TEST_F(CongestionFixture, RoundTripSamplesAndTheirBounds)
{
    struct Row
    {
        const char* what;
        uint32_t sampleMs;
        uint32_t srtt, rttVar;
        uint16_t rto;
    };
    // The variance starts at half the sample, and the expected timeout is 1000 plus that variance:
    // 1000 + 100 = 1100 and 1000 + 15000 = 16000.
    const Row rows[] = {{"200 ms", 200, 200, 100, 1100}, {"30000 ms does not wrap", 30000, 30000, 15000, 16000}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Makes the coming sample count as the first one, so it sets the averages outright instead
        // of being blended with the previous row's.
        tcb.firstRtt = 1;
        uzarvo_stream_update_congestion_control_receive_stats(&pair.initiator.block(), sentSlot(40, row.sampleMs));
        EXPECT_EQ(row.srtt, tcb.srtt);
        EXPECT_EQ(row.rttVar, tcb.rttVar);
        EXPECT_EQ(row.rto, tcb.rto);
    }
    uint32_t srtt = tcb.srtt;
    uint32_t slot = sentSlot(41, 10);
    // An acknowledgement of a resent segment may answer either sending, so its round trip is
    // unknown and must not enter the average.
    tcb.xmitBuffers[slot].nRetrans = 1;
    uzarvo_stream_update_congestion_control_receive_stats(&pair.initiator.block(), slot);
    EXPECT_EQ(srtt, tcb.srtt) << "a resent segment gives no sample";
}

TEST_F(CongestionFixture, TimeoutResetsTheWindowAndStretchesRto)
{
    // 1100 grows by half to 1650, while 12000 would reach 18000 and is held at 16000. The window
    // is a 16.16 fixed-point number of segments, so 4u << 16 means four segments.
    for (uint16_t rto : {uint16_t(1100), uint16_t(12000)}) {
        tcb.rto = rto;
        uzarvo_cwnd_set(&tcb.cwnd, 40);
        uzarvo_stream_congestion_control_timeout(&pair.initiator.block());
        EXPECT_EQ(4u << 16, tcb.cwnd);
        EXPECT_EQ(tcb.cfg.xmitWinSize, tcb.ssThreshold);
        EXPECT_EQ(std::min(rto * 3 / 2, 16000), tcb.rto);
    }
}

TEST_F(CongestionFixture, SlowStartAddsTwoAndAvoidanceAddsOnePlusOneOverFlight)
{
    struct Row
    {
        const char* what;
        uint16_t flightSize;
        uint16_t ssThreshold;
        uint32_t growth;
    };
    // Growth is in 16.16 fixed point: 2u << 16 is two segments, and 0x14000 is 1.25, one plus a
    // quarter for four segments in flight. The threshold of 100 keeps the first row in slow start;
    // 4 puts the second into avoidance.
    const Row rows[] = {{"slow start", 4, 100, 2u << 16}, {"congestion avoidance", 4, 4, 0x14000}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        tcb.fastRecovery = 0;
        tcb.flightSize = row.flightSize;
        tcb.ssThreshold = row.ssThreshold;
        uzarvo_cwnd_set(&tcb.cwnd, 10);
        uzarvo_stream_congestion_control_handle_ack(&tcb, sentSlot(50, 1), true);
        EXPECT_EQ((10u << 16) + row.growth, tcb.cwnd);
    }
}

TEST(StreamStatistics, ObserversKeepMinMaxAndAverage)
{
    uzarvo_stat_time observer;
    uzarvo_stat_time_init(&observer);
    for (uint32_t value : {30u, 10u, 50u})
        uzarvo_stream_stats_observe_time(&observer, value);
    // A minimum that started out as 0 would never become 10, so the initialiser has to let the
    // first value through. The average is 90 / 3 = 30.
    EXPECT_EQ(10u, observer.min);
    EXPECT_EQ(50u, observer.max);
    EXPECT_EQ(30, uzarvo_stream_stats_get_time_avg(&observer));
}

TEST(StreamHostilePeer, OversizeSegmentIsRefusedWhole)
{
    SendingPair pair;
    zarvo_stream_tcb& tcb = pair.responder.tcb();
    uint32_t limit = tcb.xmitLimit;
    std::vector<uint8_t> oversize(1401, 1);
    // One byte over the segment size. The header also advertises a window of 60000, so a changed
    // xmitLimit would show that part of the refused packet had been used.
    pair.responder.deliver(craftedPacket(engineWindow(ZARVO_WIN_ACK, 11, 30, 60000), oversize));
    EXPECT_EQ(11u, tcb.recvTop);
    EXPECT_EQ(limit, tcb.xmitLimit);
    EXPECT_EQ(0u, pair.responder.block().stats.receivedBytes);
}

TEST(StreamHostilePeer, AcknowledgingTheUnsentXmitLastSentStopsBeforeIt)
{
    SendingPair pair(2);
    pair.sentDataSeqs();
    VirtualStreamLog::clear();
    // Only 11 and 12 were sent, so 14 also claims 13, the next number to be sent. The sender
    // accepts the two real segments and stops at 13.
    pair.initiator.deliver(craftedPacket(engineWindow(ZARVO_WIN_ACK, 30, 14)));
    zarvo_stream_tcb& tcb = pair.initiator.tcb();
    EXPECT_EQ(13u, tcb.xmitFirst);
    EXPECT_EQ(13u, tcb.xmitLastSent);
    EXPECT_EQ(0, tcb.flightSize);
    EXPECT_TRUE(VirtualStreamLog::contains("trying to ack segment which has not been sent yet"));
    std::vector<uint8_t> more(1400 * 3, 2);
    uzarvo_stream_hint hint;
    // Writing again reuses the slots from 13 on. Had the acknowledgement run past 13, this is
    // where a slot in the wrong state would show up in the log.
    EXPECT_EQ(more.size(), uzarvo_stream_write(&pair.initiator.block(), more.data(), more.size(), &hint));
    EXPECT_FALSE(VirtualStreamLog::contains("xbuf->xstate != B_IDLE"));
}

TEST(StreamHostilePeer, SackOverTheWholeNumberSpaceAcknowledgesNothing)
{
    SendingPair pair(2);
    pair.sentDataSeqs();
    // {12, 12 + 2^31 - 1}: the farthest a pair can end ahead of its start.
    pair.initiator.deliver(ackOfSegment11With({{0, 0xFFFFFFFF}, {0xFFFFFFFF, 0}, {12, 12u + 0x7FFFFFFFu}, {11, 11}}));
    zarvo_stream_tcb& tcb = pair.initiator.tcb();
    // Numbers are compared modulo 2^32, so {0, 0xFFFFFFFF} ends one before its start and covers
    // nothing; read as plain integers it would take in 11. {0xFFFFFFFF, 0} covers a number that
    // was not sent, and {11, 11} is empty. Only the third pair reaches a sent segment, 12.
    EXPECT_EQ(11u, tcb.xmitFirst);
    EXPECT_EQ(1, tcb.flightSize) << "only the sent segment 12 is covered";
}

// A peer that starts its numbers at the last one: the first segment takes
// 0xFFFFFFFF, the next 0 and 1, with 0 lost at first. Every acknowledgement
// after such a segment looks for SACK runs from the highest segment
// received down to the first missing one: a walk of a few slots, not of the
// number space.
TEST(StreamHostilePeer, PeerStartingAtTheLastSequenceNumberIsAcknowledgedAcrossTheWrap)
{
    struct Row
    {
        const char* what;
        bool initiator;
    };
    const Row rows[] = {{"SYN|ACK with seq 0xFFFFFFFF", true}, {"SYN with seq 0xFFFFFFFE", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        VirtualStreamEnd end(0x1001, defaultStreamConfig());
        zarvo_win_info opening = engineWindow(ZARVO_WIN_SYN_ACK, 0xFFFFFFFF, 11);
        if (row.initiator) {
            zarvo_stream_tcb_open(&end.block());
        } else {
            // The SYN uses up its number, so it must carry 0xFFFFFFFE for the first data segment
            // to be 0xFFFFFFFF. The SYN|ACK above uses up none and carries 0xFFFFFFFF itself.
            opening = engineWindow(ZARVO_WIN_SYN, 0xFFFFFFFE, 0);
        }
        opening.cfg = defaultStreamConfig();
        end.deliver(craftedPacket(opening));
        if (!row.initiator) {
            // The accepting side needs this pulse and then the peer's acknowledgement of 30 before
            // it counts as open.
            end.pulse();
            end.deliver(craftedPacket(engineWindow(ZARVO_WIN_ACK, 0xFFFFFFFF, 30)));
        }
        ASSERT_EQ(wOPEN, end.state());
        // The initiator's SYN took 10, so its peer acknowledges 11. The responder's SYN|ACK took
        // no number, so its peer still expects 30.
        const uint32_t ack = row.initiator ? 11 : 30;
        end.takeSent();
        end.deliver(craftedPacket(engineWindow(ZARVO_WIN_ACK, 0xFFFFFFFF, ack), std::vector<uint8_t>(100, 1)));
        // Skips number 0. The fill values 1, 3 and 2 give each segment's place in the stream, not
        // the order of arrival, so the read at the end can check the order.
        end.deliver(craftedPacket(engineWindow(ZARVO_WIN_ACK, 1, ack), std::vector<uint8_t>(100, 3)));
        std::vector<StreamPacket> sent = end.takeSent();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(0u, sent.back().decoded().ack) << "0 is missing";
        ASSERT_EQ(1u, sent.back().sack.count);
        EXPECT_EQ(1u, sent.back().sack.pairs[0].start);
        EXPECT_EQ(2u, sent.back().sack.pairs[0].end);

        // Filling the gap lets the acknowledgement jump from 0 to 2, and with nothing left beyond
        // a gap the SACK list is empty.
        end.deliver(craftedPacket(engineWindow(ZARVO_WIN_ACK, 0, ack), std::vector<uint8_t>(100, 2)));
        sent = end.takeSent();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(2u, sent.back().decoded().ack);
        EXPECT_EQ(0u, sent.back().sack.count);
        std::vector<uint8_t> read(1000);
        uzarvo_stream_hint hint;
        ASSERT_EQ(300u, uzarvo_stream_read_buf(&end.block(), read.data(), read.size(), &hint));
        EXPECT_EQ(std::vector<uint8_t>({1, 2, 3}), std::vector<uint8_t>({read[0], read[100], read[200]}));
    }
}

TEST(StreamHostilePeer, DataInIdleIsAnErrorAndSendsNothing)
{
    VirtualStreamEnd end(0x1001, defaultStreamConfig());
    VirtualStreamLog::clear();
    // The payload is far larger than a segment, and the stream was never opened. It must stay idle
    // and send no answer, not even a reset.
    end.deliver(craftedPacket(engineWindow(ZARVO_WIN_ACK, 11, 30), std::vector<uint8_t>(100000, 1)));
    EXPECT_EQ(wIDLE, end.state());
    EXPECT_TRUE(end.sent().empty());
    EXPECT_TRUE(VirtualStreamLog::contains("could not handle window"));
}

TEST(StreamHostilePeer, SeededRandomWindowsIntoAnOpenStreamNeverCorruptIt)
{
    SendingPair pair(3);
    // The fixed seed makes a failure repeatable.
    std::mt19937 random(7);
    for (int i = 0; i < 20000; ++i) {
        // The numbers from 11 to 2010 fall both inside the 1000-slot receive window and beyond it,
        // and the acknowledgements from 11 to 20 cover sent and unsent segments alike.
        zarvo_win_info info = engineWindow(static_cast<uint8_t>(random()), 11 + random() % 2000, 11 + random() % 10,
                                     static_cast<uint16_t>(random()));
        info.cfg = {static_cast<uint16_t>(random()), static_cast<uint16_t>(random()), 0, 0, 1, 1, 1, 1};
        // A random type is seldom a valid one, so half of the rounds get an ACK or FIN|ACK to take
        // them deeper into the engine.
        if (i % 2 == 0)
            info.type = (random() % 2) != 0 ? ZARVO_WIN_ACK : ZARVO_WIN_FIN_ACK;
        StreamPacket packet = craftedPacket(info, std::vector<uint8_t>(random() % 1500, 3));
        packet.sack.count = random() % 6;
        for (zarvo_stream_sack_pair& p : packet.sack.pairs)
            p = {static_cast<uint32_t>(10 + random() % 40), static_cast<uint32_t>(10 + random() % 40)};
        pair.responder.deliver(packet);
        pair.initiator.deliver(packet);
        // Steps of up to 49 ms let timers expire between packets, so timeouts mix with the random
        // input.
        VirtualClock::advance(random() % 50);
        pair.responder.pulse();
        pair.initiator.pulse();
        pair.responder.takeSent();
        pair.initiator.takeSent();
    }
    // Plain comparison is enough because the numbers start low and stay far from the wrap. The
    // oldest outstanding number must not pass the next one to send.
    EXPECT_LE(pair.initiator.tcb().xmitFirst, pair.initiator.tcb().xmitLastSent);
}

} // namespace
} // namespace zarvo_test
