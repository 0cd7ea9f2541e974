/*
 * Recycles pairs of pump buffers through one process-wide list under a mutex. take hands out the
 * pair given back last and maps a new one only when the list is empty; giveBack adds to the list
 * until it is full. A std::bad_alloc caught here ends in a null result or in a pair that is not
 * kept.
 */
#include "app/client/impl/proxy/pump_buffers.h"

#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace zarvo {

const size_t PumpBuffers::keptAtMost = 256;

namespace {

struct KeptBuffers
{
    std::mutex mutex;
    std::vector<std::unique_ptr<PumpBuffers>> all;
};

// Never destroyed: workers that end during the process's exit still give
// their buffers back.
KeptBuffers& kept()
{
    static KeptBuffers* const buffers = new KeptBuffers;
    return *buffers;
}

} // namespace

PumpBuffers::PumpBuffers(MappedPages pages) : pages_(std::move(pages)) {}

std::unique_ptr<PumpBuffers> PumpBuffers::take()
{
    {
        KeptBuffers& pool = kept();
        std::lock_guard<std::mutex> lock(pool.mutex);
        if (!pool.all.empty()) {
            std::unique_ptr<PumpBuffers> buffers = std::move(pool.all.back());
            pool.all.pop_back();
            return buffers;
        }
    }
    // Mapped after the lock is released, so other workers need not wait for it. One pair is 2 *
    // 65536 = 131072 bytes, the first half for toClient.
    MappedPages pages(2 * BUFFER_SIZE);
    if (!pages.mapped())
        return nullptr;
    pages.populate(0, pages.size());
    try {
        return std::unique_ptr<PumpBuffers>(new PumpBuffers(std::move(pages)));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void PumpBuffers::giveBack(std::unique_ptr<PumpBuffers> buffers)
{
    if (!buffers)
        return;
    KeptBuffers& pool = kept();
    std::lock_guard<std::mutex> lock(pool.mutex);
    // The parameter still owns the pair, which is freed as it goes, after the lock.
    if (pool.all.size() >= keptAtMost)
        return;
    try {
        pool.all.push_back(std::move(buffers));
    } catch (const std::bad_alloc&) {
        return;
    }
}

size_t PumpBuffers::keptCount()
{
    KeptBuffers& pool = kept();
    std::lock_guard<std::mutex> lock(pool.mutex);
    return pool.all.size();
}

} // namespace zarvo
