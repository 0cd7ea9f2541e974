// The control block's states, its negotiation and the WINDOW codec.
#include "uzarvo_stream.h"
#include "uzarvo_stream_internal.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

// Stream ids: process-wide, 0 is never handed out.
std::atomic<uint16_t> initiatorIds{0};
// Counted apart from initiatorIds, so an initiator stream and a responder stream of one process
// may carry the same number.
std::atomic<uint16_t> responderIds{0};

uint16_t nextStreamId(std::atomic<uint16_t>& counter)
{
    uint16_t current = counter.load();
    uint16_t next;
    // When another thread took the number first, the failed exchange reloads current and the next
    // id is worked out again, so no two callers get the same value until the counter wraps.
    do {
        next = static_cast<uint16_t>(current + 1);
        // After 65535 the 16-bit sum wraps to 0 and is replaced by 1, so ids repeat after 65535
        // streams.
        if (next == 0)
            next = 1;
    } while (!counter.compare_exchange_weak(current, next));
    return next;
}

// Indexed by the state's numeric value: the order must match the w constants, with wCLOSED_ABORTED
// last because stateName uses it as the upper bound.
const char* const stateNames[] = {"wIDLE",     "wSYN_SENT",  "wSYN_RCVD",   "wOPEN",
                                  "wFIN_WAIT_1", "wFIN_WAIT_2", "wCLOSING",  "wTIME_WAIT",
                                  "wCLOSE_WAIT", "wLAST_ACK",  "wCLOSED",     "wCLOSED_ABORTED"};

const char* stateName(uint32_t state)
{
    return state <= wCLOSED_ABORTED ? stateNames[state] : "w???";
}

bool isAckOrFinAck(uint8_t type)
{
    // Setting bit 0x40 before comparing lets one test match both ZARVO_WIN_FIN_ACK and the type
    // that differs from it in that bit alone.
    return (type | 0x40) == ZARVO_WIN_FIN_ACK;
}

void put16(uint8_t* out, uint16_t value)
{
    out[0] = static_cast<uint8_t>(value >> 8);
    out[1] = static_cast<uint8_t>(value);
}

void put32(uint8_t* out, uint32_t value)
{
    put16(out, static_cast<uint16_t>(value >> 16));
    put16(out + 2, static_cast<uint16_t>(value));
}

uint16_t get16(const uint8_t* in)
{
    return static_cast<uint16_t>((in[0] << 8) | in[1]);
}

uint32_t get32(const uint8_t* in)
{
    return (static_cast<uint32_t>(get16(in)) << 16) | get16(in + 2);
}

uint8_t optionFlags(const zarvo_stream_tcb_config& cfg)
{
    // Bit 0 is WSRF, bit 1 SACK, so both together give 3. enableWSRF goes in unshifted and must
    // therefore be 0 or 1, while any nonzero enableSACK becomes 2.
    return static_cast<uint8_t>(cfg.enableWSRF | (cfg.enableSACK != 0 ? 2 : 0));
}

// The 14 option bytes of SYN and SYN|ACK, from the sender's point of view.
void encodeOptions(const zarvo_stream_tcb_config& cfg, uint8_t* out)
{
    // readOptions skips this byte and takes the flags from the one after it.
    out[0] = 0;
    out[1] = optionFlags(cfg);
    put16(out + 2, cfg.recvPacketSize);
    put16(out + 4, cfg.recvWinSize);
    put16(out + 6, cfg.xmitPacketSize);
    put16(out + 8, cfg.xmitWinSize);
    put16(out + 10, cfg.maxRetrans);
    put16(out + 12, cfg.timeoutMsec);
}

// The option bytes of a received SYN or SYN|ACK; always true. Kept out of
// line with its log lines, as is the refusal of type 0, so that decoding
// any other window calls nothing.
[[gnu::noinline]] bool readOptions(const uint8_t* options, zarvo_stream_tcb_config* cfg)
{
    const uint8_t flags = options[1];
    cfg->enableWSRF = (flags & 1) != 0 ? 1 : 0;
    cfg->enableSACK = (flags & 2) != 0 ? 1 : 0;
    if (cfg->enableWSRF)
        USLOG(UZARVO_LOG_TRACE, "WSRF: Enabled by peer");
    if (cfg->enableSACK)
        USLOG(UZARVO_LOG_TRACE, "SACK: Enabled by peer");
    // What the peer can receive is what this side may send, and back.
    cfg->xmitPacketSize = get16(options + 2);
    cfg->xmitWinSize = get16(options + 4);
    // Offsets 6 and 8 hold the sender's transmit sizes, which here become the receive sizes. After
    // this swap a decoded config already speaks from this side's point of view, and
    // zarvo_limit_stream_config can compare like with like.
    cfg->recvPacketSize = get16(options + 6);
    cfg->recvWinSize = get16(options + 8);
    cfg->maxRetrans = get16(options + 10);
    cfg->timeoutMsec = get16(options + 12);
    return true;
}

[[gnu::noinline]] bool refuseTypeZero()
{
    USLOG(UZARVO_LOG_ERROR, "failed to read window");
    return false;
}

} // namespace

void zarvo_stream_set_state(zarvo_stream_s* s, uint32_t state)
{
    // Setting the same state again does nothing, so the closed event and the statistics hook do
    // not repeat. A move from wCLOSED to wCLOSED_ABORTED is a change, though, and runs both again.
    if (s->tcb.streamState == state)
        return;
    USLOG(UZARVO_LOG_TRACE, "%u STATE: %s -> %s", s->streamTag, stateName(s->tcb.streamState), stateName(state));
    s->tcb.streamState = state;
    if (state == wCLOSED || state == wCLOSED_ABORTED) {
        s->flags |= ZARVO_STREAM_EV_CLOSED;
        uzarvo_stream_send_stats(s, 8);
    }
}

void zarvo_stream_send_rst(zarvo_stream_s* s)
{
    USLOG(UZARVO_LOG_DEBUG, "%u <-- [%u,%u] RST ", s->streamTag, s->tcb.xmitSeq,
          uzarvo_stream_ack_number_to_send(&s->tcb));
    build_and_send_packet(s, ZARVO_WIN_RST, s->tcb.xmitSeq, nullptr, 0, nullptr, 0, nullptr);
}

namespace {

void abortWithRst(zarvo_stream_s* s)
{
    // The reset goes first, while the stream still has its old state; the closed event and the
    // statistics hook follow the attempt.
    zarvo_stream_send_rst(s);
    zarvo_stream_set_state(s, wCLOSED_ABORTED);
}

// A peer that leaves a packet size of 0 would make every write take nothing
// and every received segment oversize; such a stream is refused.
bool negotiatedSizesUsable(zarvo_stream_s* s)
{
    if (s->tcb.cfg.recvPacketSize != 0 && s->tcb.cfg.xmitPacketSize != 0)
        return true;
    USLOG(UZARVO_LOG_ERROR, "%u negotiated packet size 0 (recv %u, xmit %u), resetting the stream", s->streamTag,
          s->tcb.cfg.recvPacketSize, s->tcb.cfg.xmitPacketSize);
    abortWithRst(s);
    return false;
}

// Moves to wOPEN once the rings exist; rings that cannot be made reset the stream.
void becomeOpen(zarvo_stream_s* s)
{
    // The order matters: the rings must exist before they are anchored, and xmitFirst and recvNext
    // must have their negotiated values by then. The accept call comes last, so that the owner
    // sees a stream in wOPEN. On failure the stream is left in wCLOSED_ABORTED, which is why
    // callers that go on look at the state again.
    if (!uzarvo_stream_init_buffers(s)) {
        USLOG(UZARVO_LOG_ERROR, "%u cannot allocate the stream buffers", s->streamTag);
        zarvo_stream_tcb_force_close(s);
        return;
    }
    zarvo_stream_anchor_rings(&s->tcb);
    zarvo_stream_set_state(s, wOPEN);
    uzarvo_stream_accept(s);
}

// Records the peer's FIN, which takes one sequence number of its own. With recvNext and recvTop
// both 7, a FIN of seq 7 moves both to 8. With recvNext 5 and recvTop 7 only recvTop moves, to 8.
// With a gap, say recvTop 6, the FIN is just noted. The same FIN seen again matches neither
// counter and moves nothing twice. Callers run handle_data first, so that the counters already
// include this window's data.
void peerFinBookkeeping(zarvo_stream_tcb* tcb, uint32_t seq)
{
    tcb->recvFinSeq = seq;
    tcb->peerFinReceived = 1;
    if (tcb->recvNext == seq) {
        zarvo_stream_advance_recv_next(tcb);
        tcb->recvTop += 1;
    } else if (tcb->recvTop == seq) {
        // Everything before the FIN has arrived: the FIN is received in order
        // too, so that an acknowledgement of recvTop covers it.
        tcb->recvTop += 1;
    }
}

void enterTimeWait(zarvo_stream_s* s)
{
    zarvo_stream_set_state(s, wTIME_WAIT);
    s->tcb.retransCount = 0;
    // A stamp 0 ms ahead makes the stream's next event due at once instead of after whatever wait
    // the previous state had left.
    zarvoSetFutureStamp(&s->tcb.timeoutStamp, 0);
    s->flags |= ZARVO_STREAM_EV_READ_END;
}

// Shared by the peer's close (wCLOSE_WAIT) and our own (wFIN_WAIT_1, wLAST_ACK). It sends nothing
// itself: it gives the new state a fresh retry count and a timeout that is due now.
void beginClosingStep(zarvo_stream_s* s, uint32_t state)
{
    zarvo_stream_set_state(s, state);
    s->tcb.retransCount = 0;
    zarvoSetFutureStamp(&s->tcb.timeoutStamp, 0);
    s->flags |= ZARVO_STREAM_EV_CLOSING;
}

void unexpectedWindow(zarvo_stream_s* s, const zarvo_win_info* win)
{
    USLOG(UZARVO_LOG_ERROR, "Stream in state %i could not handle window of type %i, ack %i, seq %i",
          static_cast<int>(s->tcb.streamState), win->type, static_cast<int>(win->ack), static_cast<int>(win->seq));
}

// The SYN uses up a sequence number, the SYN|ACK does not. For a SYN with seq 100 answered by a
// SYN|ACK with seq 500, the responder holds recvNext 101 and xmitSeq 500, so only a window with
// seq 101 and ack 500 completes the handshake.
bool answersHandshake(const zarvo_stream_s* s, const zarvo_win_info* win)
{
    return win->seq == s->tcb.recvNext && win->ack == s->tcb.xmitSeq;
}

void onIdle(zarvo_stream_s* s, const zarvo_win_info* win)
{
    if (win->type != ZARVO_WIN_SYN) {
        unexpectedWindow(s, win);
        return;
    }
    s->state = 1;
    // Both ids go into every window that zarvo_stream_prepare_window builds, so they are set
    // before the size check below, which may already send a reset.
    s->idCP = win->idCP;
    s->idSP = nextStreamId(responderIds);
    zarvo_init_stream_tcb_state(&s->tcb, win, s);
    if (!negotiatedSizesUsable(s))
        return;
    zarvo_stream_set_state(s, wSYN_RCVD);
    // The SYN|ACK is not sent from here; the stream only becomes due at once.
    zarvoSetFutureStamp(&s->tcb.timeoutStamp, 0);
}

void onSynSent(zarvo_stream_s* s, const zarvo_win_info* win)
{
    // Anything but the SYN|ACK is ignored without a log line. A reset never gets this far, since
    // zarvo_stream_tcb_event handles it before looking at the state.
    if (win->type != ZARVO_WIN_SYN_ACK)
        return;
    // Must come before becomeOpen: it settles the sizes checked next and the sequence numbers to
    // which the rings are anchored.
    zarvo_limit_stream_config_syn_ack(s, win);
    if (!negotiatedSizesUsable(s))
        return;
    becomeOpen(s);
    // becomeOpen may have aborted the stream, hence the check. The packet carries no data; its
    // seq, already moved past the SYN, is what answersHandshake compares with recvNext at the
    // responder.
    if (s->tcb.streamState == wOPEN)
        send_data_packet(s, s->tcb.xmitSeq, nullptr, 0, 0, -1);
}

void onOpen(zarvo_stream_s* s, const zarvo_win_info* win, const uint8_t* data, int32_t length,
            const zarvo_stream_sack_data* sack)
{
    // A SYN|ACK can still arrive here when the peer repeats it; it is processed like an ACK rather
    // than reported as unexpected.
    if (!isAckOrFinAck(win->type) && win->type != ZARVO_WIN_SYN_ACK) {
        unexpectedWindow(s, win);
        return;
    }
    // Data and acknowledgement are taken before the FIN, because peerFinBookkeeping judges from
    // recvNext and recvTop whether the FIN is in order.
    handle_data(s, win, data, length, sack);
    if (win->type != ZARVO_WIN_FIN_ACK)
        return;
    peerFinBookkeeping(&s->tcb, win->seq);
    s->flags |= ZARVO_STREAM_EV_READ_END;
    beginClosingStep(s, wCLOSE_WAIT);
}

void onSynReceived(zarvo_stream_s* s, const zarvo_win_info* win, const uint8_t* data, int32_t length,
                   const zarvo_stream_sack_data* sack)
{
    // The ids and sequence numbers chosen for the first SYN stay as they are; initializing again
    // would change idSP in the middle of the handshake.
    if (win->type == ZARVO_WIN_SYN) {
        USLOG(UZARVO_LOG_TRACE, "Syn packet retransmission");
        return;
    }
    if (win->type == ZARVO_WIN_ACK || win->type == ZARVO_WIN_SYN_ACK) {
        if (answersHandshake(s, win))
            becomeOpen(s);
        return;
    }
    if (win->type == ZARVO_WIN_FIN_ACK) {
        // The initiator is open and closes already, its acknowledgement of the
        // SYN|ACK lost or overtaken: the stream opens and takes the FIN as an
        // open stream does. Closed at once, it would never acknowledge the FIN
        // and answer its resends with a reset.
        if (answersHandshake(s, win)) {
            becomeOpen(s);
            if (s->tcb.streamState == wOPEN)
                onOpen(s, win, data, length, sack);
        }
        return;
    }
    unexpectedWindow(s, win);
}

void onFinWait1(zarvo_stream_s* s, const zarvo_win_info* win, const uint8_t* data, int32_t length,
                const zarvo_stream_sack_data* sack)
{
    zarvo_stream_tcb& tcb = s->tcb;
    USLOG(UZARVO_LOG_TRACE, "Got packet in ST_FIN_WAIT_1 ack: %i, seq: %i, type: %i", static_cast<int>(win->ack),
          static_cast<int>(win->seq), win->type);
    if (win->type == ZARVO_WIN_FIN_ACK) {
        handle_data(s, win, data, length, sack);
        // Once our FIN is out, an ack equal to xmitSeq covers everything sent, the FIN included.
        // Then both directions are finished and the stream goes to wTIME_WAIT; otherwise both ends
        // are closing at once and wCLOSING waits for that acknowledgement.
        bool bothDone = tcb.ourFinSent && win->ack == tcb.xmitSeq;
        peerFinBookkeeping(&tcb, win->seq);
        if (bothDone) {
            enterTimeWait(s);
        } else {
            zarvo_stream_set_state(s, wCLOSING);
            s->flags |= ZARVO_STREAM_EV_READ_END;
        }
        return;
    }
    if (win->type == ZARVO_WIN_ACK) {
        handle_data(s, win, data, length, sack);
        if (!tcb.ourFinSent) {
            // Our FIN waits until all data is acknowledged. When this ACK has brought xmitFirst up
            // to xmitSeq, the timeout is made due now, so that the FIN is not held back until the
            // old stamp passes.
            if (tcb.xmitSeq == tcb.xmitFirst)
                zarvoSetFutureStamp(&tcb.timeoutStamp, 0);
        } else if (win->ack == tcb.xmitSeq) {
            zarvo_stream_set_state(s, wFIN_WAIT_2);
        }
        return;
    }
    unexpectedWindow(s, win);
}

void onLaterState(zarvo_stream_s* s, const zarvo_win_info* win, const uint8_t* data, int32_t length,
                  const zarvo_stream_sack_data* sack)
{
    zarvo_stream_tcb& tcb = s->tcb;
    if (!isAckOrFinAck(win->type)) {
        unexpectedWindow(s, win);
        return;
    }
    bool fin = win->type == ZARVO_WIN_FIN_ACK;
    switch (tcb.streamState) {
    case wFIN_WAIT_2:
        // Our FIN is already acknowledged in this state, so the peer's FIN is all that is missing
        // and leads straight to wTIME_WAIT.
        handle_data(s, win, data, length, sack);
        if (fin) {
            peerFinBookkeeping(&tcb, win->seq);
            enterTimeWait(s);
        }
        break;
    case wCLOSING:
        handle_data(s, win, data, length, sack);
        // The peer's FIN was recorded on the way into wCLOSING, so only the acknowledgement of
        // ours is awaited.
        if (tcb.ourFinSent && win->ack == tcb.xmitSeq)
            enterTimeWait(s);
        break;
    case wLAST_ACK:
        // The peer's FIN came before this state could be reached, so no new data is expected: the
        // payload is withheld, while the acknowledgement and the SACK pairs still count.
        handle_data(s, win, nullptr, 0, sack);
        if (tcb.ourFinSent) {
            if (tcb.xmitSeq == tcb.xmitFirst && win->ack == tcb.xmitSeq)
                zarvo_stream_set_state(s, wCLOSED);
        } else if (win->ack == tcb.xmitSeq) {
            // All data is acknowledged but our FIN has not gone out yet: making the timeout due
            // now keeps it from waiting any longer.
            zarvoSetFutureStamp(&tcb.timeoutStamp, 0);
        }
        if (fin)
            USLOG(UZARVO_LOG_TRACE, "Retransmission of FIN|ACK");
        break;
    default: // wTIME_WAIT, wCLOSE_WAIT
        handle_data(s, win, data, length, sack);
        break;
    }
}

// A segment longer than a receive slot is refused whole, before anything of
// the window is used.
bool segmentFits(const zarvo_stream_s* s, int32_t length)
{
    if (length < 0) {
        USLOG(UZARVO_LOG_ERROR, "%u negative segment length %d", s->streamTag, length);
        return false;
    }
    // The limit applies from wOPEN to wLAST_ACK. A length equal to recvPacketSize still fits: with
    // 1400, a segment of 1401 bytes loses its whole window, including the acknowledgement and the
    // advertised window.
    if (length == 0 || !zarvo_stream_tcb_is_open(&s->tcb) || length <= s->tcb.cfg.recvPacketSize)
        return true;
    USLOG(UZARVO_LOG_ERROR, "%u segment of %d bytes exceeds the receive packet size %u, window dropped",
          s->streamTag, length, s->tcb.cfg.recvPacketSize);
    return false;
}

// Our FIN goes out only once every segment before it is acknowledged, and
// the peer's FIN counts as received only once everything before it has
// arrived: with both, every byte either way has been delivered and only the
// acknowledgement of our FIN can still be outstanding.
bool transferComplete(const zarvo_stream_tcb& tcb)
{
    // For a FIN with seq 9 the last test needs recvTop at 10 or later; with recvTop at 7 there is
    // still a gap before the FIN. peerFinReceived must be tested too, because recvFinSeq is 0
    // until a FIN arrives and could pass as an old number.
    return tcb.ourFinSent && tcb.peerFinReceived && uzarvo_seq_before(tcb.recvFinSeq, tcb.recvTop);
}

// The end that closes last leaves wTIME_WAIT at once, after one
// acknowledgement of our FIN; when that is lost, our next FIN meets a closed
// stream or a tag without a stream, and either answers with a reset. After a
// complete transfer that reset ends the stream in order (and leaves one
// closed in order so), as TCP's CLOSING and LAST-ACK take one; before, it
// aborts the stream.
uint32_t stateAfterReset(const zarvo_stream_tcb& tcb)
{
    return transferComplete(tcb) ? wCLOSED : wCLOSED_ABORTED;
}

void updatePeerWindow(zarvo_stream_s* s, const zarvo_win_info* win)
{
    zarvo_stream_tcb& tcb = s->tcb;
    // The first sequence number the peer will not take yet. The limit only moves forward: with
    // xmitLimit 110, ack 105 and window 8 give 113 and raise it by 3, while a late ACK with ack
    // 100 and window 4 gives 104 and changes nothing.
    uint32_t offered = win->ack + win->advertisedWindow;
    uint32_t end = uzarvo_seq_later(tcb.xmitLimit, offered);
    if (end == tcb.xmitLimit)
        return;
    s->flags |= ZARVO_STREAM_EV_WRITABLE;
    // Limit and xmitFirst being equal means that the peer's window was shut. The congestion window
    // then grows by what has just opened: from 110 to 114 adds 4. This reads xmitFirst as it was
    // before handle_data processes the same ACK.
    if (tcb.xmitLimit == tcb.xmitFirst)
        uzarvo_cwnd_add(&tcb.cwnd, end - tcb.xmitLimit);
    tcb.xmitLimit = end;
}

} // namespace

void uzarvo_stream_init_data_structure(zarvo_stream_s* s)
{
    // Wipes everything, requestedCfg and initialSeqShift included, so those must be filled in
    // after this call and before the stream is opened.
    std::memset(s, 0, sizeof(*s));
    zarvoSetFutureStamp(&s->tcb.timeoutStamp, 0);
    // The clock is read once and the stamp copied, so that all four start out equal.
    s->tcb.retransStamp = s->tcb.timeoutStamp;
    s->tcb.ackStamp = s->tcb.timeoutStamp;
    s->stats.startStamp = s->tcb.timeoutStamp;
}

// Derives its start values from cfg, which must be filled first. The initiator runs this with the
// sizes it requested, before the peer has answered; the responder runs it with the negotiated
// ones.
void uzarvo_stream_congestion_control_init(zarvo_stream_tcb* tcb)
{
    tcb->firstRtt = 1;
    uzarvo_cwnd_set(&tcb->cwnd, 4);
    tcb->srtt = tcb->cfg.timeoutMsec;
    tcb->rto = tcb->cfg.timeoutMsec;
    tcb->ssThreshold = tcb->cfg.xmitWinSize;
    uzarvo_stream_stats_observe_uint16(&tcb->ssThresholdObserver, tcb->ssThreshold);
}

void uzarvo_stream_secondary_data_structure_init(zarvo_stream_s* s)
{
    uzarvo_stream_congestion_control_init(&s->tcb);
}

void zarvo_init_stream_state_initiator(zarvo_stream_s* s)
{
    zarvo_stream_tcb& tcb = s->tcb;
    // The options of the SYN are encoded from cfg, so it has to hold the requested values before
    // the peer has answered.
    tcb.cfg = tcb.requestedCfg;
    tcb.xmitSeq = ZARVO_STREAM_INITIATOR_FIRST_SEQ + s->initialSeqShift;
    tcb.retransCount = 0;
    uzarvo_stream_secondary_data_structure_init(s);
    s->idCP = nextStreamId(initiatorIds);
    s->state = 1;
}

// Sends no SYN itself: it prepares the numbers and ids, then leaves the stream in wSYN_SENT with
// its timeout due at once.
void zarvo_stream_tcb_open(zarvo_stream_s* s)
{
    zarvo_init_stream_state_initiator(s);
    zarvo_stream_set_state(s, wSYN_SENT);
    zarvoSetFutureStamp(&s->tcb.timeoutStamp, 0);
}

void zarvo_limit_stream_config(zarvo_stream_tcb* tcb, const zarvo_stream_tcb_config* peer)
{
    const zarvo_stream_tcb_config& own = tcb->requestedCfg;
    // A ring of 0 slots cannot index anything: every window has at least one.
    auto window = [](uint16_t ownSize, uint16_t peerSize) {
        uint16_t size = peerSize >= ownSize ? ownSize : peerSize;
        return std::max<uint16_t>(size, 1);
    };
    zarvo_stream_tcb_config& cfg = tcb->cfg;
    // Each size becomes the smaller of the two wishes: own 1400 against the peer's 1200 gives
    // 1200. Packet sizes have no lower bound here and can come out as 0, which
    // negotiatedSizesUsable then refuses.
    cfg.recvPacketSize = std::min(peer->recvPacketSize, own.recvPacketSize);
    cfg.xmitPacketSize = std::min(peer->xmitPacketSize, own.xmitPacketSize);
    cfg.maxRetrans = std::min(peer->maxRetrans, own.maxRetrans);
    cfg.recvWinSize = window(own.recvWinSize, peer->recvWinSize);
    cfg.xmitWinSize = window(own.xmitWinSize, peer->xmitWinSize);
    // The timeout stays our own; the peer's value is decoded but does not enter the result.
    cfg.timeoutMsec = own.timeoutMsec;
    // Both switches are taken over from the peer as received, so a responder's SYN|ACK, encoded
    // from cfg, returns them unchanged.
    cfg.enableWSRF = peer->enableWSRF;
    cfg.enableSACK = peer->enableSACK;
}

void zarvo_limit_stream_config_syn_ack(zarvo_stream_s* s, const zarvo_win_info* win)
{
    zarvo_stream_tcb& tcb = s->tcb;
    zarvo_limit_stream_config(&tcb, &win->cfg);
    s->idSP = win->idSP;
    // No +1 here, unlike for a SYN: the SYN|ACK takes no sequence number, so the responder's first
    // data carries the same seq.
    tcb.recvNext = tcb.recvTop = tcb.recvMax = win->seq;
    // Accounts for the number our SYN used, and must come before xmitFirst and xmitLastSent are
    // copied from it. After a SYN with seq 100 all three are 101; an ack of 101 with a window of
    // 32 then puts xmitLimit at 133.
    tcb.xmitSeq += 1;
    tcb.xmitFirst = tcb.xmitLastSent = tcb.xmitSeq;
    tcb.xmitLimit = win->ack + tcb.cfg.xmitWinSize;
}

void zarvo_init_stream_tcb_state(zarvo_stream_tcb* tcb, const zarvo_win_info* win, zarvo_stream_s* s)
{
    zarvo_limit_stream_config(tcb, &win->cfg);
    tcb->xmitSeq = tcb->xmitFirst = tcb->xmitLastSent = ZARVO_STREAM_RESPONDER_FIRST_SEQ + s->initialSeqShift;
    // The SYN itself occupies win->seq, so the first data expected is one later.
    tcb->recvNext = tcb->recvTop = tcb->recvMax = win->seq + 1;
    tcb->retransCount = 0;
    tcb->xmitLimit = win->ack + tcb->cfg.xmitWinSize;
    uzarvo_stream_secondary_data_structure_init(s);
}

bool send_syn_or_syn_ack(zarvo_stream_s* s, uint8_t type)
{
    zarvo_stream_tcb& tcb = s->tcb;
    uint8_t options[ZARVO_WINDOW_OPTIONS_LENGTH];
    // In a SYN these are the requested values, in a SYN|ACK the negotiated ones. xmitSeq is not
    // changed here, so a repeated packet carries the same number.
    encodeOptions(tcb.cfg, options);
    if (!build_and_send_packet(s, type, tcb.xmitSeq, options, sizeof options, nullptr, 0, nullptr))
        return false;
    USLOG(UZARVO_LOG_DEBUG, "%u <-- [%u,%u] %s (xmitFirst/Count/flightSize = %u/%u/%u), advertisedWindow %u",
          s->streamTag, tcb.xmitSeq, uzarvo_stream_ack_number_to_send(&tcb), zarvo_stream_window_type_name(type),
          tcb.xmitFirst, tcb.xmitLastSent - tcb.xmitFirst, tcb.flightSize, uzarvo_stream_advertised_window_size(&tcb));
    return true;
}

void zarvo_stream_tcb_event(zarvo_stream_s* s, const zarvo_win_info* win, const uint8_t* data, int32_t length,
                            const zarvo_stream_sack_data* sack)
{
    // Stands in for a missing SACK payload, so that the handlers always get a valid pointer to an
    // empty set.
    static const zarvo_stream_sack_data noSack = {};
    if (sack == nullptr)
        sack = &noSack;
    USLOG(UZARVO_LOG_DEBUG, "%u --> [%u,%u] %s, advertisedWindow %u, %d bytes", s->streamTag, win->seq, win->ack,
          zarvo_stream_window_type_name(win->type), win->advertisedWindow, length);
    if (!segmentFits(s, length))
        return;
    // Only an ACK carries an advertised window on the wire; in other types the field says nothing
    // about the peer's buffers.
    if (win->type == ZARVO_WIN_ACK)
        updatePeerWindow(s, win);
    // Tested as a bit and before the state switch, so a reset ends the stream in any state and the
    // handlers below never see one.
    if ((win->type & ZARVO_WIN_RST) != 0) {
        // An aborted stream stays aborted: its owner heard of its end once.
        if (s->tcb.streamState != wCLOSED_ABORTED)
            zarvo_stream_set_state(s, stateAfterReset(s->tcb));
        return;
    }
    switch (s->tcb.streamState) {
    case wIDLE:
        onIdle(s, win);
        break;
    case wSYN_SENT:
        onSynSent(s, win);
        break;
    case wSYN_RCVD:
        onSynReceived(s, win, data, length, sack);
        break;
    case wOPEN:
        onOpen(s, win, data, length, sack);
        break;
    case wFIN_WAIT_1:
        onFinWait1(s, win, data, length, sack);
        break;
    case wFIN_WAIT_2:
    case wCLOSING:
    case wTIME_WAIT:
    case wCLOSE_WAIT:
    case wLAST_ACK:
        onLaterState(s, win, data, length, sack);
        break;
    default: // wCLOSED, wCLOSED_ABORTED: the peer is told the stream is gone
        zarvo_stream_send_rst(s);
        break;
    }
}

// Returns true only if the stream is closed on return. From wOPEN and wCLOSE_WAIT the close merely
// starts and the result is false; the end is reported later through ZARVO_STREAM_EV_CLOSED.
bool zarvo_stream_tcb_close(zarvo_stream_s* s)
{
    switch (s->tcb.streamState) {
    case wOPEN:
        beginClosingStep(s, wFIN_WAIT_1);
        break;
    case wCLOSE_WAIT:
        beginClosingStep(s, wLAST_ACK);
        break;
    case wIDLE:
    case wSYN_SENT:
    case wSYN_RCVD:
        // Nothing has been exchanged on a stream that never opened, so it closes without a packet.
        zarvo_stream_set_state(s, wCLOSED);
        break;
    // A close already under way, or already finished, is left alone, so calling this again does no
    // harm to the state.
    default:
        break;
    }
    return zarvo_stream_tcb_is_closed(s);
}

bool zarvo_stream_tcb_force_close(zarvo_stream_s* s)
{
    // A closed stream gets no second reset and keeps its state, so one that ended in order is not
    // turned into an aborted one.
    if (!zarvo_stream_tcb_is_closed(s))
        abortWithRst(s);
    return true;
}

namespace {

void onConnectionLost(zarvo_stream_s* s, bool sendReset)
{
    switch (s->tcb.streamState) {
    case wIDLE:
    case wSYN_SENT:
    case wSYN_RCVD:
        // A stream that never opened is released outright, without a state change and thus without
        // the closed event. One that was open stays in place as wCLOSED_ABORTED and does raise it.
        uzarvo_stream_release(s);
        return;
    case wCLOSED:
    case wCLOSED_ABORTED:
        return;
    default:
        if (sendReset)
            zarvo_stream_send_rst(s);
        zarvo_stream_set_state(s, wCLOSED_ABORTED);
    }
}

} // namespace

void zarvo_stream_tcb_on_connection_closed(zarvo_stream_s* s)
{
    onConnectionLost(s, true);
}

void zarvo_stream_tcb_on_connection_released(zarvo_stream_s* s)
{
    onConnectionLost(s, false);
}

void zarvo_stream_tcb_release(zarvo_stream_s* s)
{
    zarvo_stream_tcb& tcb = s->tcb;
    if (!zarvo_stream_tcb_is_closed(s))
        USLOG(UZARVO_LOG_TRACE, "Releasing stream in state %d - %s", static_cast<int>(tcb.streamState),
              zarvo_stream_state_name(s));
    // The buffers are made on entering wOPEN, so a stream that ended earlier has none to free.
    if (tcb.xmitBuffers != nullptr)
        uzarvo_stream_free_xmit_buffers(&tcb);
}

void uzarvo_stream_release(zarvo_stream_s* s)
{
    // Comes first because it still needs the state for its log line and the buffer pointer in the
    // control block.
    zarvo_stream_tcb_release(s);
    stream_reset(s);
}

void zarvo_stream_tcb_update_next_event(zarvo_stream_s* s, zarvo_stamp_t* next)
{
    const zarvo_stream_tcb& tcb = s->tcb;
    if (zarvo_stream_tcb_is_closed(s))
        return;
    // The retransmission stamp matters only while sent packets are unacknowledged and our FIN is
    // not out. With xmitFirst equal to xmitLastSent nothing is in flight, and only the timeout
    // stamp can bring the event forward.
    if (uzarvo_seq_before(tcb.xmitFirst, tcb.xmitLastSent) && tcb.streamState >= wOPEN && !tcb.ourFinSent)
        zarvo_update_min_stamp(next, &tcb.retransStamp);
    zarvo_update_min_stamp(next, &tcb.timeoutStamp);
}

bool zarvo_stream_tcb_is_open(const zarvo_stream_tcb* tcb)
{
    // Relies on the numeric order of the states: everything from wOPEN to wLAST_ACK counts, the
    // closing states and wTIME_WAIT included.
    return tcb->streamState >= wOPEN && tcb->streamState <= wLAST_ACK;
}

bool zarvo_stream_tcb_is_writeable(const zarvo_stream_tcb* tcb)
{
    // In wCLOSE_WAIT only the peer has finished sending; this side may go on writing until it
    // closes too.
    return tcb->streamState == wOPEN || tcb->streamState == wCLOSE_WAIT;
}

bool zarvo_stream_tcb_is_closed(const zarvo_stream_s* s)
{
    return s->tcb.streamState == wCLOSED || s->tcb.streamState == wCLOSED_ABORTED;
}

const char* zarvo_stream_tcb_state_name(const zarvo_stream_tcb* tcb)
{
    return stateName(tcb->streamState);
}

const char* zarvo_stream_state_name(const zarvo_stream_s* s)
{
    return stateName(s->tcb.streamState);
}

const char* zarvo_stream_window_type_name(uint8_t type)
{
    switch (type) {
    case ZARVO_WIN_SYN:
        return "SYN";
    case ZARVO_WIN_SYN_ACK:
        return "SYN|ACK";
    case ZARVO_WIN_ACK:
        return "ACK";
    case ZARVO_WIN_FIN_ACK:
        return "FIN|ACK";
    case ZARVO_WIN_RST:
        return "RST";
    default:
        USLOG(UZARVO_LOG_TRACE, "Type?: %u", type);
        return "?";
    }
}

// Fills only what the type carries: advertisedWindow for an ACK, cfg for types with bit 0x80. The
// other fields keep what the caller had in them, and after a false result info may be partly
// filled.
bool zarvo_stream_read_window(const uint8_t* body, uint16_t length, zarvo_win_info* info)
{
    if (body == nullptr || length < ZARVO_WINDOW_BASE_LENGTH)
        return false;
    info->type = body[0];
    info->version = body[1];
    info->idCP = get16(body + 2);
    info->idSP = get16(body + 4);
    info->seq = get32(body + 6);
    info->ack = get32(body + 10);
    if (info->type == 0)
        return refuseTypeZero();
    if (info->type == ZARVO_WIN_ACK) {
        // The advertised window lies in bytes 14-15: a shorter ACK is malformed.
        if (length < ZARVO_WINDOW_ACK_LENGTH)
            return false;
        info->advertisedWindow = get16(body + 14);
        return true;
    }
    // Bit 0x80 marks the types followed by option bytes; the rest end after the acknowledgement
    // number.
    if ((info->type & 0x80) == 0)
        return true;
    if (length < ZARVO_WINDOW_SYN_LENGTH)
        return false;
    return readOptions(body + ZARVO_WINDOW_BASE_LENGTH, &info->cfg);
}

// Writes up to ZARVO_WINDOW_ACK_LENGTH bytes, for which out must have room, and returns the length
// used. Options are not included: the caller appends them.
uint16_t zarvo_stream_encode_window_head(const zarvo_win_info* info, uint8_t* out)
{
    out[0] = info->type;
    out[1] = info->version;
    put16(out + 2, info->idCP);
    put16(out + 4, info->idSP);
    put32(out + 6, info->seq);
    put32(out + 10, info->ack);
    if (info->type != ZARVO_WIN_ACK)
        return ZARVO_WINDOW_BASE_LENGTH;
    put16(out + 14, info->advertisedWindow);
    return ZARVO_WINDOW_ACK_LENGTH;
}

bool zarvo_stream_encode_window(const zarvo_win_info* info, uint8_t* out, uint16_t* length)
{
    *length = zarvo_stream_encode_window_head(info, out);
    if ((info->type & 0x80) != 0) {
        encodeOptions(info->cfg, out + ZARVO_WINDOW_BASE_LENGTH);
        *length = ZARVO_WINDOW_SYN_LENGTH;
    }
    return true;
}

uint16_t zarvo_stream_window_payload_length(const zarvo_win_info* info)
{
    if (info->type == ZARVO_WIN_ACK)
        return 20;
    if ((info->type & 0x80) != 0)
        return 32;
    return 18;
}

// Built from the received window alone, so it also works where no stream exists. A window with seq
// 7 and ack 20 is answered with seq 20 and ack 8, the ids unchanged.
void zarvo_stream_make_rst_response_window(const zarvo_win_info* received, zarvo_win_info* answer)
{
    std::memset(answer, 0, sizeof(*answer));
    answer->type = ZARVO_WIN_RST;
    answer->version = received->version;
    answer->idCP = received->idCP;
    answer->idSP = received->idSP;
    answer->seq = received->ack;
    answer->ack = received->seq + 1;
}

uint16_t zarvo_stream_prepare_window(zarvo_stream_s* s, uint8_t type, uint32_t seq, const uint8_t* options,
                                     uint16_t optionsLength, uint8_t* body, uint32_t* ack)
{
    zarvo_win_info info = {};
    info.type = type;
    info.version = 1;
    info.idCP = s->idCP;
    info.idSP = s->idSP;
    info.seq = seq;
    info.ack = uzarvo_stream_ack_number_to_send(&s->tcb);
    info.advertisedWindow = uzarvo_stream_advertised_window_size(&s->tcb);
    // Every window carries the current acknowledgement, so building one puts off the next separate
    // one: with a timeout of 500 ms, by 1000 ms.
    zarvoSetFutureStamp(&s->tcb.ackStamp, 2 * s->tcb.cfg.timeoutMsec);
    uint16_t length = zarvo_stream_encode_window_head(&info, body);
    // Options are cut to the space left, so that head and options together stay within
    // ZARVO_WINDOW_MAX_LENGTH, the size body has to have.
    optionsLength = std::min<uint16_t>(optionsLength, ZARVO_WINDOW_MAX_LENGTH - length);
    if (options != nullptr && optionsLength > 0)
        std::memcpy(body + length, options, optionsLength);
    *ack = info.ack;
    // A length passed along with null options is not counted, since nothing was copied for it.
    return static_cast<uint16_t>(length + (options != nullptr ? optionsLength : 0));
}

// Takes the ack that zarvo_stream_prepare_window handed out. As a separate step, it leaves ackSent
// and the packet count untouched for a window that was built but not sent.
void zarvo_stream_window_sent(zarvo_stream_s* s, uint32_t ack)
{
    s->tcb.ackSent = ack;
    s->stats.sentPackets += 1;
}
