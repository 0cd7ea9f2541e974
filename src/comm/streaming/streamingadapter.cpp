// The stream engine's calls out of itself, for the client: packets and hooks
// go to the StreamC that holds the control block, reached through the block
// itself (the engine runs only inside a member of that stream, under its
// lock, so the stream is alive and no lookup or reference is needed);
// segments come from malloc; stamps from the steady clock; log lines go to
// the DEFAULT module with the caller's file and line.
#include "base/log.h"
#include "comm/streaming/streamc.h"
#include "uzarvo/uzarvo_stream_adapter.h"
#include "util/buffer.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

ZARVO_LOG_MODULE(DEFAULT);

namespace {

zarvo::StreamC& owner(zarvo_stream_s* s)
{
    return zarvo::StreamC::owning(s);
}

// Formatted only for a line that will be written, and cut to 1023 characters.
void emit(uint32_t bit, const char* file, int line, const uint8_t* buffer, size_t length, const char* format,
          va_list args)
{
    zarvo::LogMask* record = ZARVO_LOG_HANDLE.enabledRecord(bit);
    if (record == nullptr)
        return;
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    zarvo::Log entry(file, line, bit, record);
    entry.getEntry() << text;
    if (buffer != nullptr)
        entry.getEntry() << "\n" << zarvo::BufPH(buffer, length, 0);
}

} // namespace

bool build_and_send_packet(zarvo_stream_s* s, uint8_t type, uint32_t seq, const uint8_t* options,
                           uint16_t optionsLength, const uint8_t* data, uint16_t size,
                           const zarvo_stream_sack_data* sack)
{
    return owner(s).buildAndSendPacket(type, seq, options, optionsLength, data, size, sack);
}

void uzarvo_stream_accept(zarvo_stream_s* s)
{
    owner(s).accept();
}

void stream_reset(zarvo_stream_s* s)
{
    owner(s).reset();
}

bool uzarvo_stream_init_buffers(zarvo_stream_s* s)
{
    return owner(s).initBuffers();
}

bool uzarvo_stream_is_connection_reliable(zarvo_stream_s* s)
{
    return owner(s).isConnectionReliable();
}

void* uzarvo_stream_alloc_send_segment(size_t size)
{
    return std::malloc(size);
}

void uzarvo_stream_free_send_segment(void* segment)
{
    std::free(segment);
}

bool uzarvo_stream_can_alloc_send_segment()
{
    return true;
}

// The client sends no stream statistics.
void uzarvo_stream_send_stats(zarvo_stream_s*, int) {}

zarvo_stamp_t zarvoGetStamp()
{
    auto sinceEpoch = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<zarvo_stamp_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count()) /
           1000000;
}

uint32_t uzarvo_to_zarvo_logmask(uint32_t level)
{
    switch (level) {
    case 1:
        return zarvo::LogMask::fatal;
    case 2:
        return zarvo::LogMask::error;
    case 4:
        return zarvo::LogMask::warn;
    case 8:
        return zarvo::LogMask::info;
    case 16:
        return zarvo::LogMask::debug;
    case 64:
        return zarvo::LogMask::user2;
    case 128:
        return zarvo::LogMask::user1;
    case 256:
        return zarvo::LogMask::user3;
    case 512:
        return zarvo::LogMask::state;
    default:
        return zarvo::LogMask::trace;
    }
}

void stream_log(uint32_t level, const char* file, int line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    emit(uzarvo_to_zarvo_logmask(level), file, line, nullptr, 0, format, args);
    va_end(args);
}

void stream_log_buffer(uint32_t level, const char* file, int line, const uint8_t* buffer, size_t length,
                       const char* format, ...)
{
    va_list args;
    va_start(args, format);
    emit(uzarvo_to_zarvo_logmask(level), file, line, buffer != nullptr ? buffer : reinterpret_cast<const uint8_t*>(""),
         buffer != nullptr ? length : 0, format, args);
    va_end(args);
}

void stream_log_fatal(const char* file, int line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    emit(zarvo::LogMask::fatal, file, line, nullptr, 0, format, args);
    va_end(args);
}
