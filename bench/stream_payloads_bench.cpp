// Encoding and decoding the two payloads of every stream packet, WINDOW with a
// 14-byte window header and SACK with four ranges, against the same bytes
// written and parsed by hand.
#include "comm/packet/payloadsack.h"
#include "comm/packet/payloadwindow.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>

namespace {

// The readers below use fixed offsets that follow from these 14 bytes and the four ranges, so
// changing either size means changing 4, 18, 22, 32 and 54 with it.
const std::array<uint8_t, 14> windowHeader{0x10, 1, 0, 1, 0, 2, 0, 0, 0, 9, 0, 0, 0, 7};
const zarvo::PayloadSack::Ranges ranges{{10, 20}, {30, 40}, {50, 60}, {70, 80}};

void BM_StreamPayloads(benchmark::State& state)
{
    // One encoding takes 54 of the 64 bytes: 4 + 14 for the window, then 4 + 32 for the ranges.
    // Each iteration overwrites the same bytes.
    std::array<uint8_t, 64> wire{};
    for (auto _ : state) {
        zarvo::OBuffer out(wire.data(), wire.size());
        zarvo::PayloadWindow(windowHeader.data(), windowHeader.size()).encode(out);
        zarvo::PayloadSack(ranges).encode(out);

        // Decoding starts past the 4-byte payload header, since the reader is given the body
        // alone.
        zarvo::IBuffer windowBody(wire.data() + 4, windowHeader.size());
        zarvo::PayloadWindow window(windowBody);
        // The second body starts at 4 + 14 + 4 = 22 and holds four ranges of two 4-byte numbers,
        // 32 bytes.
        zarvo::IBuffer sackBody(wire.data() + 22, 32);
        zarvo::PayloadSack sack(sackBody);
        zarvo::PayloadSack::Ranges decoded;
        sack.getSack(decoded);
        benchmark::DoNotOptimize(window.state());
        benchmark::DoNotOptimize(decoded.data());
    }
}
BENCHMARK(BM_StreamPayloads);

// Stores the highest byte first whatever the host's byte order, so 80 becomes 00 00 00 50.
void putU32(uint8_t* at, uint32_t value)
{
    at[0] = uint8_t(value >> 24);
    at[1] = uint8_t(value >> 16);
    at[2] = uint8_t(value >> 8);
    at[3] = uint8_t(value);
}

uint32_t getU32(const uint8_t* at)
{
    // Widening before the shift matters: a byte of 0x80 or more, promoted to a signed int, would
    // reach the sign bit when shifted by 24.
    return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | at[3];
}

// The baseline: the same work on a byte array, with the same heap copies.
void BM_StreamPayloadsByHand(benchmark::State& state)
{
    std::array<uint8_t, 64> wire{};
    for (auto _ : state) {
        std::vector<uint8_t> windowCopy(windowHeader.begin(), windowHeader.end());
        zarvo::PayloadSack::Ranges sendRanges(ranges);
        uint8_t* at = wire.data();
        *at++ = 0x3D;
        *at++ = 0;
        *at++ = 0;
        *at++ = uint8_t(4 + windowCopy.size());
        std::memcpy(at, windowCopy.data(), windowCopy.size());
        at += windowCopy.size();
        *at++ = 0x41;
        *at++ = 0;
        *at++ = 0;
        *at++ = uint8_t(4 + 8 * sendRanges.size());
        for (const auto& range : sendRanges) {
            putU32(at, range.first);
            putU32(at + 4, range.second);
            at += 8;
        }

        std::vector<uint8_t> window(wire.data() + 4, wire.data() + 18);
        zarvo::PayloadSack::Ranges decoded;
        // Steps through bytes 22 to 54 in eights, giving four pairs.
        for (const uint8_t* p = wire.data() + 22; p < wire.data() + 54; p += 8)
            decoded.emplace_back(getU32(p), getU32(p + 4));
        benchmark::DoNotOptimize(window.data());
        benchmark::DoNotOptimize(decoded.data());
    }
}
BENCHMARK(BM_StreamPayloadsByHand);

} // namespace

BENCHMARK_MAIN();
