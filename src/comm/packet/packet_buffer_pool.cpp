#include "comm/packet/packet_buffer_pool.h"

#include <mutex>
#include <new>
#include <vector>

namespace zarvo {

namespace {

// A writer whose storage is refilled for each use, keeping its room.
class PooledPacketBuffer : public OBufferOwner
{
public:
    explicit PooledPacketBuffer(size_t size) : OBufferOwner(0) { refill(size); }
    void refill(size_t size)
    {
        storage_.assign(size, 0);
        init(storage_.data(), storage_.size());
    }
    size_t capacity() const { return storage_.capacity(); }

private:
    std::vector<uint8_t> storage_;
};

// The kept buffers. Never destroyed: buffers may come back while the
// program ends.
struct PacketPoolShelves
{
    std::mutex mutex;
    std::vector<PooledPacketBuffer*> buffers;

    PacketPoolShelves() { buffers.reserve(PacketBufferPool::keptBuffers); }
};

PacketPoolShelves& packetPoolShelves()
{
    static PacketPoolShelves* const kept = new PacketPoolShelves;
    return *kept;
}

// One thread's kept buffers, in front of the shared ones: a buffer is
// nearly always taken and handed back on one thread (a receive handler
// decodes, decrypts and drops its packets; a sender seals and sends its
// own), and with both ends of a stream in one process the shared mutex was
// taken by two threads for every packet, a futex call each time it was
// contended. What the thread holds when it ends goes to the shared ones.
struct ThreadPacketBuffers
{
    PooledPacketBuffer* buffers[PacketBufferPool::keptPerThread];
    size_t count = 0;

    ~ThreadPacketBuffers();
};

// Stays readable after the shelf is gone, for buffers dropped while the thread ends.
thread_local bool threadPacketBuffersGone = false;
thread_local ThreadPacketBuffers threadPacketBuffers;

void returnToSharedPacketPool(PooledPacketBuffer* buffer)
{
    PacketPoolShelves& pool = packetPoolShelves();
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        if (pool.buffers.size() < PacketBufferPool::keptBuffers) {
            pool.buffers.push_back(buffer);
            return;
        }
    }
    delete buffer;
}

ThreadPacketBuffers::~ThreadPacketBuffers()
{
    threadPacketBuffersGone = true;
    for (size_t k = 0; k < count; ++k)
        returnToSharedPacketPool(buffers[k]);
}

struct ReturnToPacketPool
{
    void operator()(PooledPacketBuffer* buffer) const
    {
        if (buffer->capacity() > PacketBufferPool::keptCapacity) {
            delete buffer;
            return;
        }
        if (!threadPacketBuffersGone && threadPacketBuffers.count < PacketBufferPool::keptPerThread) {
            ThreadPacketBuffers& shelf = threadPacketBuffers;
            shelf.buffers[shelf.count++] = buffer;
            return;
        }
        returnToSharedPacketPool(buffer);
    }
};

PooledPacketBuffer* keptPacketBuffer()
{
    if (!threadPacketBuffersGone && threadPacketBuffers.count > 0) {
        ThreadPacketBuffers& shelf = threadPacketBuffers;
        return shelf.buffers[--shelf.count];
    }
    PacketPoolShelves& pool = packetPoolShelves();
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (pool.buffers.empty())
        return nullptr;
    PooledPacketBuffer* buffer = pool.buffers.back();
    pool.buffers.pop_back();
    return buffer;
}

// Under a sanitizer every block goes back to the system, which then still
// catches a use after the last owner let go.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool recyclesPacketBlocks = false;
#else
constexpr bool recyclesPacketBlocks = true;
#endif

constexpr size_t recycledClassCount = RecycledPacketBlocks::largestKept / RecycledPacketBlocks::classStep;

size_t recycledClassOf(size_t size)
{
    return (size + RecycledPacketBlocks::classStep - 1) / RecycledPacketBlocks::classStep - 1;
}

// One thread's kept blocks; what it holds when the thread ends is freed.
struct RecycledBlockShelf
{
    void* blocks[recycledClassCount][RecycledPacketBlocks::keptPerClass];
    size_t counts[recycledClassCount] = {};

    ~RecycledBlockShelf();
};

// Stays readable after the shelf is gone, for blocks freed while the thread ends.
thread_local bool recycledShelfGone = false;
thread_local RecycledBlockShelf recycledShelf;

RecycledBlockShelf::~RecycledBlockShelf()
{
    recycledShelfGone = true;
    for (size_t k = 0; k < recycledClassCount; ++k)
        for (size_t i = 0; i < counts[k]; ++i)
            ::operator delete(blocks[k][i]);
}

} // namespace

void* RecycledPacketBlocks::take(size_t size)
{
    if (!recyclesPacketBlocks || size == 0 || size > largestKept)
        return ::operator new(size);
    // Always the class's full size: the block may serve any size of its class later.
    const size_t sizeClass = recycledClassOf(size);
    if (recycledShelfGone || recycledShelf.counts[sizeClass] == 0)
        return ::operator new((sizeClass + 1) * classStep);
    RecycledBlockShelf& shelf = recycledShelf;
    return shelf.blocks[sizeClass][--shelf.counts[sizeClass]];
}

void RecycledPacketBlocks::giveBack(void* block, size_t size) noexcept
{
    if (!recyclesPacketBlocks || size == 0 || size > largestKept || recycledShelfGone) {
        ::operator delete(block);
        return;
    }
    const size_t sizeClass = recycledClassOf(size);
    RecycledBlockShelf& shelf = recycledShelf;
    if (shelf.counts[sizeClass] == keptPerClass) {
        ::operator delete(block);
        return;
    }
    shelf.blocks[sizeClass][shelf.counts[sizeClass]++] = block;
}

std::shared_ptr<OBufferOwner> PacketBufferPool::take(size_t size)
{
    PooledPacketBuffer* buffer = keptPacketBuffer();
    if (buffer)
        buffer->refill(size);
    else
        buffer = new PooledPacketBuffer(size);
    // The shared count, which holds the deleter, is a recycled block too.
    return std::shared_ptr<PooledPacketBuffer>(buffer, ReturnToPacketPool(), RecycledPacketAllocator<PooledPacketBuffer>());
}

} // namespace zarvo
