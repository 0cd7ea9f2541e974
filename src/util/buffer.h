// Byte buffers: a window over bytes with a cursor, its big-endian reader and
// writer, owners of their storage, and the dump objects that log bytes.
//
// A bounded read or write never runs past the window: when the bytes do not
// fit it returns false and leaves the cursor where it was. The only
// exceptions are the string operations with a length field or a terminator,
// which may leave that part consumed or written; callers that need
// all-or-nothing save getPos() first and goBack() to it.
#pragma once

#include <boost/endian/conversion.hpp>
#include <boost/noncopyable.hpp>
#include <gsl/span>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace zarvo {

class IBuffer;
class OBuffer;

// A value that reads itself from a reader.
class Decodeable
{
public:
    virtual bool decode(const IBuffer& in) = 0;

protected:
    ~Decodeable() = default;
};

// A value that writes itself into a writer.
class Encodeable
{
public:
    virtual bool encode(OBuffer& out) const = 0;

protected:
    ~Encodeable() = default;
};

// A window [start, end) over bytes it does not own, with a cursor.
class Buffer : private boost::noncopyable
{
public:
    Buffer() = default;
    Buffer(const uint8_t* bytes, size_t length) { Buffer::init(bytes, length); }
    virtual void init(const uint8_t* bytes, size_t length)
    {
        start_ = const_cast<uint8_t*>(bytes);
        cursor_ = start_;
        end_ = start_ + length;
    }
    virtual ~Buffer() = default;
    virtual void reset() const { cursor_ = start_; }

    uint8_t* start() const { return start_; }
    uint8_t* end() const { return end_; }
    uint8_t* getPos() const { return cursor_; }
    size_t size() const { return static_cast<size_t>(end_ - start_); }
    size_t free() const { return static_cast<size_t>(end_ - cursor_); }
    size_t used() const { return static_cast<size_t>(cursor_ - start_); }

    // Moves the cursor back to pos, which must lie between start and the cursor.
    bool goBack(const uint8_t* pos) const;
    // Moves the cursor to pos, which must lie between start and end.
    bool goTo(const uint8_t* pos) const;
    // Unchecked: only after an explicit free() check.
    void iSkip(size_t n) const { cursor_ += n; }

protected:
    // An empty window at pos.
    void initEmpty(uint8_t* pos);
    // True when [offset, offset + length) lies inside [0, size), computed without overflow.
    static bool fitsWindow(size_t size, size_t offset, size_t length)
    {
        return offset < size && length <= size - offset;
    }
    // memcpy with a null pointer is undefined even for zero bytes.
    static void copyBytes(uint8_t* to, const uint8_t* from, size_t n)
    {
        if (n != 0)
            std::memcpy(to, from, n);
    }

    uint8_t* start_ = nullptr;
    mutable uint8_t* cursor_ = nullptr;
    uint8_t* end_ = nullptr;

private:
    bool moveCursor(const char* operation, const uint8_t* pos, const uint8_t* limit) const;
};

// The reader. Reads are const and move the cursor, so a reader passed by
// constant reference can still be consumed.
class IBuffer : public Buffer
{
public:
    IBuffer() = default;
    IBuffer(const uint8_t* bytes, size_t length) : Buffer(bytes, length) {}
    // The vector's current contents, not copied: it must outlive the reader unresized.
    explicit IBuffer(const std::vector<uint8_t>& bytes) : Buffer(bytes.data(), bytes.size()) {}
    // The next n bytes of parent from its cursor; empty when fewer are free.
    IBuffer(const IBuffer& parent, size_t n);
    // length bytes from buffer's start + offset; empty when out of range.
    IBuffer(const Buffer& buffer, size_t offset, size_t length);
    // What writer has written so far.
    explicit IBuffer(const OBuffer& writer);
    explicit IBuffer(gsl::span<const uint8_t> bytes) : Buffer(bytes.data(), bytes.size()) {}
    ~IBuffer() override = default;

    bool read(uint8_t& value) const { return checkedRead(value); }
    bool read(uint16_t& value) const { return checkedRead(value); }
    bool read(uint32_t& value) const { return checkedRead(value); }
    bool read(uint64_t& value) const { return checkedRead(value); }
    bool read(uint8_t* out, size_t n) const
    {
        if (n > free())
            return false;
        copyBytes(out, cursor_, n);
        cursor_ += n;
        return true;
    }
    // Appends n bytes to out.
    bool read(std::vector<uint8_t>& out, size_t n) const;
    // Replaces out with n bytes.
    bool read(std::string& out, size_t n) const
    {
        if (n > free())
            return false;
        out.assign(reinterpret_cast<const char*>(cursor_), n);
        cursor_ += n;
        return true;
    }
    bool read(Decodeable& value) const { return value.decode(*this); }

    // A 16-bit length L, then L bytes. When the length fits but the text does
    // not, the length field stays consumed.
    bool readStringWithLength(std::string& out) const
    {
        uint16_t length = 0;
        return read(length) && read(out, length);
    }
    // The bytes before the next zero byte; the cursor ends after the zero byte.
    bool readNullTerminatedString(std::string& out) const;
    bool readRestAsString(std::string& out) const;
    bool skip(size_t n) const;
    // The byte at start + index, without moving the cursor.
    bool poke(size_t index, uint8_t& out) const;

    // Unchecked: only after an explicit free() check.
    void iRead(uint8_t& value) const { value = *cursor_++; }
    void iRead(uint16_t& value) const { iReadBigEndian(value); }
    void iRead(uint32_t& value) const { iReadBigEndian(value); }
    void iRead(uint64_t& value) const { iReadBigEndian(value); }

private:
    template <typename T>
    bool checkedRead(T& value) const
    {
        if (sizeof(T) > free())
            return false;
        iRead(value);
        return true;
    }

    template <typename T>
    void iReadBigEndian(T& value) const
    {
        T bigEndian;
        std::memcpy(&bigEndian, cursor_, sizeof bigEndian);
        cursor_ += sizeof bigEndian;
        value = boost::endian::big_to_native(bigEndian);
    }
};

// The writer.
class OBuffer : public Buffer
{
public:
    OBuffer() = default;
    // Writes through bytes although it is declared constant: pass writable storage only.
    OBuffer(const uint8_t* bytes, size_t length) : Buffer(bytes, length) {}
    // length bytes of buffer from its start + offset; empty when out of range.
    OBuffer(const Buffer& buffer, size_t offset, size_t length);
    ~OBuffer() override = default;

    bool write(uint8_t value) { return checkedWrite(value); }
    bool write(uint16_t value) { return checkedWrite(value); }
    bool write(uint32_t value) { return checkedWrite(value); }
    bool write(uint64_t value) { return checkedWrite(value); }
    bool write(const uint8_t* bytes, size_t n)
    {
        if (n > free())
            return false;
        copyBytes(cursor_, bytes, n);
        cursor_ += n;
        return true;
    }
    bool write(const std::vector<uint8_t>& bytes) { return write(bytes.data(), bytes.size()); }
    bool write(const std::string& text)
    {
        return write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
    bool write(gsl::span<const uint8_t> bytes) { return write(bytes.data(), bytes.size()); }
    bool write(const Encodeable& value) { return value.encode(*this); }

    // A 16-bit length, then the bytes. A text longer than the length field can
    // describe is refused with nothing written; when the length fits but the
    // text does not, the length field stays written.
    bool writeStringWithLength(const std::string& text)
    {
        // A longer text would leave a length field that disagrees with the
        // bytes that follow, and every later field would be misread.
        if (text.size() > maxStringWithLength)
            return false;
        return write(static_cast<uint16_t>(text.size())) && write(text);
    }
    // The bytes, then a zero byte. When the text fits but the terminator does
    // not, the text stays written.
    bool writeNullTerminatedString(const std::string& text);
    // Reserves n bytes to be filled later.
    bool skip(size_t n) const;
    std::vector<uint8_t> toVector() const { return std::vector<uint8_t>(start_, cursor_); }

    // Unchecked: only after an explicit free() check.
    void iWrite(uint8_t value) { *cursor_++ = value; }
    void iWrite(uint16_t value) { iWriteBigEndian(value); }
    void iWrite(uint32_t value) { iWriteBigEndian(value); }
    void iWrite(uint64_t value) { iWriteBigEndian(value); }

    static constexpr size_t maxStringWithLength = 0xFFFF;

private:
    template <typename T>
    bool checkedWrite(T value)
    {
        if (sizeof(T) > free())
            return false;
        iWrite(value);
        return true;
    }

    template <typename T>
    void iWriteBigEndian(T value)
    {
        T bigEndian = boost::endian::native_to_big(value);
        std::memcpy(cursor_, &bigEndian, sizeof bigEndian);
        cursor_ += sizeof bigEndian;
    }
};

inline IBuffer::IBuffer(const OBuffer& writer) : Buffer(writer.start(), writer.used()) {}

// A reader over its own copy of the bytes.
class IBufferOwner : public IBuffer
{
public:
    IBufferOwner(const uint8_t* bytes, size_t length);
    // A reader over size zero bytes.
    explicit IBufferOwner(size_t size);
    ~IBufferOwner() override;

private:
    std::vector<uint8_t> storage_;
};

// A writer over its own zero-filled storage.
class OBufferOwner : public OBuffer
{
public:
    explicit OBufferOwner(size_t size);
    ~OBufferOwner() override;

private:
    std::vector<uint8_t> storage_;
};

// A non-owning view of bytes.
class BufAccess
{
public:
    // An empty window.
    BufAccess() : data_(nullptr), size_(0) {}
    BufAccess(const uint8_t* bytes, size_t length) : data_(bytes), size_(length) {}
    BufAccess(const char* chars, size_t length)
        : data_(reinterpret_cast<const uint8_t*>(chars)), size_(length)
    {
    }

    const uint8_t* begin() const { return data_; }
    const char* beginC() const { return reinterpret_cast<const char*>(data_); }
    size_t size() const { return size_; }
    void reset() { size_ = 0; }

private:
    const uint8_t* data_;
    size_t size_;
};

// Prints bytes as a hexadecimal dump with a character column, 16 bytes a line.
class BufPH
{
public:
    BufPH(const uint8_t* bytes, size_t length, unsigned offset)
        : data_(bytes), length_(length), offset_(offset)
    {
    }
    BufPH(const char* chars, size_t length, unsigned offset)
        : BufPH(reinterpret_cast<const uint8_t*>(chars), length, offset)
    {
    }
    explicit BufPH(const std::vector<uint8_t>& bytes) : BufPH(bytes.data(), bytes.size(), 0) {}
    BufPH(const uint8_t* first, const uint8_t* last)
        : BufPH(first, static_cast<size_t>(last - first), 0)
    {
    }

    unsigned offset() const { return offset_; }

    friend std::ostream& operator<<(std::ostream& os, const BufPH& dump);

private:
    const uint8_t* data_;
    size_t length_;
    unsigned offset_;
};

// Prints bytes as compact lower-case hexadecimal.
class BufPHShort
{
public:
    BufPHShort(const uint8_t* bytes, size_t length) : data_(bytes), length_(length) {}

    friend std::ostream& operator<<(std::ostream& os, const BufPHShort& dump);

private:
    const uint8_t* data_;
    size_t length_;
};

// Prints the sum of the bytes.
class BufPHSum
{
public:
    BufPHSum(const uint8_t* bytes, size_t length) : data_(bytes), length_(length) {}
    BufPHSum(const char* chars, size_t length)
        : BufPHSum(reinterpret_cast<const uint8_t*>(chars), length)
    {
    }

    friend std::ostream& operator<<(std::ostream& os, const BufPHSum& dump);

private:
    const uint8_t* data_;
    size_t length_;
};

} // namespace zarvo
