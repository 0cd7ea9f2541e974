// The engine's calls out of itself. The owner of the engine implements every
// function declared here except the stamp arithmetic, which the engine builds
// on zarvoGetStamp (uzarvo_stamp.cpp). A test can therefore drive the engine
// in virtual time by supplying its own zarvoGetStamp.
#pragma once

#include "uzarvo_stream.h"

#include <cstddef>
#include <cstdint>

// Builds one WINDOW packet (and a SACK payload when sack has pairs) and sends
// it on the stream's tag; true when the connection took it.
bool build_and_send_packet(zarvo_stream_s* s, uint8_t type, uint32_t seq, const uint8_t* options,
                           uint16_t optionsLength, const uint8_t* data, uint16_t size,
                           const zarvo_stream_sack_data* sack);
void uzarvo_stream_accept(zarvo_stream_s* s);
void stream_reset(zarvo_stream_s* s);
bool uzarvo_stream_init_buffers(zarvo_stream_s* s);
bool uzarvo_stream_is_connection_reliable(zarvo_stream_s* s);
void* uzarvo_stream_alloc_send_segment(size_t size);
void uzarvo_stream_free_send_segment(void* segment);
bool uzarvo_stream_can_alloc_send_segment();
void uzarvo_stream_send_stats(zarvo_stream_s* s, int event);

// Milliseconds on a monotonic clock.
zarvo_stamp_t zarvoGetStamp();
bool zarvoIsStampPassed(const zarvo_stamp_t* stamp);
int64_t zarvoStampDiff(const zarvo_stamp_t* a, const zarvo_stamp_t* b);
int32_t zarvoStampDiff2ms(int64_t difference);
void zarvoSetFutureStamp(zarvo_stamp_t* stamp, int ms);
bool zarvoStampLess(const zarvo_stamp_t* a, const zarvo_stamp_t* b);
bool zarvoStampLessOrEqual(const zarvo_stamp_t* a, const zarvo_stamp_t* b);
void zarvo_update_min_stamp(zarvo_stamp_t* minimum, const zarvo_stamp_t* stamp);

void stream_log(uint32_t level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void stream_log_buffer(uint32_t level, const char* file, int line, const uint8_t* buffer, size_t length,
                       const char* format, ...) __attribute__((format(printf, 6, 7)));
void stream_log_fatal(const char* file, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
uint32_t uzarvo_to_zarvo_logmask(uint32_t level);
