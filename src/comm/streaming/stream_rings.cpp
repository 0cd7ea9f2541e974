#include "comm/streaming/stream_rings.h"

#include <algorithm>
#include <mutex>
#include <new>

namespace zarvo {

// The used pages of some forty streams that filled their windows, or of
// hundreds of short ones: a tunnel's burst of connections.
const size_t StreamRings::keptBytesAtMost = 64u << 20;
// Such a burst of some hundreds; the address space their windows keep (1.4
// MB each with the usual settings) stays under a gigabyte.
const size_t StreamRings::keptAtMost = 512;

namespace {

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

StreamRings::StreamRings(const zarvo_stream_tcb_config& cfg)
    : recvPacketSize_(cfg.recvPacketSize), xmit_(cfg.xmitWinSize), recv_(cfg.recvWinSize),
      data_(new uint8_t[static_cast<size_t>(cfg.recvWinSize) * cfg.recvPacketSize])
{
    empty();
}

std::unique_ptr<StreamRings> StreamRings::take(const zarvo_stream_tcb_config& cfg)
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
    if (rings) {
        rings->empty();
        return rings;
    }
    try {
        return std::unique_ptr<StreamRings>(new StreamRings(cfg));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void StreamRings::giveBack(std::unique_ptr<StreamRings> rings, uint32_t usedSlots)
{
    if (!rings)
        return;
    const size_t bytes = rings->usedBytes(usedSlots);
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
    return xmit_.size() == cfg.xmitWinSize && recv_.size() == cfg.recvWinSize &&
           recvPacketSize_ == cfg.recvPacketSize;
}

void StreamRings::empty()
{
    std::fill(xmit_.begin(), xmit_.end(), zarvo_xmit_buffer{});
    for (size_t k = 0; k < recv_.size(); ++k)
        recv_[k] = zarvo_recv_buffer{0, 0, 0, data_.get() + k * recvPacketSize_};
}

size_t StreamRings::usedBytes(uint32_t usedSlots) const
{
    const size_t slots = std::min<size_t>(usedSlots, recv_.size());
    return xmit_.size() * sizeof(zarvo_xmit_buffer) + recv_.size() * sizeof(zarvo_recv_buffer) +
           slots * recvPacketSize_;
}

} // namespace zarvo
