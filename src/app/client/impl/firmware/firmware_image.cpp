#include "app/client/impl/firmware/firmware_image.h"

#include "app/client/impl/firmware/marshal.h"
#include "app/client/impl/firmware/progress_reporter.h"

#include <algorithm>
#include <cstring>

namespace {

const LittleEndianMarshal littleEndian;
const BigEndianMarshal bigEndian;

// "system.bin": the byte-order mark read least significant byte first, then
// the fields in the order it selects.
constexpr uint32_t systemHeaderLength = 46;
constexpr uint16_t systemLittleEndianMark = 255;
constexpr uint32_t systemCapacityAt = 14;
constexpr uint32_t systemOffsetAt = 26;
constexpr uint32_t systemOffsetSecondPartAt = 30;
constexpr uint32_t systemSizeAt = 34;
constexpr uint32_t systemChecksumAt = 42;

// "bootdata.bin": a byte-order test whose choice also fixes the checksum position.
constexpr uint32_t bootDataHeaderLength = 32;
constexpr uint32_t bootDataBigEndianFrom = 65536;
constexpr uint32_t bootDataBigEndianChecksum = 0xA400;
constexpr uint32_t bootDataLittleEndianChecksum = 0x6028;
constexpr uint32_t bootDataCapacityAt = 8;
constexpr uint32_t bootDataOffsetAt = 20;
constexpr uint32_t bootDataOffsetSecondPartAt = 24;
constexpr uint32_t bootDataSizeAt = 28;

constexpr uint32_t wordSize = 4;
constexpr uint8_t imageFill = 0xFF;

// The checksum word must lie whole inside the image, and the image must be
// whole words, or building it would write or read past its end. It must
// also be one of the words that are added up: patched across two of them
// it would not make the sum 0, and the device would get a broken image.
bool usable(const FirmwareHeader& header)
{
    if (header.imageSize == 0 || header.imageSize % wordSize != 0 || header.imageSize > maxFirmwareImageSize)
        return false;
    const uint64_t lastWord = uint64_t(header.imageOffset) + header.imageSize - wordSize;
    return header.checksumPosition >= header.imageOffset && header.checksumPosition <= lastWord &&
           (header.checksumPosition - header.imageOffset) % wordSize == 0;
}

std::optional<FirmwareHeader> checked(const FirmwareHeader& header)
{
    if (!usable(header))
        return std::nullopt;
    return header;
}

} // namespace

std::optional<FirmwareHeader> readSystemHeader(const uint8_t* bytes, uint32_t length)
{
    if (length < systemHeaderLength)
        return std::nullopt;
    FirmwareHeader header;
    header.marshal = littleEndian.readUint16(bytes, 0) == systemLittleEndianMark
                         ? static_cast<const Marshal*>(&littleEndian)
                         : &bigEndian;
    const Marshal& m = *header.marshal;
    header.capacity = m.readUint32(bytes, systemCapacityAt);
    header.imageOffset = m.readUint32(bytes, systemOffsetAt) + m.readUint32(bytes, systemOffsetSecondPartAt);
    header.imageSize = m.readUint32(bytes, systemSizeAt);
    header.checksumPosition = m.readUint32(bytes, systemChecksumAt);
    return checked(header);
}

std::optional<FirmwareHeader> readBootDataHeader(const uint8_t* bytes, uint32_t length)
{
    if (length < bootDataHeaderLength)
        return std::nullopt;
    FirmwareHeader header;
    if (littleEndian.readUint32(bytes, 0) >= bootDataBigEndianFrom) {
        header.marshal = &bigEndian;
        header.checksumPosition = bootDataBigEndianChecksum;
    } else {
        header.marshal = &littleEndian;
        header.checksumPosition = bootDataLittleEndianChecksum;
    }
    const Marshal& m = *header.marshal;
    header.capacity = m.readUint32(bytes, bootDataCapacityAt);
    header.imageOffset = m.readUint32(bytes, bootDataOffsetAt) + m.readUint32(bytes, bootDataOffsetSecondPartAt);
    header.imageSize = m.readUint32(bytes, bootDataSizeAt);
    return checked(header);
}

int32_t firmwareLengthFault(const FirmwareHeader& header, uint32_t length)
{
    if (length > header.capacity)
        return firmwareLongerThanCapacity;
    if (length < header.imageOffset)
        return firmwareShorterThanOffset;
    return 0;
}

std::vector<uint8_t> buildFirmwareImage(const FirmwareHeader& header, const uint8_t* firmware, uint32_t length)
{
    std::vector<uint8_t> image(header.imageSize, imageFill);
    const uint32_t copied = std::min(length - header.imageOffset, header.imageSize);
    if (copied > 0)
        std::memcpy(image.data(), firmware + header.imageOffset, copied);

    const Marshal& m = *header.marshal;
    uint32_t sum = 0;
    for (uint32_t offset = 0; offset < header.imageSize; offset += wordSize)
        sum += m.readUint32(image.data(), offset);
    m.writeUint32(image.data(), header.checksumPosition - header.imageOffset, 0u - sum);
    return image;
}
