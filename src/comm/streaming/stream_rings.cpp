#include "comm/streaming/stream_rings.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace zarvo {

// The used pages of some forty streams that filled their windows, or of
// hundreds of short ones: a tunnel's burst of connections.
const size_t StreamRings::keptBytesAtMost = 64u << 20;
// Such a burst of some hundreds; the address space their windows keep (1.4
// MB each with the usual settings) stays under a gigabyte.
const size_t StreamRings::keptAtMost = 512;

namespace {

// A new stream's first received bytes, in place before they come: as much
// as a 64 KiB request or answer fills.
const size_t populatedDataBytes = 64u << 10;

size_t recordBytes(const zarvo_stream_tcb_config& cfg)
{
    return cfg.xmitWinSize * sizeof(zarvo_xmit_buffer) + cfg.recvWinSize * sizeof(zarvo_recv_buffer);
}

size_t dataOffset(const zarvo_stream_tcb_config& cfg)
{
    return MappedPages::roundedToPages(recordBytes(cfg));
}

// Clears the records of count slots of a ring from first on, around its end.
template <typename Record>
void clearRun(Record* records, uint32_t slots, uint32_t first, uint32_t count)
{
    if (slots == 0)
        return;
    first %= slots;
    count = std::min(count, slots);
    const uint32_t beforeEnd = std::min(count, slots - first);
    std::memset(records + first, 0, beforeEnd * sizeof(Record));
    std::memset(records, 0, (count - beforeEnd) * sizeof(Record));
}

// The send slots hold the only pointers to a stream's unacknowledged
// segments, in mapped memory the leak checker does not read unless told to:
// the segments of a stream still alive when the process ends read as leaked.
void letLeakCheckerRead(const void* records, size_t bytes)
{
#if defined(__SANITIZE_ADDRESS__)
    __lsan_register_root_region(records, bytes);
#else
    (void)records;
    (void)bytes;
#endif
}

void stopLeakCheckerReading(const void* records, size_t bytes)
{
#if defined(__SANITIZE_ADDRESS__)
    __lsan_unregister_root_region(records, bytes);
#else
    (void)records;
    (void)bytes;
#endif
}

struct Kept
{
    std::unique_ptr<StreamRings> rings;
    size_t bytes;
};

struct KeptRings
{
    std::mutex mutex;
    std::vector<Kept> all;
    size_t bytes = 0;
};

// Never destroyed: streams released during the process's exit still give
// their rings back.
KeptRings& kept()
{
    static KeptRings* const rings = new KeptRings;
    return *rings;
}

} // namespace

StreamRings::StreamRings(const zarvo_stream_tcb_config& cfg, MappedPages pages, uint32_t firstReceiveSlot)
    : recvPacketSize_(cfg.recvPacketSize), xmitSlots_(cfg.xmitWinSize), recvSlots_(cfg.recvWinSize),
      pages_(std::move(pages)), xmit_(reinterpret_cast<zarvo_xmit_buffer*>(pages_.data())),
      recv_(reinterpret_cast<zarvo_recv_buffer*>(pages_.data() + cfg.xmitWinSize * sizeof(zarvo_xmit_buffer))),
      data_(pages_.data() + dataOffset(cfg))
{
    // Fresh pages read as zeros: every slot is empty unwritten.
    populateFirstData(firstReceiveSlot);
    letLeakCheckerRead(xmit_, xmitSlots_ * sizeof(zarvo_xmit_buffer));
}

StreamRings::~StreamRings()
{
    stopLeakCheckerReading(xmit_, xmitSlots_ * sizeof(zarvo_xmit_buffer));
}

std::unique_ptr<StreamRings> StreamRings::take(const zarvo_stream_tcb_config& cfg, uint32_t firstReceiveSlot)
{
    std::unique_ptr<StreamRings> rings;
    {
        KeptRings& pool = kept();
        std::lock_guard<std::mutex> lock(pool.mutex);
        // The last ones given back, whose pages were used most recently.
        const auto found = std::find_if(pool.all.rbegin(), pool.all.rend(),
                                        [&cfg](const Kept& candidate) { return candidate.rings->fits(cfg); });
        if (found != pool.all.rend()) {
            rings = std::move(found->rings);
            pool.bytes -= found->bytes;
            pool.all.erase(std::next(found).base());
        }
    }
    if (rings)
        return rings;
    MappedPages pages(dataOffset(cfg) + static_cast<size_t>(cfg.recvWinSize) * cfg.recvPacketSize);
    if (!pages.mapped())
        return nullptr;
    try {
        return std::unique_ptr<StreamRings>(new StreamRings(cfg, std::move(pages), firstReceiveSlot));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void StreamRings::giveBack(std::unique_ptr<StreamRings> rings, const Used& used)
{
    if (!rings)
        return;
    rings->empty(used);
    const size_t bytes = rings->usedBytes(used.receiveSlots);
    KeptRings& pool = kept();
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (pool.bytes + bytes > keptBytesAtMost || pool.all.size() >= keptAtMost)
        return;
    try {
        pool.all.push_back({std::move(rings), bytes});
    } catch (const std::bad_alloc&) {
        return;
    }
    pool.bytes += bytes;
}

size_t StreamRings::keptBytes()
{
    KeptRings& pool = kept();
    std::lock_guard<std::mutex> lock(pool.mutex);
    return pool.bytes;
}

bool StreamRings::fits(const zarvo_stream_tcb_config& cfg) const
{
    return xmitSlots_ == cfg.xmitWinSize && recvSlots_ == cfg.recvWinSize &&
           recvPacketSize_ == cfg.recvPacketSize;
}

void StreamRings::empty(const Used& used)
{
    clearRun(xmit_, xmitSlots_, used.firstSendSlot, used.sendSlots);
    clearRun(recv_, recvSlots_, used.firstReceiveSlot, used.receiveSlots);
}

void StreamRings::populateFirstData(uint32_t firstReceiveSlot)
{
    const size_t dataStart = static_cast<size_t>(data_ - pages_.data());
    const size_t dataBytes = size_t(recvSlots_) * recvPacketSize_;
    const size_t start = (firstReceiveSlot % recvSlots_) * size_t(recvPacketSize_);
    const size_t bytes = std::min(populatedDataBytes, dataBytes);
    const size_t beforeEnd = std::min(bytes, dataBytes - start);
    pages_.populate(dataStart + start, beforeEnd);
    // Around the ring's end.
    pages_.populate(dataStart, bytes - beforeEnd);
}

size_t StreamRings::usedBytes(uint32_t usedSlots) const
{
    // The pages put in place at the start count as used.
    const size_t populatedSlots = (populatedDataBytes + recvPacketSize_ - 1) / recvPacketSize_;
    const size_t slots = std::min<size_t>(std::max<size_t>(usedSlots, populatedSlots), recvSlots_);
    return xmitSlots_ * sizeof(zarvo_xmit_buffer) + recvSlots_ * sizeof(zarvo_recv_buffer) + slots * recvPacketSize_;
}

} // namespace zarvo
