#include "comm/packet/packet_buffer_pool.h"

#include "util/adaptive_mutex.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

namespace zarvo {

namespace {

// Moves up to count items from the top of a thread's shelf onto a shared
// one, under its lock; those beyond limit are freed.
template <typename Item, typename Free>
void moveToShared(Item* shelf, size_t& held, size_t count, std::vector<Item>& shared, size_t limit, Free free)
{
    for (; count > 0 && held > 0; --count) {
        Item item = shelf[--held];
        if (shared.size() < limit)
            shared.push_back(item);
        else
            free(item);
    }
}

// Moves up to count items from a shared shelf, under its lock, onto a
// thread's shelf.
template <typename Item>
void takeFromShared(std::vector<Item>& shared, Item* shelf, size_t& held, size_t count)
{
    for (; count > 0 && !shared.empty(); --count) {
        shelf[held++] = shared.back();
        shared.pop_back();
    }
}

// A writer whose storage is refilled for each use, keeping its room.
class PooledPacketBuffer : public OBufferOwner
{
public:
    explicit PooledPacketBuffer(size_t size) : OBufferOwner(0)
    {
        storage_.reserve(std::max(size, PacketBufferPool::leastCapacity));
        refill(size);
    }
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
    AdaptiveMutex mutex;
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
        std::lock_guard<AdaptiveMutex> lock(pool.mutex);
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

void deletePacketBuffer(PooledPacketBuffer* buffer) { delete buffer; }

struct ReturnToPacketPool
{
    void operator()(PooledPacketBuffer* buffer) const
    {
        if (buffer->capacity() > PacketBufferPool::keptCapacity) {
            delete buffer;
            return;
        }
        if (threadPacketBuffersGone) {
            returnToSharedPacketPool(buffer);
            return;
        }
        ThreadPacketBuffers& shelf = threadPacketBuffers;
        if (shelf.count == PacketBufferPool::keptPerThread) {
            PacketPoolShelves& pool = packetPoolShelves();
            std::lock_guard<AdaptiveMutex> lock(pool.mutex);
            moveToShared(shelf.buffers, shelf.count, PacketBufferPool::movedAtOnce, pool.buffers,
                         PacketBufferPool::keptBuffers, deletePacketBuffer);
        }
        shelf.buffers[shelf.count++] = buffer;
    }
};

PooledPacketBuffer* keptPacketBuffer()
{
    PacketPoolShelves& pool = packetPoolShelves();
    if (threadPacketBuffersGone) {
        std::lock_guard<AdaptiveMutex> lock(pool.mutex);
        if (pool.buffers.empty())
            return nullptr;
        PooledPacketBuffer* buffer = pool.buffers.back();
        pool.buffers.pop_back();
        return buffer;
    }
    ThreadPacketBuffers& shelf = threadPacketBuffers;
    if (shelf.count == 0) {
        std::lock_guard<AdaptiveMutex> lock(pool.mutex);
        takeFromShared(pool.buffers, shelf.buffers, shelf.count, PacketBufferPool::movedAtOnce);
    }
    return shelf.count > 0 ? shelf.buffers[--shelf.count] : nullptr;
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

// The blocks on their way between threads. Never destroyed: blocks may
// come back while the program ends.
struct SharedBlockShelves
{
    AdaptiveMutex mutex;
    std::vector<void*> blocks[recycledClassCount];
};

SharedBlockShelves& sharedBlockShelves()
{
    static SharedBlockShelves* const shared = new SharedBlockShelves;
    return *shared;
}

void deleteBlock(void* block) { ::operator delete(block); }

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
    if (recycledShelfGone)
        return ::operator new((sizeClass + 1) * classStep);
    RecycledBlockShelf& shelf = recycledShelf;
    if (shelf.counts[sizeClass] == 0) {
        SharedBlockShelves& shared = sharedBlockShelves();
        std::lock_guard<AdaptiveMutex> lock(shared.mutex);
        takeFromShared(shared.blocks[sizeClass], shelf.blocks[sizeClass], shelf.counts[sizeClass], movedAtOnce);
    }
    if (shelf.counts[sizeClass] == 0)
        return ::operator new((sizeClass + 1) * classStep);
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
        SharedBlockShelves& shared = sharedBlockShelves();
        std::lock_guard<AdaptiveMutex> lock(shared.mutex);
        moveToShared(shelf.blocks[sizeClass], shelf.counts[sizeClass], movedAtOnce, shared.blocks[sizeClass],
                     keptSharedPerClass, deleteBlock);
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
