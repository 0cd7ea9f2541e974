// The data path of the stream engine: rings, acknowledgements, retransmission
// and congestion control.
#include "uzarvo_stream.h"
#include "uzarvo_stream_internal.h"

#include <algorithm>
#include <cstring>

namespace {

// cwnd counts segments in 16.16 fixed point, and this is one whole segment: 0x48000 stands for
// four and a half.
constexpr uint32_t CWND_ONE = 0x10000;
constexpr uint32_t MIB = 0x100000;

// The slot of seq in a ring of `slots` whose slot anchorSlot holds anchor:
// seq's signed distance from the anchor on from there, around the ring.
uint32_t ringIndex(uint32_t anchorSlot, uint32_t anchor, uint32_t seq, uint16_t slots)
{
    // The remainder keeps the sign of the dividend, so a number behind the anchor needs slots
    // added. With 8 slots and anchor 100 in slot 6, seq 103 gives 9 % 8 = 1, and seq 93 gives -1,
    // hence slot 7. Plain seq % slots would jump where the sequence numbers wrap, unless slots
    // divides 2^32.
    const int64_t index = (static_cast<int64_t>(anchorSlot) + static_cast<int32_t>(seq - anchor)) % slots;
    return static_cast<uint32_t>(index < 0 ? index + slots : index);
}

// The send ring is ordered xmitFirst, xmitLastSent, xmitSeq: the oldest unacknowledged segment,
// the next one to send for the first time, and the next one to be written. Segments between the
// first two are in flight or selectively acknowledged, those between the last two are queued.
uint32_t xmitSlotIndex(const zarvo_stream_tcb& tcb, uint32_t seq)
{
    return ringIndex(tcb.xmitFirstSlot, tcb.xmitFirst, seq, tcb.cfg.xmitWinSize);
}

zarvo_xmit_buffer& xmitSlot(zarvo_stream_tcb& tcb, uint32_t seq)
{
    return tcb.xmitBuffers[xmitSlotIndex(tcb, seq)];
}

// On the receiving side recvNext is the segment the user reads next, recvTop the first number
// still missing, and recvMax the highest number stored. What lies from recvNext up to recvTop can
// be read in order.
uint32_t recvSlotIndex(const zarvo_stream_tcb& tcb, uint32_t seq)
{
    return ringIndex(tcb.recvNextSlot, tcb.recvNext, seq, tcb.cfg.recvWinSize);
}

uint8_t* recvSlotData(const zarvo_stream_tcb& tcb, uint32_t index)
{
    return tcb.recvData + static_cast<size_t>(index) * tcb.cfg.recvPacketSize;
}

void advanceXmitFirst(zarvo_stream_tcb& tcb)
{
    // The slot and the number are one anchor for ringIndex and must move together; moving one
    // alone would shift every later lookup to a wrong slot.
    tcb.xmitFirstSlot = (tcb.xmitFirstSlot + 1) % tcb.cfg.xmitWinSize;
    tcb.xmitFirst += 1;
}

// The sequence numbers from `from` up to `end` (excluded) that a walk over
// a ring of `slots` takes: none when end does not lie ahead of from, and
// never more than the ring has slots, whatever numbers a peer brought about.
uint32_t stepsUpTo(uint32_t from, uint32_t end, uint16_t slots)
{
    return uzarvo_seq_before(from, end) ? std::min<uint32_t>(end - from, slots) : 0;
}

// Visits the send slots from xmitFirst up to end, each once.
template <typename Visit>
void visitXmitSlots(zarvo_stream_tcb& tcb, uint32_t end, Visit visit)
{
    const uint32_t first = tcb.xmitFirst;
    const uint32_t steps = stepsUpTo(first, end, tcb.cfg.xmitWinSize);
    // The loop compares with != because first + steps may wrap past zero, where < would end the
    // walk at once.
    for (uint32_t j = first; j != first + steps; ++j)
        visit(xmitSlot(tcb, j));
}

// Room for one more segment: the send ring and the peer's window both have it.
bool mayTakeSegment(const zarvo_stream_tcb& tcb)
{
    return tcb.xmitSeq - tcb.xmitFirst < tcb.cfg.xmitWinSize && uzarvo_seq_before(tcb.xmitSeq, tcb.xmitLimit);
}

uint32_t msSince(const zarvo_stamp_t& stamp)
{
    zarvo_stamp_t now = zarvoGetStamp();
    // The difference is cut to 32 bits of milliseconds, so the result wraps after about 49.7 days.
    return static_cast<uint32_t>(zarvoStampDiff2ms(zarvoStampDiff(&now, &stamp)));
}

void noteFirstMb(const zarvo_stream_s* s, uint32_t bytes, uint32_t* firstMbTime)
{
    // A time of 0 means that the first megabyte has not been noted yet.
    if (*firstMbTime == 0 && bytes >= MIB)
        *firstMbTime = msSince(s->stats.startStamp);
}

bool hasPairs(const zarvo_stream_sack_data* sack)
{
    return sack != nullptr && sack->count > 0;
}

void markTimedOut(zarvo_stream_tcb& tcb, zarvo_xmit_buffer& slot)
{
    // timedOutCount must equal the number of slots with the flag set, because sendTimedOutSegments
    // stops its walk when it reaches 0. A second mark on the same slot must therefore not count.
    if (slot.timedOut)
        return;
    slot.timedOut = 1;
    tcb.timedOutCount += 1;
}

// A segment counted as lost by duplicate or overtaking acknowledgements.
void segmentLost(zarvo_stream_s* s, zarvo_xmit_buffer& slot)
{
    // The threshold is lowered here, but nothing is sent: the mark below makes the next
    // checkDataXmit send the segment again, as far as cwnd allows.
    uzarvo_stream_congestion_control_adjust_ssthresh_after_triple_ack(&s->tcb);
    s->stats.reorderedOrLostPackets += 1;
    markTimedOut(s->tcb, slot);
}

// Every send of a segment, first or again, stamps it for the round trip
// and numbers it for the overtaking rule, and clears its count of
// acknowledgements of segments sent after it.
void noteSegmentSent(zarvo_stream_tcb& tcb, zarvo_xmit_buffer& slot)
{
    zarvoSetFutureStamp(&slot.sentStamp, 0);
    // One counter serves all segments of the stream, so a segment sent again gets a higher number
    // than everything sent before it, whatever its sequence number.
    slot.sendOrder = tcb.sendCount++;
    slot.ackAfter = 0;
}

// Send numbers wrap: the one sent earlier lies less than half the number
// space behind.
bool sentEarlier(const zarvo_xmit_buffer& slot, const zarvo_xmit_buffer& other)
{
    // For example 0xFFFFFFFF was sent before 1: the difference is 0xFFFFFFFE, which is -2 as a
    // signed number.
    return static_cast<int32_t>(slot.sendOrder - other.sendOrder) < 0;
}

void observeFlightSize(zarvo_stream_tcb& tcb)
{
    uzarvo_stream_stats_observe_uint16(&tcb.flightSizeObserver, tcb.flightSize);
}

// rto from the estimates, in 32 bits and bounded by the stream's maximum.
uint16_t boundedRto(uint64_t rto, uint16_t maximum)
{
    return static_cast<uint16_t>(std::min<uint64_t>(rto, maximum));
}

void storeNewData(zarvo_stream_s* s, zarvo_recv_buffer& slot, uint32_t seq, const uint8_t* data, int32_t length,
                  uint32_t index)
{
    zarvo_stream_tcb& tcb = s->tcb;
    USLOG(UZARVO_LOG_DEBUG, "%u     Data=%i bytes, seq=%i inserted into slot=%i", s->streamTag, length,
          static_cast<int>(seq), static_cast<int>(index));
    s->stats.receivedBytes += static_cast<uint32_t>(length);
    noteFirstMb(s, s->stats.receivedBytes, &s->stats.timeFirstMbReceived);
    std::memcpy(recvSlotData(tcb, index), data, static_cast<size_t>(length));
    slot.size = static_cast<uint16_t>(length);
    slot.used = 0;
    // The number tells this segment from one of another lap around the ring, which would occupy
    // the same slot.
    slot.seq = seq;
    tcb.recvMax = uzarvo_seq_later(tcb.recvMax, seq);
}

// Stores a segment unless its slot is already taken, moves recvTop over everything that is now in
// order, and arranges for an acknowledgement. It sends nothing itself; handle_data runs the check
// that does. Segments beyond a gap are kept and reported through the SACK pairs.
void receiveSegment(zarvo_stream_s* s, uint32_t seq, const uint8_t* data, int32_t length)
{
    zarvo_stream_tcb& tcb = s->tcb;
    uint32_t index = recvSlotIndex(tcb, seq);
    zarvo_recv_buffer& slot = tcb.recvBuffers[index];
    const uint8_t* stored = recvSlotData(tcb, index);
    bool sameBytes = slot.size == length && std::memcmp(stored, data, static_cast<size_t>(length)) == 0;
    if (uzarvo_seq_before(seq, tcb.recvNext)) {
        USLOG(UZARVO_LOG_DEBUG, "retransmission of %u which is consumed.", seq);
        s->stats.receivedResentPackets += 1;
        if (slot.size > 0 && !sameBytes) {
            USLOG(UZARVO_LOG_DEBUG, "retransmitted data was wrong");
            USLOG_BUFFER(data, static_cast<size_t>(length), "data in window");
            USLOG_BUFFER(stored, slot.size, "data in retransmission");
        }
    } else if (slot.size > 0) {
        USLOG(UZARVO_LOG_DEBUG, "Retransmission seq: %i", static_cast<int>(seq));
        // The first copy stays as it is, since the user may already hold a pointer into it; the
        // comparison serves only the log.
        if (slot.size != length)
            USLOG(UZARVO_LOG_WARN, "Retransmission seq %u size mismatch, got: %u expect: %u", seq,
                  static_cast<unsigned>(length), slot.size);
        else if (!sameBytes)
            USLOG(UZARVO_LOG_WARN, "Retransmission seq %u data mismatch, size: %u expect %u", seq,
                  static_cast<unsigned>(length), slot.seq);
    } else {
        storeNewData(s, slot, seq, data, length, index);
    }
    // An ackSent that equalled recvTop now lies one behind it, so acknowledgementStep answers even
    // a duplicate that moved nothing. Without this a peer whose acknowledgement was lost would go
    // on resending.
    tcb.ackSent -= 1;
    // With recvTop 5 and segments 6 and 7 stored, the arrival of 5 moves recvTop to 8. The bound
    // of one window keeps the walk from going around the ring twice.
    for (uint32_t k = 0; k < tcb.cfg.recvWinSize; ++k) {
        const zarvo_recv_buffer& top = tcb.recvBuffers[recvSlotIndex(tcb, tcb.recvTop)];
        // When the whole window is filled, the slot of recvTop is that of recvNext again: it has
        // data, and only its number shows that it belongs to the previous lap.
        if (top.size == 0 || top.seq != tcb.recvTop)
            break;
        tcb.recvTop += 1;
        // Raised only for data that is in order; a segment behind a gap does not make the stream
        // readable.
        s->flags |= ZARVO_STREAM_EV_READABLE;
    }
    // The peer's FIN follows the last segment: in order once everything before it is.
    if (tcb.peerFinReceived && tcb.recvTop == tcb.recvFinSeq)
        tcb.recvTop += 1;
}

// Selectively acknowledged segments are freed at once, so nothing could send
// them again: once the cumulative acknowledgement reaches them it moves past
// them. Otherwise a lost acknowledgement of the last of them, with no data
// after it, would leave the oldest sequence number waiting for ever.
void skipSelectivelyAcknowledged(zarvo_stream_tcb& tcb)
{
    // The FIN takes a number but no segment, so its slot reads B_IDLE. Walking up to xmitLastSent
    // would take a FIN in flight for an acknowledged one.
    const uint32_t dataEnd = tcb.ourFinSent ? tcb.finSent : tcb.xmitLastSent;
    for (uint32_t k = stepsUpTo(tcb.xmitFirst, dataEnd, tcb.cfg.xmitWinSize); k > 0; --k) {
        if (xmitSlot(tcb, tcb.xmitFirst).xstate != B_IDLE)
            return;
        advanceXmitFirst(tcb);
    }
}

// Applies one packet that passed the window check: first its cumulative acknowledgement, then its
// data, then its SACK pairs. The pairs come after the cumulative part so that they are judged
// against the xmitFirst it has moved.
void acceptWindow(zarvo_stream_s* s, const zarvo_win_info* win, const uint8_t* data, int32_t length,
                  const zarvo_stream_sack_data* sack)
{
    zarvo_stream_tcb& tcb = s->tcb;
    USLOG(UZARVO_LOG_TRACE, "xmitLastSent %u xmitFirst %u", tcb.xmitLastSent, tcb.xmitFirst);
    USLOG(UZARVO_LOG_TRACE, "current advertisedWindow %u advertised window from packet %u", tcb.xmitLimit,
          win->ack + win->advertisedWindow);
    // With nothing in flight there is nothing that the number could acknowledge, and a repeated
    // number is then no sign of loss.
    if (tcb.xmitLastSent != tcb.xmitFirst) {
        // Only a bare repeat counts as a duplicate. A packet with data repeats the number as a
        // matter of course, and one with pairs is counted by update_ack_after_packet, so it must
        // not count here too.
        if (win->ack == tcb.xmitFirst && length == 0 && !hasPairs(sack))
            update_triple_ack(s, tcb.xmitFirst);
        if (handle_ack(s, tcb.xmitFirst, win->ack))
            s->flags |= ZARVO_STREAM_EV_WRITABLE;
    }
    if (length > 0)
        receiveSegment(s, win->seq, data, length);
    bool acked = false;
    // Capped to the array, whatever count says.
    uint32_t pairs = sack != nullptr ? std::min(sack->count, zarvo_stream_sack_data::maxPairs) : 0;
    // handle_ack stands left of the || so that it runs for every pair, even after an earlier one
    // has acknowledged something.
    for (uint32_t i = 0; i < pairs; ++i)
        acked = handle_ack(s, sack->pairs[i].start, sack->pairs[i].end) || acked;
    if (acked)
        s->flags |= ZARVO_STREAM_EV_WRITABLE;
}

// Sends marked segments again, oldest first, while cwnd has a whole segment left. congested
// reports that it had to stop early, and checkDataXmit then holds back new data, so that repairs
// go first. The segments stay B_SENT and flightSize stays as it is, because they were counted at
// their first send.
void sendTimedOutSegments(zarvo_stream_s* s, bool* congested)
{
    zarvo_stream_tcb& tcb = s->tcb;
    const uint32_t first = tcb.xmitFirst;
    const uint32_t steps = stepsUpTo(first, tcb.xmitLastSent, tcb.cfg.xmitWinSize);
    for (uint32_t j = first; j != first + steps; ++j) {
        if (!uzarvo_stream_congestion_control_can_send(&tcb)) {
            *congested = true;
            return;
        }
        zarvo_xmit_buffer& slot = xmitSlot(tcb, j);
        if (slot.xstate == B_SENT && slot.timedOut) {
            // Counted before the send, which is given the count, and taken back if the packet was
            // not sent: a local failure must not use up the retransmissions that lead to an abort.
            slot.nRetrans += 1;
            if (!send_data_packet(s, j, slot.data, slot.size, slot.nRetrans, static_cast<int>(xmitSlotIndex(tcb, j)))) {
                slot.nRetrans -= 1;
                *congested = true;
                return;
            }
            s->stats.sentResentPackets += 1;
            slot.timedOut = 0;
            tcb.timedOutCount -= 1;
            noteSegmentSent(tcb, slot);
        }
        // No marked segment is left, so the rest of the flight need not be visited.
        if (tcb.timedOutCount == 0)
            return;
    }
}

// Runs the retransmission timer, then resends, then sends new data. Only a call from the timer may
// declare a time-out; calls after a received packet or a read just send what is already marked or
// queued.
void checkDataXmit(zarvo_stream_s* s, bool timerEvent)
{
    zarvo_stream_tcb& tcb = s->tcb;
    if (timerEvent && uzarvo_seq_before(tcb.xmitFirst, tcb.xmitLastSent) && zarvoIsStampPassed(&tcb.retransStamp)) {
        uzarvo_stream_congestion_control_timeout(s);
        // The time-out aborts the stream when the oldest segment was resent too often; nothing
        // more may be sent then.
        if (zarvo_stream_tcb_is_closed(s))
            return;
        // The time-out has already lengthened rto, so the next wait is the longer one.
        zarvoSetFutureStamp(&tcb.retransStamp, tcb.rto);
        uzarvo_stream_mark_all_xmit_buffers_as_timed_out(&tcb);
    }
    // If the oldest slot is not B_SENT, nothing is in flight. A connection reported as reliable is
    // never resent to from here.
    if (xmitSlot(tcb, tcb.xmitFirst).xstate == B_SENT && !uzarvo_stream_is_connection_reliable(s) &&
        tcb.timedOutCount > 0) {
        bool congested = false;
        sendTimedOutSegments(s, &congested);
        if (congested)
            return;
    }
    zarvo_stream_check_new_data_xmit(s);
}

void timedHandshakeStep(zarvo_stream_s* s)
{
    zarvo_stream_tcb& tcb = s->tcb;
    if (!zarvoIsStampPassed(&tcb.timeoutStamp))
        return;
    bool initiator = tcb.streamState == wSYN_SENT;
    // The count starts the comparison at 0, so with maxRetrans 3 a packet goes out at counts 0, 1,
    // 2 and 3, and the next due step gives up after four sends.
    if (tcb.retransCount > tcb.cfg.maxRetrans) {
        USLOG(initiator ? UZARVO_LOG_ERROR : UZARVO_LOG_INFO,
              "retransCount > tcb->cfg.maxRetrans, releasing the stream");
        uzarvo_stream_release(s);
        return;
    }
    uint8_t type = initiator ? ZARVO_WIN_SYN : ZARVO_WIN_SYN_ACK;
    bool sent = send_syn_or_syn_ack(s, type);
    USLOG(UZARVO_LOG_DEBUG, initiator ? "%u <-- [%u,%u] SYN (RETRANS: %u)" : "%u <-- [%u,%u] SYN|ACK (RETRANS: %u)",
          s->streamTag, tcb.xmitSeq, tcb.recvNext, tcb.retransCount);
    // The handshake repeats at a fixed interval; unlike rto it does not grow.
    zarvoSetFutureStamp(&tcb.timeoutStamp, s->staticTimeoutMsec);
    zarvoSetFutureStamp(&tcb.ackStamp, 2 * s->staticTimeoutMsec);
    // Only packets that went out count towards the limit.
    if (sent)
        tcb.retransCount += 1;
}

// Sends our FIN and repeats it until an acknowledgement changes the state or the limit is reached.
// The first FIN waits until every written segment is acknowledged, and both first and repeated
// ones wait for timeoutStamp.
void finStep(zarvo_stream_s* s)
{
    zarvo_stream_tcb& tcb = s->tcb;
    uint32_t state = tcb.streamState;
    if (state != wFIN_WAIT_1 && state != wCLOSING && state != wLAST_ACK)
        return;
    if ((!tcb.ourFinSent && tcb.xmitSeq != tcb.xmitFirst) || !zarvoIsStampPassed(&tcb.timeoutStamp))
        return;
    if (tcb.retransCount > tcb.cfg.maxRetrans) {
        USLOG(UZARVO_LOG_INFO, "retransCount > tcb->cfg.maxRetrans, releasing the stream");
        // The peer never acknowledged the FIN. All data was acknowledged before it, so the stream
        // ends as closed, not as aborted.
        zarvo_stream_set_state(s, wCLOSED);
        return;
    }
    // Without a FIN yet, every segment is acknowledged: xmitFirst is xmitSeq,
    // where the FIN takes its number.
    const bool firstFin = !tcb.ourFinSent;
    // The FIN takes one sequence number: with xmitSeq 40, finSent is 40 and xmitSeq becomes 41.
    // Repeats reuse finSent.
    if (firstFin) {
        tcb.finSent = tcb.xmitSeq;
        tcb.ourFinSent = 1;
        tcb.xmitSeq += 1;
    }
    if (!build_and_send_packet(s, ZARVO_WIN_FIN_ACK, tcb.finSent, nullptr, 0, nullptr, 0, nullptr)) {
        // Undone if the first FIN did not go out. Otherwise ourFinSent would claim a FIN in flight
        // and later steps would no longer wait for the data.
        if (firstFin) {
            tcb.ourFinSent = 0;
            tcb.xmitSeq -= 1;
        }
        return;
    }
    USLOG(UZARVO_LOG_DEBUG, "%i <-- [%i,%i] FIN|ACK, RETRANS: %i", s->streamTag, static_cast<int>(tcb.finSent),
          static_cast<int>(tcb.recvNext), tcb.retransCount);
    // handle_ack refuses numbers from xmitLastSent on, so it must lie past the FIN before the
    // peer's acknowledgement can move xmitFirst over it.
    tcb.xmitLastSent = tcb.finSent + 1;
    zarvoSetFutureStamp(&tcb.timeoutStamp, tcb.cfg.timeoutMsec);
    tcb.retransCount += 1;
}

// Sends an empty packet when the peer has not heard of the current recvTop, when the caller forces
// it, or under WSRF as an extra repeat. Data sent just before by checkDataXmit carries the
// acknowledgement too.
void acknowledgementStep(zarvo_stream_s* s, bool forceAck)
{
    zarvo_stream_tcb& tcb = s->tcb;
    // wCLOSED counts: the check that ends wTIME_WAIT still acknowledges the
    // peer's FIN. A reset stream says nothing more.
    if (tcb.streamState < wOPEN || tcb.streamState == wCLOSED_ABORTED)
        return;
    // The extra repeats are limited to maxRetrans and spaced by ackStamp. They reach a peer that
    // lost an earlier announcement of the window and has no other packet to expect.
    bool extra = tcb.cfg.enableWSRF && tcb.ackWSRFcount < tcb.cfg.maxRetrans && zarvoIsStampPassed(&tcb.ackStamp);
    if (tcb.ackSent == tcb.recvTop && !forceAck && !extra)
        return;
    bool wasCurrent = tcb.ackSent == tcb.recvTop;
    if (!send_data_packet(s, tcb.xmitLastSent, nullptr, 0, 0, -1))
        return;
    // Only repeats that told nothing new use up the allowance; an acknowledgement with news gives
    // it back in full.
    if (wasCurrent) {
        tcb.ackWSRFcount += 1;
        USLOG(UZARVO_LOG_TRACE, "WSRF: EXTRA ACK (%i) %i", tcb.ackWSRFcount, static_cast<int>(tcb.recvNext));
    } else {
        tcb.ackWSRFcount = 0;
    }
}

// Only stamps that have passed are set again, so a running wait is not prolonged by traffic. It
// must come after the steps that test these stamps, since none of them would see a passed one
// otherwise.
void rearmTimers(zarvo_stream_tcb& tcb)
{
    if (zarvoIsStampPassed(&tcb.timeoutStamp))
        zarvoSetFutureStamp(&tcb.timeoutStamp, tcb.cfg.timeoutMsec);
    if (zarvoIsStampPassed(&tcb.ackStamp))
        zarvoSetFutureStamp(&tcb.ackStamp, tcb.cfg.timeoutMsec);
}

bool holdsUnreadData(const zarvo_stream_tcb& tcb)
{
    if (tcb.recvBuffers == nullptr)
        return false;
    const zarvo_recv_buffer& slot = tcb.recvBuffers[recvSlotIndex(tcb, tcb.recvNext)];
    // The number check rejects what another lap left in the slot; size above used rejects an empty
    // or fully read one.
    return slot.seq == tcb.recvNext && slot.size > slot.used;
}

void ssThresholdAfterLoss(zarvo_stream_tcb* tcb)
{
    // Half the flight, but at least 2: a flight of 12 gives 6, one of 6 gives 3, and 5 or less
    // gives 2.
    tcb->ssThreshold = tcb->flightSize > 5 ? tcb->flightSize / 2 : 2;
    uzarvo_stream_stats_observe_uint16(&tcb->ssThresholdObserver, tcb->ssThreshold);
    // Stays set until the oldest segment is acknowledged, and so keeps further losses of the same
    // flight from halving the threshold again.
    tcb->fastRecovery = 1;
}

} // namespace

// Sets both anchors from the current numbers. The window sizes must be set and not 0, as they
// divide here, and the rings must be empty: a segment stored under another anchor would be looked
// up in the wrong slot.
void zarvo_stream_anchor_rings(zarvo_stream_tcb* tcb)
{
    tcb->xmitFirstSlot = tcb->xmitFirst % tcb->cfg.xmitWinSize;
    tcb->recvNextSlot = tcb->recvNext % tcb->cfg.recvWinSize;
}

void zarvo_stream_advance_recv_next(zarvo_stream_tcb* tcb)
{
    tcb->recvNextSlot = (tcb->recvNextSlot + 1) % tcb->cfg.recvWinSize;
    tcb->recvNext += 1;
}

// Cuts the bytes into segments, copies each into a buffer of its own and queues it, then sends
// what congestion control lets through. It may take less than length, or nothing; the caller
// offers the rest again later.
size_t zarvo_stream_tcb_write(zarvo_stream_s* s, const uint8_t* bytes, size_t length)
{
    zarvo_stream_tcb& tcb = s->tcb;
    size_t taken = 0;
    while (bytes != nullptr && taken < length && tcb.cfg.xmitPacketSize > 0) {
        if (!mayTakeSegment(tcb))
            break;
        // Bounds the queue by the send credit: with cwnd 4, a segment is still accepted while 4
        // are unsent, but no longer with 5.
        if (uzarvo_stream_not_sent_segments(&tcb) > uzarvo_cwnd_get(tcb.cwnd)) {
            USLOG(UZARVO_LOG_TRACE, "Stream  does not accept more data notSent: %u, cwnd %u",
                  uzarvo_stream_not_sent_segments(&tcb), uzarvo_cwnd_get(tcb.cwnd));
            break;
        }
        uint32_t index = xmitSlotIndex(tcb, tcb.xmitSeq);
        zarvo_xmit_buffer& slot = tcb.xmitBuffers[index];
        if (slot.xstate != B_IDLE) {
            USLOG_FATAL("xbuf->xstate != B_IDLE, xmitCount=%u finSent=%u", tcb.xmitLastSent - tcb.xmitFirst,
                        tcb.finSent);
            // Slots from xmitSeq on are expected to be idle. For one that is not, its buffer and
            // its part in timedOutCount are given up here, before the memset wipes the only record
            // of both.
            uzarvo_stream_free_send_segment(slot.data);
            if (slot.timedOut)
                tcb.timedOutCount -= 1;
        }
        std::memset(&slot, 0, sizeof slot);
        // With packets of 1400 bytes, 3000 bytes become segments of 1400, 1400 and 200; the last
        // one is not held back to be filled up.
        uint16_t size = static_cast<uint16_t>(std::min<size_t>(length - taken, tcb.cfg.xmitPacketSize));
        USLOG(UZARVO_LOG_TRACE, "-------- zarvo_stream_write %i bytes, seq=%i into ix=%i", size,
              static_cast<int>(tcb.xmitSeq), static_cast<int>(index));
        auto* segment = static_cast<uint8_t*>(uzarvo_stream_alloc_send_segment(tcb.cfg.xmitPacketSize));
        if (segment == nullptr) {
            // The segments queued so far stay and are reported as taken; the slot was cleared and
            // remains idle.
            s->stats.sendSegmentAllocFailures += 1;
            break;
        }
        std::memcpy(segment, bytes + taken, size);
        slot.data = segment;
        slot.seq = tcb.xmitSeq;
        slot.size = size;
        slot.xstate = B_QUEUED;
        tcb.xmitSeq += 1;
        // The first segment in an empty ring starts the timer. The old stamp dates from earlier
        // traffic and may have passed, which would cause a time-out before the segment had its
        // chance.
        if (tcb.xmitSeq - tcb.xmitFirst == 1) {
            USLOG(UZARVO_LOG_TRACE, "restart retransmission timer %u", tcb.rto);
            zarvoSetFutureStamp(&tcb.retransStamp, tcb.rto);
        }
        taken += size;
    }
    if (taken > 0) {
        USLOG(UZARVO_LOG_TRACE, "-------- zarvo_stream_write calls zarvo_stream_tcb_check_xmit");
        zarvo_stream_check_new_data_xmit(s);
    }
    // Counts the bytes accepted into the ring, which may not have been sent yet.
    s->stats.sentBytes += static_cast<uint32_t>(taken);
    noteFirstMb(s, s->stats.sentBytes, &s->stats.timeFirstMbSent);
    return taken;
}

// Applies the same limits as zarvo_stream_tcb_write, but returns the room of one segment, not of
// the whole window. A result above 0 therefore means that a write can take something.
size_t zarvo_stream_tcb_can_write(zarvo_stream_s* s)
{
    zarvo_stream_tcb& tcb = s->tcb;
    if (!mayTakeSegment(tcb))
        return 0;
    if (uzarvo_stream_not_sent_segments(&tcb) > uzarvo_cwnd_get(tcb.cwnd)) {
        USLOG(UZARVO_LOG_TRACE, "Stream  does not accept more data notSent: %u, cwnd %u",
              uzarvo_stream_not_sent_segments(&tcb), uzarvo_cwnd_get(tcb.cwnd));
        return 0;
    }
    if (uzarvo_stream_can_alloc_send_segment())
        return tcb.cfg.xmitPacketSize;
    s->stats.sendSegmentAllocFailures += 1;
    return 0;
}

// Sends queued segments for the first time, strictly in order, and stops at the first one that
// cannot go. xmitLastSent still points to it then, so the next call resumes there.
void zarvo_stream_check_new_data_xmit(zarvo_stream_s* s)
{
    zarvo_stream_tcb& tcb = s->tcb;
    const uint32_t first = tcb.xmitLastSent;
    const uint32_t steps = stepsUpTo(first, tcb.xmitSeq, tcb.cfg.xmitWinSize);
    for (uint32_t j = first; j != first + steps; ++j) {
        zarvo_xmit_buffer& slot = xmitSlot(tcb, j);
        if (slot.xstate != B_QUEUED)
            return;
        if (!uzarvo_stream_congestion_control_can_send(&tcb)) {
            USLOG(UZARVO_LOG_TRACE, "Congestion control limits data sending");
            return;
        }
        // A segment that was not sent stays B_QUEUED and is not in the flight, so neither the
        // timer nor an acknowledgement touches it.
        if (!send_data_packet(s, j, slot.data, slot.size, slot.nRetrans, static_cast<int>(xmitSlotIndex(tcb, j)))) {
            USLOG(UZARVO_LOG_TRACE, "Cannot send data, probably because of congestion.");
            return;
        }
        tcb.flightSize += 1;
        observeFlightSize(tcb);
        slot.xstate = B_SENT;
        slot.timedOut = 0;
        tcb.xmitLastSent = j + 1;
        noteSegmentSent(tcb, slot);
    }
}

// Sends data, or with size 0 a bare acknowledgement; both carry the current SACK pairs. retrans
// and slot serve only the log line.
bool send_data_packet(zarvo_stream_s* s, uint32_t seq, const uint8_t* data, uint16_t size, uint16_t retrans, int slot)
{
    zarvo_stream_tcb& tcb = s->tcb;
    zarvo_stream_sack_data sack;
    uzarvo_stream_create_sack_pairs(s, &sack);
    if (!build_and_send_packet(s, ZARVO_WIN_ACK, seq, nullptr, 0, data, size, &sack)) {
        USLOG(UZARVO_LOG_TRACE, "Failed to send stream data packet!");
        return false;
    }
    // cwnd works as credit: each data segment sent takes one away and acknowledgements give it
    // back. It is therefore what may still be sent, not the size of the whole flight. Bare
    // acknowledgements cost nothing, so they pass even at 0.
    if (size != 0)
        uzarvo_cwnd_sub_one(&tcb.cwnd);
    USLOG(UZARVO_LOG_DEBUG,
          "%u <-- [%u,%u] DATA(isRetrans: %u), %u bytes from ix=%i (xmitFirst/Count/flightSize = %u/%u/%u), "
          "advertisedWindow %u",
          s->streamTag, seq, uzarvo_stream_ack_number_to_send(&tcb), retrans, size, slot, tcb.xmitFirst,
          tcb.xmitLastSent - tcb.xmitFirst, tcb.flightSize, uzarvo_stream_advertised_window_size(&tcb));
    return true;
}

// Lists the runs of stored segments beyond the first gap as pairs of first number and end
// (excluded), highest run first. With recvTop 5 and segments 7, 8 and 10 stored, the pairs are
// {10, 11} and {7, 9}.
bool uzarvo_stream_create_sack_pairs(zarvo_stream_s* s, zarvo_stream_sack_data* sack)
{
    // Cleared before the early return, so that the caller may send the result without looking at
    // the return value.
    std::memset(sack, 0, sizeof(*sack));
    zarvo_stream_tcb& tcb = s->tcb;
    // Only segments within the window are stored, so recvMax lies less than
    // a window ahead of recvTop; a walk over more would visit a slot twice.
    const uint32_t span = tcb.recvMax - tcb.recvTop;
    if (tcb.streamState < wOPEN || tcb.recvBuffers == nullptr || uzarvo_seq_before(tcb.recvMax, tcb.recvTop) ||
        span >= tcb.cfg.recvWinSize)
        return false;
    uint32_t runEnd = 0;
    // The walk goes down, so a run is met at its end first, and runEnd keeps that end until a gap
    // closes the run. recvTop is itself missing, which closes the last run before the loop ends.
    for (uint32_t j = tcb.recvMax;; --j) {
        const zarvo_recv_buffer& slot = tcb.recvBuffers[recvSlotIndex(tcb, j)];
        bool present = slot.size > 0 && slot.seq == j;
        if (present && runEnd == 0) {
            runEnd = j + 1;
        } else if (!present && runEnd != 0) {
            USLOG(UZARVO_LOG_TRACE, "inserting sack pair (%u,%u)", j + 1, runEnd);
            // Runs beyond maxPairs are left out; they are the ones closest to recvTop.
            if (sack->count < zarvo_stream_sack_data::maxPairs)
                sack->pairs[sack->count++] = {j + 1, runEnd};
            runEnd = 0;
        }
        if (j == tcb.recvTop)
            break;
    }
    return sack->count > 0;
}

// The one place where a stream decides what to send, called by the timer and after received
// packets and reads. Data goes first, then the FIN, then a bare acknowledgement if one is still
// due, and the timers are set last.
void zarvo_stream_tcb_check_xmit(zarvo_stream_s* s, bool timerEvent, bool forceAck)
{
    zarvo_stream_tcb& tcb = s->tcb;
    switch (tcb.streamState) {
    case wSYN_SENT:
    case wSYN_RCVD:
        timedHandshakeStep(s);
        break;
    case wTIME_WAIT:
        if (zarvoIsStampPassed(&tcb.timeoutStamp))
            zarvo_stream_set_state(s, wCLOSED);
        break;
    case wCLOSED:
    case wCLOSED_ABORTED:
        return;
    case wIDLE:
    case wFIN_WAIT_2:
        break;
    default:
        // The FIN is sent only once all data is acknowledged, so after it there is no data left to
        // send or repeat.
        if (!tcb.ourFinSent)
            checkDataXmit(s, timerEvent);
        break;
    }
    finStep(s);
    acknowledgementStep(s, forceAck);
    rearmTimers(tcb);
}

// Sorts a packet by its sequence number into the window, behind it or outside it. Only a packet
// within the window has its data, acknowledgement and pairs used.
void handle_data(zarvo_stream_s* s, const zarvo_win_info* win, const uint8_t* data, int32_t length,
                 const zarvo_stream_sack_data* sack)
{
    zarvo_stream_tcb& tcb = s->tcb;
    // An empty packet carries the number after the sender's last segment. With recvNext 100 and a
    // window of 8, data may have 100 to 107, but the bare acknowledgement after a full window has
    // 108.
    uint32_t window = tcb.cfg.recvWinSize + (length == 0 ? 1u : 0u);
    USLOG(UZARVO_LOG_TRACE, "Accept_xmit_seq, seq: %i, dlen %i ", static_cast<int>(win->seq), length);
    // Unsigned: a number behind recvNext becomes very large and fails the test, so one comparison
    // checks both ends.
    if (win->seq - tcb.recvNext < window) {
        acceptWindow(s, win, data, length, sack);
    } else if (tcb.recvNext - win->seq > window) {
        USLOG(UZARVO_LOG_ERROR, "Bad seq: %u, expect: [%u..%u%s", win->seq, tcb.recvNext, tcb.recvNext + window,
              length > 0 ? "[" : "]");
    } else {
        USLOG(UZARVO_LOG_DEBUG, "Data retransmission, seq: %i, expect: [%i..%i]", static_cast<int>(win->seq),
              static_cast<int>(tcb.recvNext), static_cast<int>(tcb.recvNext + window - 1));
        // recvTop is never behind recvNext, so this value differs from it and the check below
        // acknowledges again. The peer repeats the segment because it missed the first answer.
        if (length > 0)
            tcb.ackSent = tcb.recvNext - 1;
    }
    zarvo_stream_tcb_check_xmit(s, false, false);
}

// Acknowledges the numbers from first up to end (excluded), for the cumulative number as well as
// for a SACK pair. Returns whether anything was freed or xmitFirst moved, which tells the caller
// that there may be room to write.
bool handle_ack(zarvo_stream_s* s, uint32_t first, uint32_t end)
{
    zarvo_stream_tcb& tcb = s->tcb;
    if (uzarvo_seq_before(end, first))
        return false;
    USLOG(UZARVO_LOG_TRACE, "%u acking: [%u..%u] xmitFirstSeq: %u", s->streamTag, first, end, tcb.xmitFirst);
    // A range that starts before xmitFirst is old news and is dropped as a whole.
    if (uzarvo_seq_before(first, tcb.xmitFirst) || first == end)
        return false;
    bool acked = false;
    const uint32_t steps = stepsUpTo(first, end, tcb.cfg.xmitWinSize);
    for (uint32_t ix = first; ix != first + steps; ++ix) {
        // xmitLastSent itself has not been sent: acknowledging it would move
        // xmitFirst past what is in flight.
        if (!uzarvo_seq_before(ix, tcb.xmitLastSent)) {
            USLOG(UZARVO_LOG_ERROR, "trying to ack segment which has not been sent yet");
            break;
        }
        uint32_t index = xmitSlotIndex(tcb, ix);
        zarvo_xmit_buffer& slot = tcb.xmitBuffers[index];
        // xmitFirst moves along with ix, so this holds for the last segment of a cumulative
        // acknowledgement, however many it covers, and not for a range beyond a gap. The sample
        // must be taken while the slot is still B_SENT.
        if (ix == end - 1 && ix == tcb.xmitFirst)
            uzarvo_stream_update_congestion_control_receive_stats(s, index);
        if (slot.xstate == B_SENT) {
            // Both calls need the slot as it was sent: the first reads its send number, the second
            // acts only on B_SENT and uses a flightSize that still includes this segment.
            update_ack_after_packet(s, ix);
            uzarvo_stream_congestion_control_handle_ack(&tcb, index, ix == tcb.xmitFirst);
            USLOG(UZARVO_LOG_TRACE, "setting buffer %i for seq %i to IDLE", static_cast<int>(index),
                  static_cast<int>(ix));
            tcb.flightSize -= 1;
            observeFlightSize(tcb);
            slot.xstate = B_IDLE;
            uzarvo_stream_free_send_segment(slot.data);
            slot.data = nullptr;
            // Acknowledged before it could be sent again; the mark has to leave the count with it.
            if (slot.timedOut) {
                slot.timedOut = 0;
                tcb.timedOutCount -= 1;
            }
            acked = true;
        }
        // Holds for a segment freed just now, for one freed earlier by a pair, and for our FIN,
        // which has no segment.
        if (ix == tcb.xmitFirst) {
            USLOG(UZARVO_LOG_TRACE, "ix == tcb->xmitFirst");
            advanceXmitFirst(tcb);
            // Progress restarts the timer, so it measures the wait for the new oldest segment.
            zarvoSetFutureStamp(&tcb.retransStamp, tcb.rto);
            acked = true;
        }
    }
    if (acked)
        skipSelectivelyAcknowledged(tcb);
    return acked;
}

// Counts, for each older segment still in flight, that a segment sent after it has arrived; two
// such arrivals mark it as lost.
void update_ack_after_packet(zarvo_stream_s* s, uint32_t ix)
{
    zarvo_stream_tcb& tcb = s->tcb;
    const zarvo_xmit_buffer& acknowledged = xmitSlot(tcb, ix);
    const uint32_t first = tcb.xmitFirst;
    const uint32_t steps = stepsUpTo(first, ix, tcb.cfg.xmitWinSize);
    for (uint32_t j = first; j != first + steps; ++j) {
        zarvo_xmit_buffer& slot = xmitSlot(tcb, j);
        // Compared by send number: if 10 to 13 were sent as 0 to 3 and 10 again as 4, the arrival
        // of 13 says nothing about the second copy of 10.
        if (slot.xstate != B_SENT || !sentEarlier(slot, acknowledged))
            continue;
        USLOG(UZARVO_LOG_TRACE, "Increment ACK after for seq %i beacuse ack on %i was received", static_cast<int>(j),
              static_cast<int>(ix));
        slot.ackAfter += 1;
        // Tested for equality so that one send is counted as lost once; noteSegmentSent sets the
        // count back to 0.
        if (slot.ackAfter == 2)
            segmentLost(s, slot);
    }
}

// Counts a bare repeat of the acknowledgement for the oldest segment; the second one marks it as
// lost. It shares ackAfter with update_ack_after_packet, so both kinds of evidence add up.
bool update_triple_ack(zarvo_stream_s* s, uint32_t ix)
{
    zarvo_xmit_buffer& slot = xmitSlot(s->tcb, ix);
    // After a resend, a duplicate may still stem from the first flight, so only segments sent once
    // are judged this way.
    if (slot.xstate == B_SENT && slot.nRetrans == 0) {
        slot.ackAfter += 1;
        if (slot.ackAfter == 2)
            segmentLost(s, slot);
    }
    return slot.ackAfter > 1;
}

void uzarvo_stream_congestion_control_adjust_ssthresh_after_triple_ack(zarvo_stream_tcb* tcb)
{
    if (!tcb->fastRecovery)
        ssThresholdAfterLoss(tcb);
}

void uzarvo_stream_update_congestion_control_receive_stats(zarvo_stream_s* s, uint32_t slotIndex)
{
    zarvo_stream_tcb& tcb = s->tcb;
    const zarvo_xmit_buffer& slot = tcb.xmitBuffers[slotIndex];
    // An acknowledgement of a resent segment could belong to either copy, so its time would be
    // ambiguous.
    if (slot.xstate != B_SENT || slot.nRetrans != 0)
        return;
    uint32_t sample = msSince(slot.sentStamp);
    // A first sample of 80 ms gives srtt 80, rttVar 40 and a time-out of 80 + 4 * 40 = 240 ms
    // before the margin.
    if (tcb.firstRtt) {
        tcb.srtt = sample;
        tcb.rttVar = sample / 2;
        tcb.firstRtt = 0;
    } else {
        // The deviation is taken from the old srtt, so srtt must be updated last. After srtt 80
        // and rttVar 40, a sample of 120 gives rttVar (120 + 40) / 4 = 40 and srtt (560 + 120) / 8
        // = 85.
        uint32_t deviation = tcb.srtt > sample ? tcb.srtt - sample : sample - tcb.srtt;
        tcb.rttVar = static_cast<uint32_t>((3ull * tcb.rttVar + deviation) / 4);
        tcb.srtt = static_cast<uint32_t>((7ull * tcb.srtt + sample) / 8);
    }
    uzarvo_stream_stats_observe_time(&tcb.rttObserver, sample);
    uint64_t rto = static_cast<uint64_t>(tcb.srtt) + 4ull * tcb.rttVar;
    USLOG(UZARVO_LOG_TRACE, "packet time %u, tcb->srtt %u, tcb->rttVar %u, tcb->rto %u", sample, tcb.srtt, tcb.rttVar,
          static_cast<unsigned>(std::min<uint64_t>(rto, UINT32_MAX)));
    tcb.rto = boundedRto(rto + ZARVO_STREAM_RTO_MARGIN_MS, s->maxRetransmissionTime);
}

// Gives send credit back for one acknowledged segment and adds growth, depending on the phase. The
// caller must not have changed the slot to B_IDLE yet, or nothing happens.
void uzarvo_stream_congestion_control_handle_ack(zarvo_stream_tcb* tcb, uint32_t slotIndex, bool isFirst)
{
    if (tcb->xmitBuffers[slotIndex].xstate == B_SENT) {
        bool grow = true;
        if (tcb->fastRecovery) {
            // The oldest segment has arrived, which ends the recovery, and this acknowledgement
            // already counts as normal growth. Any other one only replaces the credit that its
            // segment had used.
            if (isFirst) {
                tcb->fastRecovery = 0;
            } else {
                uzarvo_cwnd_add(&tcb->cwnd, 1);
                grow = false;
            }
        }
        if (grow && use_slow_start(tcb)) {
            USLOG(UZARVO_LOG_TRACE, "slow starting! %u", uzarvo_cwnd_get(tcb->cwnd));
            // One for the segment that left the network and one for growth, which doubles the
            // amount in flight per round trip.
            uzarvo_cwnd_add(&tcb->cwnd, 2);
        } else if (grow) {
            uzarvo_cwnd_flightsize_add(&tcb->cwnd, tcb->flightSize);
        }
        // Credit beyond the peer's window would be useless and would later allow a burst: with
        // xmitFirst 30 and xmitLimit 40, cwnd stays at 10 or less.
        uint32_t limit = tcb->xmitLimit - tcb->xmitFirst;
        if (uzarvo_cwnd_get(tcb->cwnd) > limit)
            uzarvo_cwnd_set(&tcb->cwnd, limit);
        uzarvo_stream_stats_observe_time(&tcb->cwndObserver, uzarvo_cwnd_get(tcb->cwnd));
    }
    USLOG(UZARVO_LOG_TRACE, "adjusting cwnd: %u, ssThreshold: %u, flightSize %u", uzarvo_cwnd_get(tcb->cwnd),
          tcb->ssThreshold, tcb->flightSize);
}

// Restarts sending after the retransmission timer ran out: little credit, a longer time-out, and
// an abort if the oldest segment was resent too often. The caller must check for a closed stream
// afterwards.
void uzarvo_stream_congestion_control_timeout(zarvo_stream_s* s)
{
    zarvo_stream_tcb& tcb = s->tcb;
    USLOG(UZARVO_LOG_TRACE, "uzarvo_stream_congestion_control_timeout");
    uzarvo_cwnd_set(&tcb.cwnd, 4);
    // Raised to the whole ring, so that slow start applies again and sending recovers quickly from
    // the small cwnd.
    tcb.ssThreshold = tcb.cfg.xmitWinSize;
    // Grows by half each time, 400 to 600 to 900 ms, up to the stream's maximum; the next valid
    // sample replaces it.
    tcb.rto = boundedRto(static_cast<uint64_t>(tcb.rto) + tcb.rto / 2, s->maxRetransmissionTime);
    s->stats.timeouts += 1;
    const zarvo_xmit_buffer& oldest = xmitSlot(tcb, tcb.xmitFirst);
    USLOG(UZARVO_LOG_TRACE, "timeout, nretrans: %u, seq: %u", oldest.nRetrans, oldest.seq);
    if (oldest.nRetrans > tcb.cfg.maxRetrans) {
        USLOG(UZARVO_LOG_ERROR, "The stream has closed due to too many retransmissions of segment %u", oldest.seq);
        zarvo_stream_send_rst(s);
        zarvo_stream_set_state(s, wCLOSED_ABORTED);
    }
    windowStatus("Stream data timeout:", &tcb);
}

void uzarvo_stream_mark_all_xmit_buffers_as_timed_out(zarvo_stream_tcb* tcb)
{
    visitXmitSlots(*tcb, tcb->xmitLastSent, [tcb](zarvo_xmit_buffer& slot) {
        // Segments acknowledged by a pair are B_IDLE and must not be sent again, as their data is
        // gone.
        if (slot.xstate == B_SENT)
            markTimedOut(*tcb, slot);
    });
}

// Only the slots from xmitFirst up to xmitSeq are ever taken: the rest are
// idle, and a stream that sent little reads none of them.
void uzarvo_stream_free_xmit_buffers(zarvo_stream_tcb* tcb)
{
    visitXmitSlots(*tcb, tcb->xmitSeq, [](zarvo_xmit_buffer& slot) {
        if (slot.xstate == B_IDLE)
            return;
        uzarvo_stream_free_send_segment(slot.data);
        slot.data = nullptr;
        // A slot without data is never sent again.
        slot.xstate = B_IDLE;
        slot.timedOut = 0;
    });
    tcb->timedOutCount = 0;
}

// Hands out a pointer into the ring and consumes no data: the same bytes come back until
// zarvo_stream_tcb_ack releases them, and the pointer is good only until then. A result of 0 with
// the OK hint means nothing is there yet, and *data is left untouched.
size_t zarvo_stream_tcb_read(zarvo_stream_s* s, const uint8_t** data, uzarvo_stream_hint* hint)
{
    zarvo_stream_tcb& tcb = s->tcb;
    // Under WSRF data is acknowledged before it is read, so a stream can close
    // in order with data still unread: that data is handed out first.
    if (zarvo_stream_tcb_is_closed(s) && (tcb.streamState == wCLOSED_ABORTED || !holdsUnreadData(tcb))) {
        *hint = UZARVO_STREAM_HINT_STREAM_CLOSED;
        return 0;
    }
    // Nothing can have arrived before the stream opened, and the rings do not exist yet.
    if (tcb.streamState < wOPEN || tcb.recvBuffers == nullptr) {
        *hint = UZARVO_STREAM_HINT_OK;
        return 0;
    }
    if (tcb.peerFinReceived && tcb.recvNext == tcb.recvFinSeq) {
        // Steps over the number of the FIN once, when all data before it is read; the test below
        // then gives the same answer to every later read.
        zarvo_stream_advance_recv_next(&tcb);
        *hint = UZARVO_STREAM_HINT_READ_OR_WRITE_ERROR;
        return 0;
    }
    if (tcb.peerFinReceived && tcb.recvNext == tcb.recvFinSeq + 1) {
        *hint = UZARVO_STREAM_HINT_READ_OR_WRITE_ERROR;
        return 0;
    }
    *hint = UZARVO_STREAM_HINT_OK;
    uint32_t index = recvSlotIndex(tcb, tcb.recvNext);
    const zarvo_recv_buffer& slot = tcb.recvBuffers[index];
    // An empty slot has size and used both 0, so it ends here as well.
    if (slot.size == slot.used || slot.seq != tcb.recvNext)
        return 0;
    size_t available = slot.size - slot.used;
    USLOG(UZARVO_LOG_TRACE, "Retrieving data from slot=%i size=%i", static_cast<int>(index),
          static_cast<int>(available));
    *data = recvSlotData(tcb, index) + slot.used;
    USLOG_BUFFER(*data, available, "Read from stream");
    return available;
}

// Releases bytes that a read handed out. They must be at most what that read returned and start at
// the very pointer it gave, so a pointer to a copy is refused. A length of 0 succeeds without
// effect.
bool zarvo_stream_tcb_ack(zarvo_stream_s* s, const uint8_t* bytes, size_t length)
{
    zarvo_stream_tcb& tcb = s->tcb;
    if (tcb.recvBuffers == nullptr || length == 0)
        return length == 0;
    uint32_t index = recvSlotIndex(tcb, tcb.recvNext);
    zarvo_recv_buffer& slot = tcb.recvBuffers[index];
    size_t available = slot.seq == tcb.recvNext ? slot.size - slot.used : 0;
    if (available < length) {
        USLOG(UZARVO_LOG_ERROR,
              "Trying to acknowledge %u bytes from %p, but only %u was retrieved in last zarvo_stream_read()",
              static_cast<unsigned>(length), static_cast<const void*>(bytes), static_cast<unsigned>(available));
        return false;
    }
    const uint8_t* expected = recvSlotData(tcb, index) + slot.used;
    if (bytes != expected) {
        USLOG(UZARVO_LOG_ERROR, "Trying to acknowledge %u bytes from %p , but %p is awaiting acknowledgement",
              static_cast<unsigned>(length), static_cast<const void*>(bytes), static_cast<const void*>(expected));
        return false;
    }
    USLOG_BUFFER(bytes, length, "Ack on stream");
    if (length < available) {
        // The slot stays in place: after 300 of 1000 bytes, the next read returns the other 700
        // from offset 300.
        slot.used = static_cast<uint16_t>(slot.used + length);
        return true;
    }
    // Size 0 marks the slot as free, so that receiveSegment can store a segment of the next lap in
    // it.
    slot.size = 0;
    slot.used = 0;
    zarvo_stream_advance_recv_next(&tcb);
    USLOG(UZARVO_LOG_TRACE, "slot %i is now empty, next slot %i, tcb->recvNext %u", static_cast<int>(index),
          static_cast<int>(recvSlotIndex(tcb, tcb.recvNext)), tcb.recvNext);
    // The window this read reopened from 0 is announced at once.
    bool reopened = tcb.cfg.enableWSRF && tcb.cfg.recvWinSize + tcb.recvNext - tcb.recvTop == 1;
    // With a window of 8 and recvTop 108, reading segment 100 moves recvNext to 101, and 8 + 101 -
    // 108 = 1 shows that the window was closed. The peer may be waiting for just this news, so the
    // acknowledgement is forced.
    zarvo_stream_tcb_check_xmit(s, false, reopened);
    return true;
}

// True as long as reading has not ended, even with no bytes waiting. As it performs a real read,
// it may step recvNext over the peer's FIN.
bool zarvo_stream_tcb_is_readable(zarvo_stream_s* s)
{
    const uint8_t* data = nullptr;
    uzarvo_stream_hint hint;
    zarvo_stream_tcb_read(s, &data, &hint);
    return hint == UZARVO_STREAM_HINT_OK;
}

uint16_t uzarvo_stream_advertised_window_size(const zarvo_stream_tcb* tcb)
{
    // Data not read yet takes up the window here: recvWinSize 8, recvTop 103 and recvNext 100
    // leave 5. Added to the acknowledged 103 this allows numbers below 108, the same limit as
    // without WSRF, where 100 is acknowledged with the full 8.
    if (tcb->cfg.enableWSRF && tcb->streamState >= wOPEN)
        return static_cast<uint16_t>(tcb->cfg.recvWinSize - (tcb->recvTop - tcb->recvNext));
    return tcb->cfg.recvWinSize;
}

uint32_t uzarvo_stream_ack_number_to_send(const zarvo_stream_tcb* tcb)
{
    // Under WSRF data is acknowledged as soon as it is in order, otherwise only once the user has
    // read it.
    return tcb->cfg.enableWSRF && tcb->streamState >= wOPEN ? tcb->recvTop : tcb->recvNext;
}

uint32_t uzarvo_stream_not_sent_segments(const zarvo_stream_tcb* tcb)
{
    return tcb->xmitSeq - tcb->xmitLastSent;
}

bool uzarvo_stream_congestion_control_can_send(const zarvo_stream_tcb* tcb)
{
    // A fraction of a segment is not enough; it stays in cwnd until acknowledgements complete it.
    return tcb->cwnd >= CWND_ONE;
}

bool use_slow_start(const zarvo_stream_tcb* tcb)
{
    // Compared with the flight, not with cwnd, since cwnd holds only the credit left.
    return tcb->flightSize < tcb->ssThreshold;
}

// The hint tells the two kinds of 0 apart: an error when the stream no longer takes data, OK when
// it is merely full for now.
size_t uzarvo_stream_write(zarvo_stream_s* s, const uint8_t* bytes, size_t length, uzarvo_stream_hint* hint)
{
    s->stats.userWrite += 1;
    USLOG(UZARVO_LOG_TRACE, "write size=%zu", length);
    if (!zarvo_stream_tcb_is_writeable(&s->tcb)) {
        *hint = UZARVO_STREAM_HINT_READ_OR_WRITE_ERROR;
        return 0;
    }
    size_t taken = zarvo_stream_tcb_write(s, bytes, length);
    if (taken > 0)
        USLOG_BUFFER(bytes, taken, "Wrote on stream size %zu", taken);
    *hint = UZARVO_STREAM_HINT_OK;
    return taken;
}

size_t uzarvo_stream_can_write(zarvo_stream_s* s, uzarvo_stream_hint* hint)
{
    *hint = UZARVO_STREAM_HINT_OK;
    if (zarvo_stream_tcb_is_writeable(&s->tcb))
        return zarvo_stream_tcb_can_write(s);
    *hint = UZARVO_STREAM_HINT_READ_OR_WRITE_ERROR;
    return 0;
}

size_t uzarvo_stream_read(zarvo_stream_s* s, const uint8_t** data, uzarvo_stream_hint* hint)
{
    s->stats.userRead += 1;
    return zarvo_stream_tcb_read(s, data, hint);
}

bool uzarvo_stream_ack(zarvo_stream_s* s, const uint8_t* bytes, size_t length, uzarvo_stream_hint* hint)
{
    *hint = UZARVO_STREAM_HINT_OK;
    return zarvo_stream_tcb_ack(s, bytes, length);
}

// Copies over segment borders until length is reached or no data in order is left, acknowledging
// each piece at once. With two segments of 1000 bytes and length 1500 it takes 1000 and then 500,
// and the other 500 wait for the next call.
size_t uzarvo_stream_read_buf(zarvo_stream_s* s, uint8_t* destination, size_t length, uzarvo_stream_hint* hint)
{
    if (destination == nullptr || length == 0) {
        *hint = UZARVO_STREAM_HINT_ARGUMENT_ERROR;
        return 0;
    }
    size_t total = 0;
    do {
        const uint8_t* data = nullptr;
        size_t available = zarvo_stream_tcb_read(s, &data, hint);
        if (*hint != UZARVO_STREAM_HINT_OK)
            return 0;
        if (available == 0)
            break;
        size_t copied = std::min(available, length - total);
        std::memcpy(destination + total, data, copied);
        if (!zarvo_stream_tcb_ack(s, data, copied)) {
            *hint = UZARVO_STREAM_HINT_UNABLE_TO_ACKNOWLEDGE;
            return 0;
        }
        total += copied;
        if (total == length)
            break;
    } while (zarvo_stream_tcb_is_readable(s));
    *hint = UZARVO_STREAM_HINT_OK;
    // Data followed by the peer's FIN is returned with the OK hint; the end shows at the next
    // read.
    return total;
}

bool uzarvo_stream_is_open(const zarvo_stream_s* s)
{
    return zarvo_stream_tcb_is_open(&s->tcb);
}

bool uzarvo_stream_is_writeable(const zarvo_stream_s* s)
{
    return zarvo_stream_tcb_is_writeable(&s->tcb);
}

bool uzarvo_stream_is_closed(const zarvo_stream_s* s)
{
    return zarvo_stream_tcb_is_closed(s);
}

bool uzarvo_stream_is_readable(zarvo_stream_s* s)
{
    return zarvo_stream_tcb_is_readable(s);
}

bool uzarvo_stream_close(zarvo_stream_s* s)
{
    return zarvo_stream_tcb_close(s);
}

bool uzarvo_stream_force_close(zarvo_stream_s* s)
{
    return zarvo_stream_tcb_force_close(s);
}

// Brings the stream's own statistics up to date from the observers and then copies them out, so
// the call changes the stream. Times and cwnd are cut to 16 bits.
int uzarvo_stream_get_stats(zarvo_stream_s* s, uzarvo_stream_stats* out)
{
    const zarvo_stream_tcb& tcb = s->tcb;
    uzarvo_stream_stats& stats = s->stats;
    stats.rttMin = static_cast<uint16_t>(tcb.rttObserver.min);
    stats.rttMax = static_cast<uint16_t>(tcb.rttObserver.max);
    stats.rttAvg = uzarvo_stream_stats_get_time_avg(&tcb.rttObserver);
    stats.cwndMin = static_cast<uint16_t>(tcb.cwndObserver.min);
    stats.cwndMax = static_cast<uint16_t>(tcb.cwndObserver.max);
    stats.cwndAvg = uzarvo_stream_stats_get_time_avg(&tcb.cwndObserver);
    stats.ssThresholdMin = tcb.ssThresholdObserver.min;
    stats.ssThresholdMax = tcb.ssThresholdObserver.max;
    stats.ssThresholdAvg = uzarvo_stream_stats_get_uint16_avg(&tcb.ssThresholdObserver);
    stats.flightSizeMin = tcb.flightSizeObserver.min;
    stats.flightSizeMax = tcb.flightSizeObserver.max;
    stats.flightSizeAvg = uzarvo_stream_stats_get_uint16_avg(&tcb.flightSizeObserver);
    *out = stats;
    return 0;
}

uint32_t uzarvo_stream_get_duration(const zarvo_stream_s* s)
{
    return msSince(s->stats.startStamp);
}

void uzarvo_stream_dump_state(const zarvo_stream_s* s)
{
    const zarvo_stream_tcb& tcb = s->tcb;
    USLOG(UZARVO_LOG_TRACE, "stream_s");
    USLOG(UZARVO_LOG_TRACE, " streamTag %i", s->streamTag);
    USLOG(UZARVO_LOG_TRACE, " state %i", static_cast<int>(s->state));
    USLOG(UZARVO_LOG_TRACE, " idCP %i, idSP %i", s->idCP, s->idSP);
    USLOG(UZARVO_LOG_TRACE, " tcb ");
    USLOG(UZARVO_LOG_TRACE, "  streamState %i", static_cast<int>(tcb.streamState));
    USLOG(UZARVO_LOG_TRACE, "  retransCount %i", tcb.retransCount);
    USLOG(UZARVO_LOG_TRACE, "  xmitSeq %i", static_cast<int>(tcb.xmitSeq));
    USLOG(UZARVO_LOG_TRACE, "  finSent %i", static_cast<int>(tcb.finSent));
    USLOG(UZARVO_LOG_TRACE, "  xmitLastSent %i", static_cast<int>(tcb.xmitLastSent));
    USLOG(UZARVO_LOG_TRACE, "  xmitFirst %i", static_cast<int>(tcb.xmitFirst));
    USLOG(UZARVO_LOG_TRACE, "  ackWSRFcount %i", tcb.ackWSRFcount);
    USLOG(UZARVO_LOG_TRACE, "  recvNext %i", static_cast<int>(tcb.recvNext));
    USLOG(UZARVO_LOG_TRACE, "  ackSent %i", static_cast<int>(tcb.ackSent));
    USLOG(UZARVO_LOG_TRACE, " congestion control");
    USLOG(UZARVO_LOG_TRACE, "  srtt %u", tcb.srtt);
    USLOG(UZARVO_LOG_TRACE, "  rttVar %u", tcb.rttVar);
    USLOG(UZARVO_LOG_TRACE, "  rto %u", tcb.rto);
    USLOG(UZARVO_LOG_TRACE, "  cwnd %u", uzarvo_cwnd_get(tcb.cwnd));
    USLOG(UZARVO_LOG_TRACE, "  ssThreshold %u", tcb.ssThreshold);
    USLOG(UZARVO_LOG_TRACE, "  flightSize %u", tcb.flightSize);
}

// More than 0xFFFF segments do not fit above the 16 fraction bits, so they become the maximum
// instead of wrapping to a small window.
void uzarvo_cwnd_set(uint32_t* cwnd, uint32_t segments)
{
    *cwnd = segments > 0xFFFF ? UINT32_MAX : segments << 16;
}

uint32_t uzarvo_cwnd_get(uint32_t cwnd)
{
    return cwnd >> 16;
}

namespace {

// Adds in 64 bits and stops at the maximum, so that growth cannot wrap cwnd around to almost
// nothing.
void cwndAddFixed(uint32_t* cwnd, uint64_t amount)
{
    *cwnd = static_cast<uint32_t>(std::min<uint64_t>(*cwnd + amount, UINT32_MAX));
}

} // namespace

void uzarvo_cwnd_add(uint32_t* cwnd, uint32_t segments)
{
    cwndAddFixed(cwnd, static_cast<uint64_t>(segments) << 16);
}

void uzarvo_cwnd_sub_one(uint32_t* cwnd)
{
    *cwnd = *cwnd >= CWND_ONE ? *cwnd - CWND_ONE : 0;
}

void uzarvo_cwnd_flightsize_add(uint32_t* cwnd, uint16_t flightSize)
{
    // One segment of credit back plus its share of growth: with 4 in flight each acknowledgement
    // adds 1.25, so a whole flight adds one segment beyond what it used.
    cwndAddFixed(cwnd, CWND_ONE + (flightSize > 0 ? CWND_ONE / flightSize : 0));
}

void uzarvo_stat_time_init(uzarvo_stat_time* observer)
{
    std::memset(observer, 0, sizeof(*observer));
}

void uzarvo_stat_uint16_init(uzarvo_stat_uint16* observer)
{
    std::memset(observer, 0, sizeof(*observer));
}

namespace {

// Keeps minimum, maximum and a running average. Minimum and maximum both at 0 mean that no value
// above 0 has come yet, so zeros at the start do not fix the minimum at 0.
template <typename Observer, typename Value> void observe(Observer* observer, Value value)
{
    if (observer->min != 0) {
        if (value < observer->min)
            observer->min = value;
    } else if (observer->max == 0) {
        observer->min = observer->max = value;
    }
    if (value > observer->max)
        observer->max = value;
    // Halving both keeps the average and leaves room in the sum: 0x90000000 over 1000 values
    // becomes 0x48000000 over 500. Older values then weigh half as much as new ones.
    if (observer->sum > 0x80000000u) {
        observer->sum /= 2;
        observer->count /= 2;
    } else if (observer->count == 0xFFFFFFFFu) {
        observer->count = 0x7FFFFFFF;
        observer->sum /= 2;
    }
    observer->count += 1;
    observer->sum += value;
}

template <typename Observer> uint16_t average(const Observer* observer)
{
    // Without any value the average is 0, which also avoids a division by 0.
    return observer->count == 0 ? 0 : static_cast<uint16_t>(observer->sum / observer->count);
}

} // namespace

void uzarvo_stream_stats_observe_time(uzarvo_stat_time* observer, uint32_t value)
{
    observe(observer, value);
}

void uzarvo_stream_stats_observe_uint16(uzarvo_stat_uint16* observer, uint16_t value)
{
    observe(observer, value);
}

uint16_t uzarvo_stream_stats_get_time_avg(const uzarvo_stat_time* observer)
{
    return average(observer);
}

uint16_t uzarvo_stream_stats_get_uint16_avg(const uzarvo_stat_uint16* observer)
{
    return average(observer);
}

void windowStatus(const char* text, const zarvo_stream_tcb* tcb)
{
    USLOG(UZARVO_LOG_TRACE, "%s, ssthres: %u, cwnd: %u, srtt: %u, rttVar: %u", text, tcb->ssThreshold,
          uzarvo_cwnd_get(tcb->cwnd), tcb->srtt, tcb->rttVar);
}
