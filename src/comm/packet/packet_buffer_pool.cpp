#include "comm/packet/packet_buffer_pool.h"

#include <mutex>
#include <new>
#include <vector>

namespace zarvo {

namespace {

// Room for the shared count of a pooled buffer (its control block, which
// holds the deleter and the allocator below); a larger block, on a library
// that makes one, is allocated as usual.
constexpr size_t packetCountBlockSize = 64;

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

// The kept buffers and count blocks. Never destroyed: buffers may come back
// while the program ends.
struct PacketPoolShelves
{
    std::mutex mutex;
    std::vector<PooledPacketBuffer*> buffers;
    std::vector<void*> countBlocks;

    PacketPoolShelves()
    {
        buffers.reserve(PacketBufferPool::keptBuffers);
        countBlocks.reserve(PacketBufferPool::keptBuffers);
    }
};

PacketPoolShelves& packetPoolShelves()
{
    static PacketPoolShelves* const kept = new PacketPoolShelves;
    return *kept;
}

struct ReturnToPacketPool
{
    void operator()(PooledPacketBuffer* buffer) const
    {
        PacketPoolShelves& pool = packetPoolShelves();
        if (buffer->capacity() <= PacketBufferPool::keptCapacity) {
            std::lock_guard<std::mutex> lock(pool.mutex);
            if (pool.buffers.size() < PacketBufferPool::keptBuffers) {
                pool.buffers.push_back(buffer);
                return;
            }
        }
        delete buffer;
    }
};

// Allocates the control blocks of pooled buffers from the kept count blocks.
template <typename T>
struct PacketCountBlockAllocator
{
    typedef T value_type;

    PacketCountBlockAllocator() = default;
    template <typename U>
    PacketCountBlockAllocator(const PacketCountBlockAllocator<U>&) noexcept
    {
    }

    T* allocate(size_t n)
    {
        if (n * sizeof(T) > packetCountBlockSize)
            return static_cast<T*>(::operator new(n * sizeof(T)));
        PacketPoolShelves& pool = packetPoolShelves();
        {
            std::lock_guard<std::mutex> lock(pool.mutex);
            if (!pool.countBlocks.empty()) {
                void* block = pool.countBlocks.back();
                pool.countBlocks.pop_back();
                return static_cast<T*>(block);
            }
        }
        return static_cast<T*>(::operator new(packetCountBlockSize));
    }

    void deallocate(T* block, size_t n) noexcept
    {
        if (n * sizeof(T) <= packetCountBlockSize) {
            PacketPoolShelves& pool = packetPoolShelves();
            std::lock_guard<std::mutex> lock(pool.mutex);
            if (pool.countBlocks.size() < PacketBufferPool::keptBuffers) {
                pool.countBlocks.push_back(block);
                return;
            }
        }
        ::operator delete(block);
    }

    template <typename U>
    bool operator==(const PacketCountBlockAllocator<U>&) const noexcept
    {
        return true;
    }
    template <typename U>
    bool operator!=(const PacketCountBlockAllocator<U>&) const noexcept
    {
        return false;
    }
};

PooledPacketBuffer* keptPacketBuffer()
{
    PacketPoolShelves& pool = packetPoolShelves();
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (pool.buffers.empty())
        return nullptr;
    PooledPacketBuffer* buffer = pool.buffers.back();
    pool.buffers.pop_back();
    return buffer;
}

} // namespace

std::shared_ptr<OBufferOwner> PacketBufferPool::take(size_t size)
{
    PooledPacketBuffer* buffer = keptPacketBuffer();
    if (buffer)
        buffer->refill(size);
    else
        buffer = new PooledPacketBuffer(size);
    return std::shared_ptr<PooledPacketBuffer>(buffer, ReturnToPacketPool(), PacketCountBlockAllocator<PooledPacketBuffer>());
}

} // namespace zarvo
