/*
 * Owns one private anonymous mapping, whose size is kept in whole pages so that the same address
 * and length can be handed back to munmap. A failed mapping leaves the null pointer and zero size
 * of an empty object, a state that moving from an object also produces and that the destructor and
 * populate accept.
 */
#include "util/mapped_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace zarvo {

namespace {

size_t pageSize()
{
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

} // namespace

MappedPages::MappedPages(size_t bytes)
{
    const size_t rounded = roundedToPages(bytes);
    // Zero comes from a request for no bytes or from one too large to round up.
    if (rounded == 0)
        return;
    void* pages = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED)
        return;
    data_ = static_cast<uint8_t*>(pages);
    bytes_ = rounded;
}

MappedPages::~MappedPages()
{
    unmap();
}

MappedPages::MappedPages(MappedPages&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0))
{
}

MappedPages& MappedPages::operator=(MappedPages&& other) noexcept
{
    if (this != &other) {
        // The old mapping goes first, since its address is lost once data_ is overwritten.
        unmap();
        data_ = std::exchange(other.data_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

size_t MappedPages::roundedToPages(size_t bytes)
{
    const size_t page = pageSize();
    // Without this test the sum below would wrap round and give a small size.
    if (bytes > SIZE_MAX - (page - 1))
        return 0;
    // With 4096-byte pages, 1 gives 4096, 4096 stays 4096 and 4097 gives 8192.
    return (bytes + page - 1) / page * page;
}

void MappedPages::populate(size_t offset, size_t bytes)
{
    if (bytes == 0 || offset >= bytes_)
        return;
    // madvise needs a start on a page boundary, so the range grows outwards to whole pages. With
    // 4096-byte pages, offset 5000 and 4000 bytes give 4096 to 12288. Cutting bytes to what is
    // left after offset keeps the sum from overflowing.
    const size_t first = offset / pageSize() * pageSize();
    const size_t end = std::min(bytes_, roundedToPages(offset + std::min(bytes, bytes_ - offset)));
#ifdef MADV_POPULATE_WRITE
    // Fails on kernels before 5.14 and where memory is short; the pages then fault in as they are written.
    madvise(data_ + first, end - first, MADV_POPULATE_WRITE);
#endif
}

void MappedPages::unmap()
{
    if (data_)
        munmap(data_, bytes_);
    data_ = nullptr;
    bytes_ = 0;
}

} // namespace zarvo
