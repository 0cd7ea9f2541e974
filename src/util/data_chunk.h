// DataChunk: a block of response bytes handed from the request side to the C
// API's result. It is filled at getOffsetBuffer and committed; a reader then
// takes the committed bytes. Offsets and sizes never pass the capacity.
#pragma once

#include <cstddef>
#include <string>

class DataChunk
{
public:
    DataChunk();
    explicit DataChunk(unsigned int capacity);
    DataChunk(unsigned int sequenceNumber, unsigned int capacity);
    // A committed, last chunk holding a copy of the characters.
    DataChunk(const char* characters, unsigned int length);
    // A committed, last chunk (sequence number 0) holding a copy of the other
    // chunk's committed bytes from its offset on, as far as its storage goes.
    DataChunk(const DataChunk& other);
    DataChunk& operator=(const DataChunk&) = delete;
    ~DataChunk();

    char* getBuffer() const { return buffer_; }
    char* getOffsetBuffer() const { return buffer_ ? buffer_ + offset_ : nullptr; }
    unsigned int getOffset() const { return offset_; }
    unsigned int getSize() const { return size_; }
    unsigned int getSeqNum() const { return sequenceNumber_; }
    bool isLast() const { return last_; }
    unsigned int getRemainingSpace() const { return capacity_ > offset_ ? capacity_ - offset_ : 0; }
    unsigned int getRemainingDataSize() const { return size_ > offset_ ? size_ - offset_ : 0; }

    // Moves the offset by n; refused (error line, offset unchanged) when the
    // offset would pass the capacity.
    void incrementOffset(unsigned int n);
    // size = offset, offset = 0; returns the new size.
    unsigned int commit();
    void setLast(bool last);
    // Copies the bytes to the offset, marks the chunk last and commits it;
    // returns the new size. Refused (error line, nothing copied, size
    // unchanged) when the bytes do not fit in the remaining space.
    unsigned int assign(const char* characters, unsigned int length);
    unsigned int assign(const std::string& text);
    // Adopts malloc'd storage of the given length in place of the current one.
    void assignAndOwn(char* storage, unsigned int length);

private:
    void init(unsigned int capacity, unsigned int sequenceNumber);
    bool fits(size_t length) const;

    char* buffer_ = nullptr;
    unsigned int offset_ = 0;
    unsigned int size_ = 0;
    unsigned int sequenceNumber_ = 0;
    unsigned int capacity_ = 0;
    bool last_ = false;
};
