// Fuzz target: the header file a device gives over TFTP before a firmware
// update, and the image cut from a firmware file as that header says. The
// first byte picks "system.bin" (even) or "bootdata.bin" (odd), the second
// is the header's length, the header's bytes follow and the rest is the
// firmware file. A header that is accepted must describe an image that can
// be built; the image must be the file's bytes from the offset, 0xFF past
// the file's end, with the checksum word patched so that its words add up to
// 0 exactly when that word was 0. Any broken promise aborts.
#include "app/client/impl/firmware/firmware_image.h"
#include "app/client/impl/firmware/marshal.h"
#include "fuzz_check.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

namespace {

constexpr uint32_t wordSize = 4;
constexpr uint8_t imageFill = 0xFF;
// Images above this size are not built here, only so that runs stay fast;
// the size limit of the reader itself is checked for every header.
constexpr uint32_t largestImageBuilt = 1 << 20;

using zarvo_fuzz::check;

void checkUsable(const FirmwareHeader& header)
{
    check(header.marshal != nullptr);
    check(header.imageSize > 0 && header.imageSize % wordSize == 0 && header.imageSize <= maxFirmwareImageSize);
    check(header.checksumPosition >= header.imageOffset);
    check(uint64_t(header.checksumPosition) + wordSize <= uint64_t(header.imageOffset) + header.imageSize);
}

// The image before its checksum word is patched.
uint8_t unpatchedByte(const FirmwareHeader& header, const uint8_t* firmware, uint32_t length, uint32_t i)
{
    const uint64_t at = uint64_t(header.imageOffset) + i;
    return at < length ? firmware[at] : imageFill;
}

void checkImage(const FirmwareHeader& header, const uint8_t* firmware, uint32_t length)
{
    const std::vector<uint8_t> image = buildFirmwareImage(header, firmware, length);
    check(image.size() == header.imageSize);
    const uint32_t checksumAt = header.checksumPosition - header.imageOffset;
    uint32_t wordWas = 0;
    for (uint32_t i = 0; i < wordSize; ++i)
        wordWas |= unpatchedByte(header, firmware, length, checksumAt + i);
    for (uint32_t i = 0; i < image.size(); ++i)
        check(i - checksumAt < wordSize || image[i] == unpatchedByte(header, firmware, length, i));
    uint32_t sum = 0;
    for (uint32_t offset = 0; offset < image.size(); offset += wordSize)
        sum += header.marshal->readUint32(image.data(), offset);
    check((sum == 0) == (wordWas == 0));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const bool system = data[0] % 2 == 0;
    const uint32_t headerLength = std::min<uint32_t>(data[1], uint32_t(size - 2));
    const uint8_t* headerBytes = data + 2;
    const std::optional<FirmwareHeader> header =
        system ? readSystemHeader(headerBytes, headerLength) : readBootDataHeader(headerBytes, headerLength);
    if (!header)
        return 0;
    checkUsable(*header);

    const uint8_t* firmware = headerBytes + headerLength;
    const uint32_t length = uint32_t(size - 2 - headerLength);
    const int32_t fault = firmwareLengthFault(*header, length);
    check((fault != 0) == (length > header->capacity || length < header->imageOffset));
    if (fault == 0 && header->imageSize <= largestImageBuilt)
        checkImage(*header, firmware, length);
    return 0;
}
