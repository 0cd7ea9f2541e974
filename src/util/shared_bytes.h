// SharedBytes: a view of bytes that keeps the storage holding them alive, so
// that a received datagram is copied once and then read in place by every
// part of it that needs its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zarvo {

class SharedBytes
{
public:
    // No bytes and no storage.
    SharedBytes() = default;
    // A view into storage that `owner` keeps alive.
    SharedBytes(std::shared_ptr<const void> owner, const uint8_t* data, size_t size)
        : owner_(std::move(owner)), data_(data), size_(size)
    {
    }
    // A copy of the bytes in new storage; one allocation holds both the
    // shared count and the bytes.
    static SharedBytes copyOf(const uint8_t* data, size_t size);
    // A view into the storage that `owner` keeps alive, or a copy when there
    // is no owner (the bytes are then only valid during the call).
    static SharedBytes viewOrCopy(const std::shared_ptr<const void>& owner, const uint8_t* data,
                                  size_t size)
    {
        return owner ? SharedBytes(owner, data, size) : copyOf(data, size);
    }

    // size bytes at data, which must lie inside this view, sharing its storage.
    SharedBytes view(const uint8_t* data, size_t size) const { return {owner_, data, size}; }

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    const std::shared_ptr<const void>& owner() const { return owner_; }
    // True when storage is held, also for a view of 0 bytes.
    explicit operator bool() const { return owner_ != nullptr; }

private:
    std::shared_ptr<const void> owner_;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

} // namespace zarvo
