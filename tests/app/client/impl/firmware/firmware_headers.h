// Header files as devices give them, written field by field in either byte
// order, for the tests of the header reader and of the updater.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace zarvo {
namespace test {

using Bytes = std::vector<uint8_t>;

inline void put32(Bytes& bytes, size_t at, uint32_t value, bool bigEndian)
{
    for (size_t i = 0; i < 4; ++i)
        bytes[at + (bigEndian ? 3 - i : i)] = uint8_t(value >> (8 * i));
}

struct Fields
{
    uint32_t capacity;
    uint32_t offset1;
    uint32_t offset2;
    uint32_t size;
    uint32_t checksum;
};

inline Bytes systemBin(uint8_t mark0, uint8_t mark1, bool bigEndian, const Fields& f, size_t length = 46)
{
    Bytes bytes(std::max<size_t>(length, 46), 0xEE);
    bytes[0] = mark0;
    bytes[1] = mark1;
    put32(bytes, 14, f.capacity, bigEndian);
    put32(bytes, 26, f.offset1, bigEndian);
    put32(bytes, 30, f.offset2, bigEndian);
    put32(bytes, 34, f.size, bigEndian);
    put32(bytes, 42, f.checksum, bigEndian);
    bytes.resize(length);
    return bytes;
}

inline Bytes bootDataBin(const Bytes& test, bool bigEndian, const Fields& f, size_t length = 32)
{
    Bytes bytes(std::max<size_t>(length, 32), 0xEE);
    std::copy(test.begin(), test.end(), bytes.begin());
    put32(bytes, 8, f.capacity, bigEndian);
    put32(bytes, 20, f.offset1, bigEndian);
    put32(bytes, 24, f.offset2, bigEndian);
    put32(bytes, 28, f.size, bigEndian);
    bytes.resize(length);
    return bytes;
}

} // namespace test
} // namespace zarvo
