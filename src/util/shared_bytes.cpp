#include "util/shared_bytes.h"

#include <cstring>
#include <new>

namespace zarvo {

namespace {

// The storage's shared part; the bytes follow it in the same allocation.
struct Storage
{
};

// Allocates the shared count with `tail` more bytes behind it and tells
// where those bytes start.
template <class T>
struct TailAllocator
{
    typedef T value_type;

    TailAllocator(size_t tailSize, uint8_t** tailOut) : tail(tailSize), tailStart(tailOut) {}
    template <class U>
    TailAllocator(const TailAllocator<U>& other) : tail(other.tail), tailStart(other.tailStart)
    {
    }

    T* allocate(size_t n)
    {
        const size_t head = n * sizeof(T);
        auto* block = static_cast<uint8_t*>(::operator new(head + tail));
        *tailStart = block + head;
        return reinterpret_cast<T*>(block);
    }
    void deallocate(T* block, size_t) { ::operator delete(block); }

    template <class U>
    bool operator==(const TailAllocator<U>& other) const
    {
        return tail == other.tail;
    }
    template <class U>
    bool operator!=(const TailAllocator<U>& other) const
    {
        return !(*this == other);
    }

    size_t tail;
    uint8_t** tailStart;
};

} // namespace

SharedBytes SharedBytes::copyOf(const uint8_t* data, size_t size)
{
    uint8_t* bytes = nullptr;
    std::shared_ptr<const void> storage =
        std::allocate_shared<Storage>(TailAllocator<Storage>(size, &bytes));
    if (size != 0)
        std::memcpy(bytes, data, size);
    return SharedBytes(std::move(storage), bytes, size);
}

} // namespace zarvo
