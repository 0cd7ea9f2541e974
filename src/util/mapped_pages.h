// MappedPages: zeroed memory mapped from the system for one owner alone and
// given back to the system when its owner goes, with the pages its owner is
// about to write put in place at once. On the virtual machines this client
// was measured on, a page first written costs about 13 us when it faults in,
// and about 7 us when a call for 64 KiB has put it in place before (1 us for
// the call, 6 for the first write). Memory that a connection writes as soon
// as it has it is cheaper put in place up front.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zarvo {

class MappedPages
{
public:
    // bytes rounded up to whole pages; nothing mapped when the system gives none.
    explicit MappedPages(size_t bytes);
    ~MappedPages();
    MappedPages(MappedPages&& other) noexcept;
    MappedPages& operator=(MappedPages&& other) noexcept;
    MappedPages(const MappedPages&) = delete;
    MappedPages& operator=(const MappedPages&) = delete;

    static size_t roundedToPages(size_t bytes);

    bool mapped() const { return bytes_ != 0; }
    uint8_t* data() const { return data_; }
    size_t size() const { return bytes_; }

    // Puts the pages of [offset, offset + bytes) in place for writing. Where
    // the system cannot, they come as they are first written, as they would
    // without this call.
    void populate(size_t offset, size_t bytes);

private:
    void unmap();

    uint8_t* data_ = nullptr;
    size_t bytes_ = 0;
};

} // namespace zarvo
