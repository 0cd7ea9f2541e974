/*
 * Keeps a template source in data_ and hands it out byte by byte, fetching a further chunk from
 * the file or stream once offset_ reaches the end of the loaded bytes. The methods that move
 * offset_ also update atEnd_, so while it is false data_[offset_] is loaded and can be read.
 */
#include "tpt/buffer.h"

#include "tpt/tptexception.h"

#include <algorithm>

namespace TPT {

Buffer::Buffer(const std::string& filename) : file_(std::fopen(filename.c_str(), "rb")), name_(filename)
{
    data_.reserve(chunkSize);
    atEnd_ = !loadChunk();
}

Buffer::Buffer(std::istream* stream) : stream_(stream), name_("<stream>")
{
    data_.reserve(chunkSize);
    atEnd_ = !loadChunk();
}

Buffer::Buffer(const char* data, unsigned length) : name_("<memory>"), data_(data, data + length)
{
    atEnd_ = data_.empty();
}

Buffer::Buffer(const Buffer& other, unsigned start, unsigned end) : name_("<buffer>")
{
    // Clamping to the bytes loaded so far keeps both iterators in range; a reversed range gives an
    // empty buffer.
    const unsigned last = std::min(end, other.size());
    if (start < last)
        data_.assign(other.data_.begin() + start, other.data_.begin() + last);
    atEnd_ = data_.empty();
}

Buffer::~Buffer()
{
    if (file_)
        std::fclose(file_);
}

bool Buffer::loadChunk()
{
    if (!file_ && !stream_)
        return false;
    char chunk[chunkSize];
    size_t got = 0;
    if (file_) {
        got = std::fread(chunk, 1, chunkSize, file_);
    } else if (*stream_) {
        stream_->read(chunk, chunkSize);
        got = size_t(stream_->gcount());
    }
    data_.insert(data_.end(), chunk, chunk + got);
    return got > 0;
}

void Buffer::enlarge() { data_.reserve(data_.capacity() + chunkSize); }

char Buffer::getnextchar()
{
    const char c = data_[offset_++];
    // The next chunk is fetched as soon as the last loaded byte is taken, so the end shows before
    // a caller asks for a byte that does not exist.
    if (offset_ >= data_.size() && !loadChunk())
        atEnd_ = true;
    return c;
}

bool Buffer::unget()
{
    if (offset_ == 0)
        return true;
    --offset_;
    atEnd_ = false;
    return false;
}

bool Buffer::seek(unsigned offset)
{
    while (offset >= data_.size() && loadChunk()) {
    }
    // An offset equal to the size is accepted and leaves the buffer at its end; a larger one
    // leaves offset_ unchanged.
    if (offset > data_.size())
        return true;
    offset_ = offset;
    atEnd_ = offset_ >= data_.size();
    return false;
}

void Buffer::reset()
{
    offset_ = 0;
    atEnd_ = data_.empty();
}

char Buffer::operator[](unsigned index)
{
    while (index >= data_.size() && loadChunk()) {
    }
    if (index >= data_.size())
        throw tptexception("Index out of bounds");
    return data_[index];
}

} // namespace TPT
