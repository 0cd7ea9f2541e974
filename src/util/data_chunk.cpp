/*
 * Manages one malloc'd block whose single offset serves first as the fill position and, after
 * commit, as the read position. The constructors set up the block through init; the assign
 * functions check the space, copy, mark the chunk last and commit. The chunk owns its block and
 * frees it on destruction or when other storage is adopted.
 */
#include "util/data_chunk.h"

#include "base/log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

ZARVO_LOG_MODULE(CONNECTION);

DataChunk::DataChunk() {}

DataChunk::DataChunk(unsigned int capacity)
{
    init(capacity, 0);
}

DataChunk::DataChunk(unsigned int sequenceNumber, unsigned int capacity)
{
    init(capacity, sequenceNumber);
}

DataChunk::DataChunk(const char* characters, unsigned int length)
{
    init(length, 0);
    assign(characters, length);
}

DataChunk::DataChunk(const DataChunk& other)
{
    const unsigned int available = other.getRemainingSpace();
    const unsigned int length = std::min(other.size_, available);
    init(length, 0);
    assign(other.getOffsetBuffer(), length);
}

DataChunk::~DataChunk()
{
    std::free(buffer_);
}

void DataChunk::init(unsigned int capacity, unsigned int sequenceNumber)
{
    // Allocated with malloc to match the free calls here. A failed allocation leaves capacity 0,
    // so a later assign of any bytes is refused instead of writing through null.
    buffer_ = capacity == 0 ? nullptr : static_cast<char*>(std::malloc(capacity));
    capacity_ = buffer_ ? capacity : 0;
    sequenceNumber_ = sequenceNumber;
    offset_ = 0;
    size_ = 0;
    last_ = false;
}

void DataChunk::incrementOffset(unsigned int n)
{
    if (n > getRemainingSpace()) {
        ZLOG_ERROR << "Refusing to move offset " << offset_ << " by " << n
                   << " past the capacity " << capacity_;
        return;
    }
    offset_ += n;
}

unsigned int DataChunk::commit()
{
    // The fill position becomes the size, and the offset returns to 0 so that reading starts at
    // the first byte.
    size_ = offset_;
    offset_ = 0;
    return size_;
}

void DataChunk::setLast(bool last)
{
    ZLOG_AT(::zarvo::LogMask::user1) << "Setting last bit: " << (last ? 1 : 0) << ", this="
                                      << static_cast<const void*>(this);
    last_ = last;
}

// Takes size_t so that a string's length is compared in full, before assign narrows it to unsigned
// int.
bool DataChunk::fits(size_t length) const
{
    if (length <= getRemainingSpace())
        return true;
    ZLOG_ERROR << "Refusing to assign " << length << " bytes to a chunk with "
               << getRemainingSpace() << " bytes of space left";
    return false;
}

unsigned int DataChunk::assign(const char* characters, unsigned int length)
{
    if (!fits(length))
        return size_;
    if (length > 0)
        std::memcpy(getOffsetBuffer(), characters, length);
    // Bytes filled in earlier stay in front: with offset 3 and length 5, the committed size is 8.
    offset_ += length;
    setLast(true);
    return commit();
}

unsigned int DataChunk::assign(const std::string& text)
{
    if (!fits(text.size()))
        return size_;
    return assign(text.data(), static_cast<unsigned int>(text.size()));
}

void DataChunk::assignAndOwn(char* storage, unsigned int length)
{
    std::free(buffer_);
    buffer_ = storage;
    size_ = length;
    capacity_ = length;
}
