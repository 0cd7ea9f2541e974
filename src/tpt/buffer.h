// The bytes of one template source, loaded in chunks and kept whole in memory
// so that the lexer can seek back to any earlier offset (loops re-read their
// bodies).
#pragma once

#include <cstdio>
#include <istream>
#include <string>
#include <vector>

namespace TPT {

class Buffer
{
public:
    // A file that cannot be opened, or that is empty, is an empty source.
    explicit Buffer(const std::string& filename);
    explicit Buffer(std::istream* stream);
    Buffer(const char* data, unsigned length);
    // The loaded bytes of `other` from `start` up to, not including, `end`.
    Buffer(const Buffer& other, unsigned start, unsigned end);
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // Only called while the buffer is not at its end.
    char getnextchar();
    // True (failure) at offset 0.
    bool unget();
    // True (failure) when the offset lies beyond the source.
    bool seek(unsigned offset);
    unsigned offset() const { return offset_; }
    unsigned size() const { return unsigned(data_.size()); }
    explicit operator bool() const { return !atEnd_; }
    void reset();
    void setname(const std::string& name) { name_ = name; }
    const std::string& getname() const { return name_; }
    void enlarge();
    // Throws tptexception "Index out of bounds" past the source.
    char operator[](unsigned index);

private:
    static const unsigned chunkSize = 4096;

    // False when nothing more could be loaded.
    bool loadChunk();

    FILE* file_ = nullptr;
    std::istream* stream_ = nullptr;
    std::string name_;
    std::vector<char> data_;
    unsigned offset_ = 0;
    bool atEnd_ = false;
};

} // namespace TPT
