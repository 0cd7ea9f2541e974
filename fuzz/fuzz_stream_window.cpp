// Fuzz target: a WINDOW body exactly as a peer sends it. A body the decoder
// accepts must encode again to the size of its type, keep its head byte for
// byte, and decode back to the same fields (the option pairs swapped, since
// each side writes its own receive sizes first); the RST answer to it must
// encode and decode too. Any broken promise aborts.
#include "uzarvo/uzarvo_stream.h"
#include "fuzz_check.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

uint16_t expectedLength(uint8_t type)
{
    if (type == ZARVO_WIN_ACK)
        return ZARVO_WINDOW_ACK_LENGTH;
    return (type & 0x80) != 0 ? ZARVO_WINDOW_SYN_LENGTH : ZARVO_WINDOW_BASE_LENGTH;
}

bool sameOptionsSwapped(const zarvo_stream_tcb_config& a, const zarvo_stream_tcb_config& b)
{
    return a.recvPacketSize == b.xmitPacketSize && a.recvWinSize == b.xmitWinSize &&
           a.xmitPacketSize == b.recvPacketSize && a.xmitWinSize == b.recvWinSize &&
           a.maxRetrans == b.maxRetrans && a.timeoutMsec == b.timeoutMsec && a.enableWSRF == b.enableWSRF &&
           a.enableSACK == b.enableSACK;
}

bool sameFields(const zarvo_win_info& a, const zarvo_win_info& b)
{
    if (a.type != b.type || a.version != b.version || a.idCP != b.idCP || a.idSP != b.idSP || a.seq != b.seq ||
        a.ack != b.ack)
        return false;
    if (a.type == ZARVO_WIN_ACK)
        return a.advertisedWindow == b.advertisedWindow;
    return (a.type & 0x80) == 0 || sameOptionsSwapped(a.cfg, b.cfg);
}

using zarvo_fuzz::check;

// Encodes the window, checks its size and decodes it again.
zarvo_win_info roundTrip(const zarvo_win_info& info, uint8_t* body)
{
    uint16_t length = 0;
    check(zarvo_stream_encode_window(&info, body, &length));
    check(length == expectedLength(info.type));
    zarvo_win_info again = {};
    check(zarvo_stream_read_window(body, length, &again));
    return again;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > UINT16_MAX)
        return 0;
    zarvo_win_info info = {};
    if (!zarvo_stream_read_window(data, static_cast<uint16_t>(size), &info))
        return 0;
    check(size >= expectedLength(info.type));
    uint8_t body[ZARVO_WINDOW_MAX_LENGTH];
    const zarvo_win_info again = roundTrip(info, body);
    check(std::memcmp(body, data, ZARVO_WINDOW_BASE_LENGTH) == 0);
    check(sameFields(info, again));

    zarvo_win_info answer = {};
    zarvo_stream_make_rst_response_window(&info, &answer);
    check(answer.type == ZARVO_WIN_RST && answer.seq == info.ack && answer.ack == info.seq + 1);
    const zarvo_win_info answerAgain = roundTrip(answer, body);
    check(sameFields(answer, answerAgain));
    return 0;
}
