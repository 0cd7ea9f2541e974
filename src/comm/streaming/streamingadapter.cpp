// The stream engine's calls out of itself, for the client: packets and hooks
// go to the StreamC that holds the control block, reached through the block
// itself (the engine runs only inside a member of that stream, under its
// lock, so the stream is alive and no lookup or reference is needed);
// segments come from a pool kept beside malloc; stamps from the steady clock;
// log lines go to the DEFAULT module with the caller's file and line.
#include "base/log.h"
#include "comm/streaming/streamc.h"
#include "util/adaptive_mutex.h"
#include "util/buffer.h"
#include "uzarvo/uzarvo_stream_adapter.h"

#include <sanitizer/asan_interface.h>

#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

ZARVO_LOG_MODULE(DEFAULT);

namespace {

// Send segments go and come back a window at a time: a window taken, sent
// and acknowledged, then the next one. From malloc, each window's memory went
// back to the system as the acknowledgements freed it and was faulted in
// again for the next window (a twentieth of a bulk stream's time); kept here
// instead, for the next segments of the same size. Any thread takes and gives
// back. Each block carries its size in front of the segment. A kept segment
// is poisoned for AddressSanitizer, which so still catches a use after free.
class SendSegmentPool
{
public:
    // Twice a window of the default stream settings (1,000 segments of 1,400
    // bytes): two bulk streams at once take no new memory.
    static constexpr size_t keptBytes = size_t(4) << 20;

    static SendSegmentPool& instance()
    {
        // Never destroyed: a stream may give its segments back during exit.
        static SendSegmentPool* const pool = new SendSegmentPool;
        return *pool;
    }

    void* take(size_t size)
    {
        {
            std::lock_guard<zarvo::AdaptiveMutex> lock(mutex_);
            if (size == keptSize_ && !kept_.empty()) {
                void* segment = segmentOf(kept_.back());
                kept_.pop_back();
                ASAN_UNPOISON_MEMORY_REGION(segment, size);
                return segment;
            }
        }
        void* block = std::malloc(headerBytes + size);
        if (block == nullptr)
            return nullptr;
        *static_cast<size_t*>(block) = size;
        return segmentOf(block);
    }

    void giveBack(void* segment)
    {
        if (segment == nullptr)
            return;
        void* block = static_cast<uint8_t*>(segment) - headerBytes;
        const size_t size = *static_cast<size_t*>(block);
        std::vector<void*> dropped;
        {
            std::lock_guard<zarvo::AdaptiveMutex> lock(mutex_);
            // Streams of another segment size take over the pool.
            if (size != keptSize_) {
                dropped.swap(kept_);
                keptSize_ = size;
            }
            if ((kept_.size() + 1) * (headerBytes + size) <= keptBytes) {
                ASAN_POISON_MEMORY_REGION(segment, size);
                kept_.push_back(block);
                block = nullptr;
            }
        }
        for (void* old : dropped)
            std::free(old);
        std::free(block);
    }

private:
    // The size in front keeps the segment aligned as malloc aligns.
    static constexpr size_t headerBytes = alignof(std::max_align_t);
    static_assert(headerBytes >= sizeof(size_t), "the size fits in front of the segment");

    static void* segmentOf(void* block) { return static_cast<uint8_t*>(block) + headerBytes; }

    zarvo::AdaptiveMutex mutex_;
    size_t keptSize_ = 0;
    std::vector<void*> kept_;
};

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
    return SendSegmentPool::instance().take(size);
}

void uzarvo_stream_free_send_segment(void* segment)
{
    SendSegmentPool::instance().giveBack(segment);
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
