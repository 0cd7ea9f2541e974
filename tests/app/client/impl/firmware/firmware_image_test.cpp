// The header files of a device and the image cut from a firmware file: byte
// orders, field positions, refused headers, and known images with their checksum.
#include "app/client/impl/firmware/firmware_image.h"

#include "app/client/impl/firmware/marshal.h"

#include "firmware_headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace zarvo::test;

// The reader picks the byte order by pointing the header at a marshal, so the order is recovered
// from that object's dynamic type. A null marshal would also give false here and pass as
// little-endian.
bool isBigEndian(const FirmwareHeader& header)
{
    return dynamic_cast<const BigEndianMarshal*>(header.marshal) != nullptr;
}

// Rows for refused headers stop after usable. The defaulted fields exist so they can, and are
// compared only when a header comes back.
struct HeaderCase
{
    const char* name;
    Bytes bytes;
    bool bootData;
    bool usable;
    // What a usable header holds.
    bool bigEndian = false;
    uint32_t capacity = 0;
    // The sum of both offset fields, modulo 2^32: 0x100 + 0x20 gives 0x120, and 0xFFFFFFF0 + 0x20
    // gives 0x10.
    uint32_t offset = 0;
    uint32_t size = 0;
    // A position in the firmware file, not in the image. Boot data files carry no such field: the
    // expected position follows from the byte order alone, 0xA400 for big-endian and 0x6028 for
    // little-endian, wherever the image starts.
    uint32_t checksum = 0;
};

TEST(FirmwareHeaderTest, ByteOrderFieldsAndRefusals)
{
    const Fields le{0x10000, 0x100, 0x20, 0x40, 0x124};
    // The checksum word must lie wholly inside the image, a multiple of 4 bytes from its start.
    // With offset 8 and size 16, position 20 is the last word, while 21 and 10 are refused. Boot
    // data offset 0x6021 is refused because 0x6028 is then 7 bytes in. The lengths 45 and 31 each
    // cut the last byte off the final field.
    const HeaderCase cases[] = {
        {"system: FF 00 is little-endian", systemBin(0xFF, 0x00, false, le), false, true, false, 0x10000, 0x120, 0x40, 0x124},
        {"system: 00 FF is big-endian", systemBin(0x00, 0xFF, true, le), false, true, true, 0x10000, 0x120, 0x40, 0x124},
        {"system: any other mark is big-endian", systemBin(0x12, 0x34, true, le), false, true, true, 0x10000, 0x120, 0x40, 0x124},
        {"system: the offset sum wraps", systemBin(0xFF, 0, false, {100, 0xFFFFFFF0, 0x20, 16, 0x10}), false, true, false, 100, 0x10, 16, 0x10},
        {"system: checksum in the last word", systemBin(0xFF, 0, false, {100, 8, 0, 16, 20}), false, true, false, 100, 8, 16, 20},
        {"bootdata: 00 00 01 00 is big-endian, checksum 0xA400",
         bootDataBin({0, 0, 1, 0}, true, {0x20000, 0xA000, 0, 0x1000, 0}), true, true, true, 0x20000, 0xA000, 0x1000, 0xA400},
        {"bootdata: below 65536 is little-endian, checksum 0x6028",
         bootDataBin({0xFF, 0xFF, 0, 0}, false, {0x20000, 0x6000, 0x20, 0x100, 0}), true, true, false, 0x20000, 0x6020, 0x100, 0x6028},
        {"system: 45 bytes", systemBin(0xFF, 0, false, le, 45), false, false},
        {"bootdata: 31 bytes", bootDataBin({0, 0, 0, 0}, false, {0x20000, 0x6000, 0, 0x100, 0}, 31), true, false},
        {"size 0", systemBin(0xFF, 0, false, {100, 8, 0, 0, 8}), false, false},
        {"size 6", systemBin(0xFF, 0, false, {100, 8, 0, 6, 8}), false, false},
        {"size above the bound", systemBin(0xFF, 0, false, {100, 0, 0, maxFirmwareImageSize + 4, 0}), false, false},
        {"checksum before the offset", systemBin(0xFF, 0, false, {100, 8, 0, 16, 4}), false, false},
        {"checksum at offset + size - 3", systemBin(0xFF, 0, false, {100, 8, 0, 16, 21}), false, false},
        {"checksum across two words of the image", systemBin(0xFF, 0, false, {100, 8, 0, 16, 10}), false, false},
        {"bootdata: checksum across two words", bootDataBin({0, 0, 0, 0}, false, {0x20000, 0x6021, 0, 0x100, 0}), true, false},
        {"bootdata: checksum outside the image", bootDataBin({0, 0, 0, 0}, false, {0x20000, 0x7000, 0, 0x100, 0}), true, false},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto header = c.bootData ? readBootDataHeader(c.bytes.data(), uint32_t(c.bytes.size()))
                                       : readSystemHeader(c.bytes.data(), uint32_t(c.bytes.size()));
        // A mismatch ends the whole test, so only rows that expect a refusal reach the continue
        // below.
        ASSERT_EQ(header.has_value(), c.usable);
        if (!header)
            continue;
        EXPECT_EQ(isBigEndian(*header), c.bigEndian);
        EXPECT_EQ(header->capacity, c.capacity);
        EXPECT_EQ(header->imageOffset, c.offset);
        EXPECT_EQ(header->imageSize, c.size);
        EXPECT_EQ(header->checksumPosition, c.checksum);
    }
}

FirmwareHeader header(bool bigEndian, uint32_t capacity, uint32_t offset, uint32_t size, uint32_t checksum)
{
    // Static because the returned header keeps only a pointer to its marshal, which must outlive
    // this call.
    static const LittleEndianMarshal little;
    static const BigEndianMarshal big;
    return {bigEndian ? static_cast<const Marshal*>(&big) : &little, capacity, offset, size, checksum};
}

struct ImageCase
{
    const char* name;
    FirmwareHeader header;
    // The leading 9s lie before the offset, so none may turn up in the image.
    Bytes firmware;
    Bytes image;
};

TEST(FirmwareImageTest, KnownImagesWithTheirChecksum)
{
    // The checksum word becomes the negated sum of all words, its own old value included. Words
    // 16, 0, 32 add up to 0x30, so 0xFFFFFFD0 is stored. In the third row 1 + 0xFFFF0002 +
    // 0xFFFFFFFF wraps to 0xFFFF0002, which gives 0x0000FFFE.
    const ImageCase cases[] = {
        {"little-endian words 16, 0, 32",
         header(false, 100, 4, 12, 8),
         {9, 9, 9, 9, 0x10, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0},
         {0x10, 0, 0, 0, 0xD0, 0xFF, 0xFF, 0xFF, 0x20, 0, 0, 0}},
        {"big-endian words 16, 0, 32",
         header(true, 100, 4, 12, 8),
         {9, 9, 9, 9, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0x20},
         {0, 0, 0, 0x10, 0xFF, 0xFF, 0xFF, 0xD0, 0, 0, 0, 0x20}},
        {"a file ending inside the image: the 0xFF fill counts in the sum",
         header(false, 100, 4, 12, 12),
         {9, 9, 9, 9, 1, 0, 0, 0, 2, 0},
         {1, 0, 0, 0, 2, 0, 0xFF, 0xFF, 0xFE, 0xFF, 0, 0}},
        {"a file ending at the offset: all 0xFF but the checksum",
         header(false, 100, 4, 8, 8),
         {9, 9, 9, 9},
         {0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0}},
    };
    for (const ImageCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(buildFirmwareImage(c.header, c.firmware.data(), uint32_t(c.firmware.size())), c.image);
    }
}

TEST(FirmwareImageTest, ThePatchedWordsAddUpToZeroWhenTheChecksumWordWasZero)
{
    Bytes firmware(4096 + 64);
    for (size_t i = 0; i < firmware.size(); ++i)
        firmware[i] = uint8_t(i * 131 + 7);
    const uint32_t offset = 64;
    const uint32_t checksum = offset + 1024;
    // The old value counts in the sum, so a nonzero word here would leave the patched total at
    // minus that value instead of 0.
    std::fill(firmware.begin() + checksum, firmware.begin() + checksum + 4, 0);
    const Bytes image = buildFirmwareImage(header(false, 8192, offset, 4096, checksum), firmware.data(),
                                           uint32_t(firmware.size()));
    uint32_t sum = 0;
    // Words are put together by hand, so the check does not lean on the marshal under test.
    for (size_t at = 0; at < image.size(); at += 4)
        sum += uint32_t(image[at]) | uint32_t(image[at + 1]) << 8 | uint32_t(image[at + 2]) << 16 |
               uint32_t(image[at + 3]) << 24;
    EXPECT_EQ(sum, 0u);
}

TEST(FirmwareImageTest, TheFirmwareLengthAgainstCapacityAndOffset)
{
    // Both limits are inclusive: 100 bytes just fit the capacity, and 40 bytes reach the offset
    // although they hold no image byte.
    const FirmwareHeader h = header(false, 100, 40, 8, 40);
    const struct
    {
        uint32_t length;
        int32_t fault;
    } cases[] = {{100, 0}, {101, 3}, {40, 0}, {39, 2}};
    for (const auto& c : cases)
        EXPECT_EQ(firmwareLengthFault(h, c.length), c.fault) << "length " << c.length;
}

} // namespace
