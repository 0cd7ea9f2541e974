// The header files a device gives over TFTP ("system.bin", "bootdata.bin")
// and the application image cut from a firmware file as such a header says.
// The header bytes come from the network: a header is checked here, before
// any image is allocated or indexed at its values.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

class Marshal;

struct FirmwareHeader
{
    // The byte order of the header and of the image's words; a static object.
    const Marshal* marshal = nullptr;
    // The largest firmware file the device accepts, in bytes.
    uint32_t capacity = 0;
    // Where the image starts in the firmware file (wrapped modulo 2^32).
    uint32_t imageOffset = 0;
    uint32_t imageSize = 0;
    // Where the checksum word lies, counted from the start of the firmware file.
    uint32_t checksumPosition = 0;
};

// The largest image accepted: the image is allocated at the size the device
// names, so an untrusted header must not choose any size it likes.
constexpr uint32_t maxFirmwareImageSize = 64 * 1024 * 1024;

// Empty when the header is too short or its values are unusable.
std::optional<FirmwareHeader> readSystemHeader(const uint8_t* bytes, uint32_t length);
std::optional<FirmwareHeader> readBootDataHeader(const uint8_t* bytes, uint32_t length);

// Why a firmware file of `length` bytes does not fit the header; 0 when it fits.
int32_t firmwareLengthFault(const FirmwareHeader& header, uint32_t length);

// The image with its checksum word patched in, so that its words add up to
// 0 when that word was 0 in the file. Bytes past the file's end are 0xFF.
// Needs a usable header and a firmware file that fits it.
std::vector<uint8_t> buildFirmwareImage(const FirmwareHeader& header, const uint8_t* firmware,
                                        uint32_t length);
