/*
 * Implements the bounded cursor operations of the byte windows, the storage owners and the stream
 * output of the dump objects. Reads and skips compare the request with free() before they move the
 * cursor, and sub-windows that do not fit become empty ones. Readers and writers point into
 * storage held elsewhere, except for the owners, which point their window at a vector of their
 * own. The dumps build their text in full before passing it to the stream.
 */
#include "util/buffer.h"

#include "base/log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {

// Pointers of unrelated storage have no defined order under <=; std::less_equal has.
bool ordered(const uint8_t* low, const uint8_t* middle, const uint8_t* high)
{
    std::less_equal<const uint8_t*> lessEqual;
    return lessEqual(low, middle) && lessEqual(middle, high);
}

} // namespace

// ---- Buffer ----

void Buffer::initEmpty(uint8_t* pos)
{
    start_ = pos;
    cursor_ = pos;
    end_ = pos;
}

// Both ends are allowed, so pos may equal start_ or limit. A refused move logs the three window
// pointers and leaves the cursor alone. It can be const because cursor_ is mutable.
bool Buffer::moveCursor(const char* operation, const uint8_t* pos, const uint8_t* limit) const
{
    if (ordered(start_, pos, limit)) {
        cursor_ = const_cast<uint8_t*>(pos);
        return true;
    }
    ZLOG_ERROR << operation << " error: pos=" << static_cast<const void*>(pos) << ", buffer=["
               << static_cast<const void*>(start_) << "-" << static_cast<const void*>(cursor_)
               << "-" << static_cast<const void*>(end_) << "]";
    return false;
}

// The limit is the current cursor, so this can never move forward; goTo allows the whole window.
bool Buffer::goBack(const uint8_t* pos) const { return moveCursor("goBack()", pos, cursor_); }

bool Buffer::goTo(const uint8_t* pos) const { return moveCursor("goTo()", pos, end_); }

// ---- IBuffer ----

IBuffer::IBuffer(const IBuffer& parent, size_t n)
{
    // The parent's cursor stays where it is: a caller that wants to continue behind these n bytes
    // has to skip them in the parent itself.
    if (n > parent.free())
        initEmpty(parent.getPos());
    else
        init(parent.getPos(), n);
}

IBuffer::IBuffer(const Buffer& buffer, size_t offset, size_t length)
{
    // An offset equal to the size does not fit even with length 0; the result is then an empty
    // window at the start of the buffer, not at its end.
    if (fitsWindow(buffer.size(), offset, length))
        init(buffer.start() + offset, length);
    else
        initEmpty(buffer.start());
}

bool IBuffer::read(std::vector<uint8_t>& out, size_t n) const
{
    if (n > free())
        return false;
    out.insert(out.end(), cursor_, cursor_ + n);
    cursor_ += n;
    return true;
}

bool IBuffer::readNullTerminatedString(std::string& out) const
{
    if (free() == 0)
        return false;
    // The search covers only the unread bytes, so a missing terminator returns false with both the
    // cursor and out unchanged.
    const void* terminator = std::memchr(cursor_, 0, free());
    if (terminator == nullptr)
        return false;
    // For the unread bytes 'a', 'b', 0 the length is 2 and the cursor moves by 3, past the
    // terminator.
    size_t length = static_cast<size_t>(static_cast<const uint8_t*>(terminator) - cursor_);
    out.assign(reinterpret_cast<const char*>(cursor_), length);
    cursor_ += length + 1;
    return true;
}

bool IBuffer::readRestAsString(std::string& out) const
{
    out.assign(reinterpret_cast<const char*>(cursor_), free());
    cursor_ = end_;
    return true;
}

bool IBuffer::skip(size_t n) const
{
    if (n > free())
        return false;
    cursor_ += n;
    return true;
}

bool IBuffer::poke(size_t index, uint8_t& out) const
{
    // The index counts from the start of the window, not from the cursor, so bytes already read
    // can be looked at again.
    if (index >= size())
        return false;
    out = start_[index];
    return true;
}

// ---- OBuffer ----

OBuffer::OBuffer(const Buffer& buffer, size_t offset, size_t length)
{
    if (fitsWindow(buffer.size(), offset, length))
        init(buffer.start() + offset, length);
    else
        initEmpty(buffer.start());
}

bool OBuffer::writeNullTerminatedString(const std::string& text)
{
    if (!write(reinterpret_cast<const uint8_t*>(text.data()), text.size()))
        return false;
    return write(uint8_t(0));
}

bool OBuffer::skip(size_t n) const
{
    if (n > free())
        return false;
    cursor_ += n;
    return true;
}

// ---- Owners ----

IBufferOwner::IBufferOwner(const uint8_t* bytes, size_t length)
    : storage_(bytes, bytes + length)
{
    // The window is set here rather than through the base constructor, because the base is built
    // before storage_ exists. The vector must keep its size afterwards, or the window would point
    // at released memory.
    init(storage_.data(), storage_.size());
}

IBufferOwner::IBufferOwner(size_t size) : storage_(size, 0)
{
    init(storage_.data(), storage_.size());
}

IBufferOwner::~IBufferOwner() = default;

OBufferOwner::OBufferOwner(size_t size) : storage_(size, 0)
{
    init(storage_.data(), storage_.size());
}

OBufferOwner::~OBufferOwner() = default;

// ---- Dumps ----

namespace {

constexpr size_t bytesPerLine = 16;
constexpr size_t bytesPerGroup = 8;
// Width of the hexadecimal part after the colon, so that every character column lines up.
constexpr size_t hexColumnWidth = 51;

bool printable(uint8_t byte) { return byte >= 0x20 && byte <= 0x7E; }

void appendDumpLine(std::string& text, const uint8_t* bytes, size_t n, size_t position)
{
    char field[32];
    // The position has at least four digits and grows beyond that for larger offsets.
    std::snprintf(field, sizeof field, "%04zx:", position);
    text += field;
    size_t hexWidth = 0;
    for (size_t k = 0; k < n; ++k) {
        if (k % bytesPerGroup == 0) {
            text += ' ';
            ++hexWidth;
        }
        std::snprintf(field, sizeof field, " %02x", bytes[k]);
        text += field;
        hexWidth += 3;
    }
    // A full line takes 16 * 3 characters plus 2 group spaces, 50 in all, and gets 1 space here. A
    // line of 5 bytes takes 16 and gets 35.
    text.append(hexColumnWidth - hexWidth, ' ');
    for (size_t k = 0; k < n; ++k) {
        if (k % bytesPerGroup == 0)
            text += ' ';
        text += printable(bytes[k]) ? static_cast<char>(bytes[k]) : '.';
    }
    text += '\n';
}

} // namespace

std::ostream& operator<<(std::ostream& os, const BufPH& dump)
{
    std::string text;
    for (size_t j = 0; j < dump.length_; j += bytesPerLine) {
        size_t n = std::min(bytesPerLine, dump.length_ - j);
        // The offset only shifts the printed position; the bytes are still taken from the
        // beginning of data_.
        appendDumpLine(text, dump.data_ + j, n, j + dump.offset_);
    }
    return os << text << std::dec;
}

std::ostream& operator<<(std::ostream& os, const BufPHShort& dump)
{
    std::string text;
    text.reserve(dump.length_ * 2);
    static const char digits[] = "0123456789abcdef";
    for (size_t k = 0; k < dump.length_; ++k) {
        text += digits[dump.data_[k] >> 4];
        text += digits[dump.data_[k] & 0x0F];
    }
    return os << text << std::dec;
}

std::ostream& operator<<(std::ostream& os, const BufPHSum& dump)
{
    uint32_t sum = 0;
    // The sum is unsigned and wraps around at 32 bits. The bytes 0x10 and 0x20 print as "Sum: 48
    // [30]".
    for (size_t k = 0; k < dump.length_; ++k)
        sum += dump.data_[k];
    return os << "Sum: " << std::dec << sum << " [" << std::hex << sum << "]\n" << std::dec;
}

} // namespace zarvo
