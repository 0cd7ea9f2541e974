// The stream protocol engine: a reliable, ordered byte stream carried in the
// packets of one device connection. One control block (zarvo_stream_s) per
// stream; every function here takes it first. The engine allocates nothing
// but send segments, reads no clock and sends nothing by itself: it calls the
// adapter functions of uzarvo_stream_adapter.h. It is not thread-safe; the
// owner serialises every call under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint64_t zarvo_stamp_t;

enum zarvo_stream_state : uint32_t {
    wIDLE = 0,
    wSYN_SENT = 1,
    wSYN_RCVD = 2,
    wOPEN = 3,
    wFIN_WAIT_1 = 4,
    wFIN_WAIT_2 = 5,
    wCLOSING = 6,
    wTIME_WAIT = 7,
    wCLOSE_WAIT = 8,
    wLAST_ACK = 9,
    wCLOSED = 10,
    wCLOSED_ABORTED = 11
};

// Window types: the first byte of a WINDOW body.
enum : uint8_t {
    ZARVO_WIN_SYN = 0x80,
    ZARVO_WIN_SYN_ACK = 0x90,
    ZARVO_WIN_ACK = 0x10,
    ZARVO_WIN_FIN_ACK = 0x50,
    ZARVO_WIN_RST = 0x20
};

// Pending events for the owner (zarvo_stream_s::flags).
enum : uint8_t {
    ZARVO_STREAM_EV_READABLE = 0x01,
    ZARVO_STREAM_EV_WRITABLE = 0x02,
    ZARVO_STREAM_EV_READ_END = 0x04,
    ZARVO_STREAM_EV_CLOSING = 0x08,
    ZARVO_STREAM_EV_CLOSED = 0x10
};

// Log levels of the engine (mapped by uzarvo_to_zarvo_logmask).
enum : uint32_t {
    UZARVO_LOG_FATAL = 1,
    UZARVO_LOG_ERROR = 2,
    UZARVO_LOG_WARN = 4,
    UZARVO_LOG_INFO = 8,
    UZARVO_LOG_DEBUG = 16,
    UZARVO_LOG_TRACE = 32,
    UZARVO_LOG_BUFFER = 64
};

enum uzarvo_stream_hint {
    UZARVO_STREAM_HINT_OK = 0,
    UZARVO_STREAM_HINT_STREAM_CLOSED = 1,
    UZARVO_STREAM_HINT_INVALID_STREAM = 2,
    UZARVO_STREAM_HINT_READ_OR_WRITE_ERROR = 3,
    UZARVO_STREAM_HINT_ARGUMENT_ERROR = 4,
    UZARVO_STREAM_HINT_UNABLE_TO_ACKNOWLEDGE = 5,
    UZARVO_STREAM_HINT_ACKNOWLEDGING_TOO_MUCH = 6
};

enum zarvo_xmit_state : uint32_t { B_IDLE = 0, B_QUEUED = 1, B_SENT = 2 };

// Always seen from the side that holds it.
struct zarvo_stream_tcb_config
{
    uint16_t recvPacketSize;
    uint16_t recvWinSize;
    uint16_t xmitPacketSize;
    uint16_t xmitWinSize;
    uint16_t maxRetrans;
    uint16_t timeoutMsec;
    uint8_t enableWSRF;
    uint8_t enableSACK;
};

struct zarvo_win_info
{
    uint8_t type;
    uint8_t version;
    uint16_t idCP;
    uint16_t idSP;
    uint32_t seq;
    uint32_t ack;
    uint16_t advertisedWindow;
    zarvo_stream_tcb_config cfg;
};

struct zarvo_stream_sack_pair
{
    uint32_t start;
    uint32_t end; // exclusive
};

struct zarvo_stream_sack_data
{
    static constexpr unsigned maxPairs = 4;
    uint32_t count;
    zarvo_stream_sack_pair pairs[maxPairs];
};

struct zarvo_xmit_buffer
{
    uint32_t seq;
    uint16_t size;
    uint8_t* data;
    uint32_t xstate;
    uint16_t nRetrans;
    zarvo_stamp_t sentStamp;
    uint16_t ackAfter;
    uint8_t timedOut;
    // The tcb's sendCount at its last send: orders sends within a millisecond.
    uint32_t sendOrder;
};

// A receive slot's segment lies in the tcb's recvData.
struct zarvo_recv_buffer
{
    uint32_t seq;
    uint16_t size;
    uint16_t used;
};

struct uzarvo_stat_time
{
    uint32_t min;
    uint32_t max;
    uint32_t sum;
    uint32_t count;
};

struct uzarvo_stat_uint16
{
    uint16_t min;
    uint16_t max;
    uint32_t sum;
    uint32_t count;
};

struct uzarvo_stream_stats
{
    uint32_t sentPackets;
    uint32_t sentBytes;
    uint32_t sentResentPackets;
    uint32_t receivedPackets;
    uint32_t receivedBytes;
    uint32_t receivedResentPackets;
    uint32_t reorderedOrLostPackets;
    uint32_t userWrite;
    uint32_t userRead;
    zarvo_stamp_t startStamp;
    uint32_t timeouts;
    uint32_t timeFirstMbReceived;
    uint32_t timeFirstMbSent;
    uint32_t rttMin, rttMax, rttAvg;
    uint32_t cwndMin, cwndMax, cwndAvg;
    uint32_t ssThresholdMin, ssThresholdMax, ssThresholdAvg;
    uint32_t flightSizeMin, flightSizeMax, flightSizeAvg;
    uint32_t sendSegmentAllocFailures;
};

struct zarvo_stream_tcb
{
    uint32_t streamState;
    zarvo_stream_tcb_config requestedCfg;
    zarvo_stream_tcb_config cfg;
    uint16_t retransCount;
    zarvo_stamp_t timeoutStamp;
    zarvo_stamp_t retransStamp;
    zarvo_stamp_t ackStamp;
    uint32_t xmitLimit;
    uint32_t finSent;
    uint32_t xmitFirst;
    uint32_t xmitLastSent;
    uint32_t xmitSeq;
    zarvo_xmit_buffer* xmitBuffers;
    uint32_t timedOutCount;
    uint16_t ackWSRFcount;
    uint32_t recvNext;
    uint32_t recvTop;
    uint32_t recvMax;
    uint32_t ackSent;
    uint32_t recvFinSeq;
    zarvo_recv_buffer* recvBuffers;
    // The receive slots' segments, slot k's at k * cfg.recvPacketSize.
    uint8_t* recvData;
    uint32_t srtt;
    uint32_t rttVar;
    uint16_t rto;
    uint8_t firstRtt;
    uint32_t cwnd; // 16.16 fixed point
    uint16_t ssThreshold;
    uint16_t flightSize;
    uint8_t fastRecovery;
    uzarvo_stat_time rttObserver;
    uzarvo_stat_time cwndObserver;
    uzarvo_stat_uint16 ssThresholdObserver;
    uzarvo_stat_uint16 flightSizeObserver;
    // Data segments sent so far, first sends and resends alike (wraps).
    uint32_t sendCount;
    // The ring slots of xmitFirst and recvNext. Every other sequence number
    // lies in the slot at its distance from them, so that a window of any
    // size, which the peer chooses, maps the numbers of one window to
    // distinct slots also where they wrap at 2^32.
    uint32_t xmitFirstSlot;
    uint32_t recvNextSlot;
    // Whether finSent and recvFinSeq hold a FIN: after the wrap 0 is a
    // sequence number like any other.
    uint8_t ourFinSent;
    uint8_t peerFinReceived;
};

struct zarvo_stream_s
{
    uint16_t streamTag;
    uint32_t state;
    uint16_t idCP;
    uint16_t idSP;
    uint16_t staticTimeoutMsec;
    uint16_t maxRetransmissionTime;
    uint8_t flags;
    // Added to the first sequence numbers, 10 as initiator and 30 as
    // responder: 0 but where a test moves them to the wrap.
    uint32_t initialSeqShift;
    uzarvo_stream_stats stats;
    zarvo_stream_tcb tcb;
};

// Sequence numbers wrap at 2^32: a lies before b when b is less than half
// the number space ahead of it (TCP's SEQ_LT). Every order between two
// sequence numbers is decided here.
inline bool uzarvo_seq_before(uint32_t a, uint32_t b)
{
    return static_cast<int32_t>(a - b) < 0;
}

inline uint32_t uzarvo_seq_later(uint32_t a, uint32_t b)
{
    return uzarvo_seq_before(a, b) ? b : a;
}

// WINDOW body sizes.
constexpr uint16_t ZARVO_WINDOW_BASE_LENGTH = 14;
constexpr uint16_t ZARVO_WINDOW_ACK_LENGTH = 16;
constexpr uint16_t ZARVO_WINDOW_SYN_LENGTH = 28;
constexpr uint16_t ZARVO_WINDOW_OPTIONS_LENGTH = 14;

// The first sequence number of each end, before its initialSeqShift.
constexpr uint32_t ZARVO_STREAM_INITIATOR_FIRST_SEQ = 10;
constexpr uint32_t ZARVO_STREAM_RESPONDER_FIRST_SEQ = 30;

// Added to every retransmission time-out the round-trip estimates give: once
// a round trip was measured, no time-out is shorter.
constexpr uint16_t ZARVO_STREAM_RTO_MARGIN_MS = 500;

// Control block and state machine.
void uzarvo_stream_init_data_structure(zarvo_stream_s* s);
void zarvo_stream_tcb_open(zarvo_stream_s* s);
void zarvo_stream_tcb_event(zarvo_stream_s* s, const zarvo_win_info* win, const uint8_t* data, int32_t length,
                            const zarvo_stream_sack_data* sack);
bool zarvo_stream_tcb_close(zarvo_stream_s* s);
bool zarvo_stream_tcb_force_close(zarvo_stream_s* s);
void zarvo_stream_tcb_on_connection_closed(zarvo_stream_s* s);
void zarvo_stream_tcb_on_connection_released(zarvo_stream_s* s);
void zarvo_stream_tcb_release(zarvo_stream_s* s);
void zarvo_stream_tcb_update_next_event(zarvo_stream_s* s, zarvo_stamp_t* next);
bool zarvo_stream_tcb_is_open(const zarvo_stream_tcb* tcb);
bool zarvo_stream_tcb_is_writeable(const zarvo_stream_tcb* tcb);
bool zarvo_stream_tcb_is_closed(const zarvo_stream_s* s);
const char* zarvo_stream_tcb_state_name(const zarvo_stream_tcb* tcb);
const char* zarvo_stream_state_name(const zarvo_stream_s* s);
const char* zarvo_stream_window_type_name(uint8_t type);
void zarvo_limit_stream_config(zarvo_stream_tcb* tcb, const zarvo_stream_tcb_config* peer);
void zarvo_limit_stream_config_syn_ack(zarvo_stream_s* s, const zarvo_win_info* win);
void zarvo_init_stream_tcb_state(zarvo_stream_tcb* tcb, const zarvo_win_info* win, zarvo_stream_s* s);
void zarvo_init_stream_state_initiator(zarvo_stream_s* s);
void uzarvo_stream_congestion_control_init(zarvo_stream_tcb* tcb);
void uzarvo_stream_secondary_data_structure_init(zarvo_stream_s* s);
bool send_syn_or_syn_ack(zarvo_stream_s* s, uint8_t type);

// Codec of the WINDOW body.
bool zarvo_stream_read_window(const uint8_t* body, uint16_t length, zarvo_win_info* info);
bool zarvo_stream_encode_window(const zarvo_win_info* info, uint8_t* out, uint16_t* length);
// Bytes 0-13, and the advertised window for an ACK; returns 14 or 16.
uint16_t zarvo_stream_encode_window_head(const zarvo_win_info* info, uint8_t* out);
uint16_t zarvo_stream_window_payload_length(const zarvo_win_info* info);
void zarvo_stream_make_rst_response_window(const zarvo_win_info* received, zarvo_win_info* answer);

// For the owner's build_and_send_packet: writes the WINDOW body of one packet
// (at most ZARVO_WINDOW_MAX_LENGTH bytes) with the acknowledgement number and
// window to send now, and arms the extra-acknowledgement timer; ack receives
// the acknowledgement number. zarvo_stream_window_sent records a packet that
// the connection took.
constexpr uint16_t ZARVO_WINDOW_MAX_LENGTH = 128;
uint16_t zarvo_stream_prepare_window(zarvo_stream_s* s, uint8_t type, uint32_t seq, const uint8_t* options,
                                     uint16_t optionsLength, uint8_t* body, uint32_t* ack);
void zarvo_stream_window_sent(zarvo_stream_s* s, uint32_t ack);

// Data path.
size_t uzarvo_stream_write(zarvo_stream_s* s, const uint8_t* bytes, size_t length, uzarvo_stream_hint* hint);
size_t uzarvo_stream_can_write(zarvo_stream_s* s, uzarvo_stream_hint* hint);
size_t uzarvo_stream_read(zarvo_stream_s* s, const uint8_t** data, uzarvo_stream_hint* hint);
bool uzarvo_stream_ack(zarvo_stream_s* s, const uint8_t* bytes, size_t length, uzarvo_stream_hint* hint);
size_t uzarvo_stream_read_buf(zarvo_stream_s* s, uint8_t* destination, size_t length, uzarvo_stream_hint* hint);
bool uzarvo_stream_is_open(const zarvo_stream_s* s);
bool uzarvo_stream_is_writeable(const zarvo_stream_s* s);
bool uzarvo_stream_is_closed(const zarvo_stream_s* s);
bool uzarvo_stream_is_readable(zarvo_stream_s* s);
bool uzarvo_stream_close(zarvo_stream_s* s);
bool uzarvo_stream_force_close(zarvo_stream_s* s);
void uzarvo_stream_release(zarvo_stream_s* s);
int uzarvo_stream_get_stats(zarvo_stream_s* s, uzarvo_stream_stats* out);
uint32_t uzarvo_stream_get_duration(const zarvo_stream_s* s);
void uzarvo_stream_dump_state(const zarvo_stream_s* s);

size_t zarvo_stream_tcb_write(zarvo_stream_s* s, const uint8_t* bytes, size_t length);
size_t zarvo_stream_tcb_can_write(zarvo_stream_s* s);
void zarvo_stream_check_new_data_xmit(zarvo_stream_s* s);
bool send_data_packet(zarvo_stream_s* s, uint32_t seq, const uint8_t* data, uint16_t size, uint16_t retrans,
                      int slot);
bool uzarvo_stream_create_sack_pairs(zarvo_stream_s* s, zarvo_stream_sack_data* sack);
void zarvo_stream_tcb_check_xmit(zarvo_stream_s* s, bool timerEvent, bool forceAck);
void handle_data(zarvo_stream_s* s, const zarvo_win_info* win, const uint8_t* data, int32_t length,
                 const zarvo_stream_sack_data* sack);
bool handle_ack(zarvo_stream_s* s, uint32_t first, uint32_t end);
void update_ack_after_packet(zarvo_stream_s* s, uint32_t ix);
bool update_triple_ack(zarvo_stream_s* s, uint32_t ix);
void uzarvo_stream_congestion_control_adjust_ssthresh_after_triple_ack(zarvo_stream_tcb* tcb);
void uzarvo_stream_update_congestion_control_receive_stats(zarvo_stream_s* s, uint32_t slot);
void uzarvo_stream_congestion_control_handle_ack(zarvo_stream_tcb* tcb, uint32_t slot, bool isFirst);
void uzarvo_stream_congestion_control_timeout(zarvo_stream_s* s);
void uzarvo_stream_mark_all_xmit_buffers_as_timed_out(zarvo_stream_tcb* tcb);
void uzarvo_stream_free_xmit_buffers(zarvo_stream_tcb* tcb);
size_t zarvo_stream_tcb_read(zarvo_stream_s* s, const uint8_t** data, uzarvo_stream_hint* hint);
bool zarvo_stream_tcb_ack(zarvo_stream_s* s, const uint8_t* bytes, size_t length);
bool zarvo_stream_tcb_is_readable(zarvo_stream_s* s);
uint16_t uzarvo_stream_advertised_window_size(const zarvo_stream_tcb* tcb);
uint32_t uzarvo_stream_ack_number_to_send(const zarvo_stream_tcb* tcb);
uint32_t uzarvo_stream_not_sent_segments(const zarvo_stream_tcb* tcb);
bool uzarvo_stream_congestion_control_can_send(const zarvo_stream_tcb* tcb);
bool use_slow_start(const zarvo_stream_tcb* tcb);

// 16.16 congestion window arithmetic; every sum saturates.
void uzarvo_cwnd_set(uint32_t* cwnd, uint32_t segments);
uint32_t uzarvo_cwnd_get(uint32_t cwnd);
void uzarvo_cwnd_add(uint32_t* cwnd, uint32_t segments);
void uzarvo_cwnd_sub_one(uint32_t* cwnd);
void uzarvo_cwnd_flightsize_add(uint32_t* cwnd, uint16_t flightSize);

void uzarvo_stat_time_init(uzarvo_stat_time* observer);
void uzarvo_stat_uint16_init(uzarvo_stat_uint16* observer);
void uzarvo_stream_stats_observe_time(uzarvo_stat_time* observer, uint32_t value);
void uzarvo_stream_stats_observe_uint16(uzarvo_stat_uint16* observer, uint16_t value);
uint16_t uzarvo_stream_stats_get_time_avg(const uzarvo_stat_time* observer);
uint16_t uzarvo_stream_stats_get_uint16_avg(const uzarvo_stat_uint16* observer);
void windowStatus(const char* text, const zarvo_stream_tcb* tcb);
