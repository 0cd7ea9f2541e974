// What the engine's two sources share: logging shorthands, the rings'
// anchors and the one place that changes a stream's state.
#pragma once

#include "uzarvo_stream_adapter.h"

#define USLOG(level, ...) stream_log((level), __FILE__, __LINE__, __VA_ARGS__)
#define USLOG_BUFFER(buffer, length, ...) \
    stream_log_buffer(UZARVO_LOG_BUFFER, __FILE__, __LINE__, (buffer), (length), __VA_ARGS__)
#define USLOG_FATAL(...) stream_log_fatal(__FILE__, __LINE__, __VA_ARGS__)

// Logs the change, and entering wCLOSED or wCLOSED_ABORTED raises the closed
// event and calls the statistics hook.
void zarvo_stream_set_state(zarvo_stream_s* s, uint32_t state);
// RST with seq xmitSeq, whether or not it can be sent.
void zarvo_stream_send_rst(zarvo_stream_s* s);
// Pins the rings to the current xmitFirst and recvNext once they exist.
void zarvo_stream_anchor_rings(zarvo_stream_tcb* tcb);
// recvNext moves on by one, its ring slot with it.
void zarvo_stream_advance_recv_next(zarvo_stream_tcb* tcb);
