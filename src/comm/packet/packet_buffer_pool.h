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

    // A stream's window of the usual settings, in segments: as many packets
    // may be on their way from a receive loop to the worker that handles
    // them, a stream's inbox filling while the worker catches up and then
    // emptying at once.
    static constexpr size_t windowOfSegments = 1000;
    // Shared buffers kept for reuse at most; more that come back are freed.
    // A window of received packets, each with its received and its decrypted
    // bytes: with fewer, every window of a bulk transfer frees what the
    // drained inbox hands back and allocates it again as the inbox fills.
    // The pool never holds more than were in use at once.
    static constexpr size_t keptBuffers = 2 * windowOfSegments;
    // Every buffer has room for this much at least: a stream's full segment
    // of the usual settings with its headers, so that a buffer that held an
    // acknowledgement holds a data packet next without growing.
    static constexpr size_t leastCapacity = 2048;
    // Besides those, each thread keeps this many of its own, used first: a
    // receive handler's run of packets passes through a few at a time.
    static constexpr size_t keptPerThread = 16;
    // Moved between a thread's own and the shared ones at once, so that
    // buffers taken on one thread and handed back on another (a packet
    // received on one worker and handled on another) take the shared lock
    // once per half a thread's room, not once per buffer.
    static constexpr size_t movedAtOnce = keptPerThread / 2;
    // Larger buffers are not kept: the largest datagram fits.
    static constexpr size_t keptCapacity = 65536;
};

// Memory for the small objects every packet brings (the packet itself, its
// WINDOW and CRYPTO payloads, each with its shared count), kept per thread
// for reuse, in front of shared ones. A sender makes and drops its packets
// on one thread; a received packet is made by the receive loop and dropped
// by the worker that handles its stream, so blocks flow from thread to
// thread through the shared ones, half a thread's room at a time. A steady
// flow of packets costs no allocation. The allocator of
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
    // Between a thread's blocks and the shared ones, as for buffers.
    static constexpr size_t movedAtOnce = keptPerClass / 2;
    // Shared, per class: a window of received packets on their way between
    // threads, each with the shared counts of its two buffers in the
    // smallest class (as for PacketBufferPool::keptBuffers).
    static constexpr size_t keptSharedPerClass = 2 * PacketBufferPool::windowOfSegments;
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
