// Byte buffers for packets, reused: every packet is encoded into one and
// every received or decrypted packet is read from one, so that a steady flow
// of packets costs no allocation once the pool has warmed up. The last
// holder of a buffer hands it back, from any thread.
#pragma once

#include "util/buffer.h"

#include <cstddef>
#include <memory>
#include <utility>

namespace zarvo {

class PacketBufferPool
{
public:
    // A writer over exactly size zero bytes, its cursor at the start.
    static std::shared_ptr<OBufferOwner> take(size_t size);

    // Buffers kept for reuse at most; more that come back are freed. A
    // window of stream packets passes through a few at a time, and a relay
    // transceiver holds at most a dozen.
    static constexpr size_t keptBuffers = 64;
    // Besides those, each thread keeps this many of its own, used first: a
    // receive handler's run of packets passes through a few at a time.
    static constexpr size_t keptPerThread = 16;
    // Larger buffers are not kept: the largest datagram fits.
    static constexpr size_t keptCapacity = 65536;
};

// Memory for the small objects every packet brings (the packet itself, its
// WINDOW and CRYPTO payloads, each with its shared count), kept per thread
// for reuse. A packet is nearly always made and dropped on one thread (the
// receive handler that decodes and routes it, the sender that seals and
// hands it over), so a steady flow of packets costs no allocation; a block
// freed on another thread joins that thread's blocks. The allocator of
// std::allocate_shared for those objects.
class RecycledPacketBlocks
{
public:
    // At least size bytes, aligned for any object.
    static void* take(size_t size);
    static void giveBack(void* block, size_t size) noexcept;

    // Blocks up to this size are kept, in classes of classStep bytes.
    static constexpr size_t largestKept = 512;
    static constexpr size_t classStep = 64;
    // Per class and thread: a window of stream packets passes through a
    // receive handler a few dozen at a time.
    static constexpr size_t keptPerClass = 32;
};

template <typename T>
struct RecycledPacketAllocator
{
    typedef T value_type;

    RecycledPacketAllocator() = default;
    template <typename U>
    RecycledPacketAllocator(const RecycledPacketAllocator<U>&) noexcept
    {
    }

    T* allocate(size_t n) { return static_cast<T*>(RecycledPacketBlocks::take(n * sizeof(T))); }
    void deallocate(T* block, size_t n) noexcept { RecycledPacketBlocks::giveBack(block, n * sizeof(T)); }

    template <typename U>
    bool operator==(const RecycledPacketAllocator<U>&) const noexcept
    {
        return true;
    }
    template <typename U>
    bool operator!=(const RecycledPacketAllocator<U>&) const noexcept
    {
        return false;
    }
};

// A new T owned by a shared pointer whose storage comes from RecycledPacketBlocks.
template <typename T, typename... Args>
std::shared_ptr<T> makeRecycledPacketObject(Args&&... args)
{
    return std::allocate_shared<T>(RecycledPacketAllocator<T>(), std::forward<Args>(args)...);
}

} // namespace zarvo
