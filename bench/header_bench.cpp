// Decoding and re-encoding an 18-byte DATA header, against a hand-written
// big-endian parse and write of the same bytes.
#include "comm/packet/header.h"

#include <benchmark/benchmark.h>

#include <endian.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace {

// cp, sp, DATA, version 2, retrans 0, flags 0x40, sequence, total length 18, tag.
const std::array<uint8_t, 18> dataHeader = {0, 0, 0, 7, 0, 0, 0, 9, 22, 2,
                                            0, 0x40, 0, 5, 0, 18, 0x01, 0x03};

struct Plain
{
    uint32_t cp, sp;
    uint8_t type, version, retrans, flags;
    uint16_t sequence, length, tag;
};

template <typename T>
T loadBig(const uint8_t* p)
{
    T value;
    std::memcpy(&value, p, sizeof value);
    return sizeof(T) == 2 ? T(be16toh(uint16_t(value))) : T(be32toh(uint32_t(value)));
}

template <typename T>
void storeBig(uint8_t* p, T value)
{
    T big = sizeof(T) == 2 ? T(htobe16(uint16_t(value))) : T(htobe32(uint32_t(value)));
    std::memcpy(p, &big, sizeof big);
}

// The parsed fields are a result of their own: without this the compiler
// merges each load, swap, swap and store into a plain copy. Field by field,
// so that they may stay in registers as a hand-written parser keeps them.
void observe(Plain& h)
{
    benchmark::DoNotOptimize(h.cp);
    benchmark::DoNotOptimize(h.sp);
    benchmark::DoNotOptimize(h.type);
    benchmark::DoNotOptimize(h.version);
    benchmark::DoNotOptimize(h.retrans);
    benchmark::DoNotOptimize(h.flags);
    benchmark::DoNotOptimize(h.sequence);
    benchmark::DoNotOptimize(h.length);
    benchmark::DoNotOptimize(h.tag);
}

void BM_HeaderDecodeEncode(benchmark::State& state)
{
    std::array<uint8_t, 18> out{};
    for (auto _ : state) {
        const uint8_t* p = dataHeader.data();
        benchmark::DoNotOptimize(p);
        zarvo::IBuffer in(p, dataHeader.size());
        zarvo::Header header;
        bool ok = header.decode(in);
        benchmark::DoNotOptimize(header);
        zarvo::OBuffer writer(out.data(), out.size());
        ok = ok && header.encode(writer);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_HeaderDecodeEncodeBaseline(benchmark::State& state)
{
    std::array<uint8_t, 18> out{};
    for (auto _ : state) {
        const uint8_t* p = dataHeader.data();
        benchmark::DoNotOptimize(p);
        Plain h{loadBig<uint32_t>(p), loadBig<uint32_t>(p + 4), p[8], p[9], p[10], p[11],
                loadBig<uint16_t>(p + 12), loadBig<uint16_t>(p + 14), 0};
        bool ok = h.length == dataHeader.size();
        if (h.flags & 0x40)
            h.tag = loadBig<uint16_t>(p + 16);
        observe(h);
        uint8_t* q = out.data();
        storeBig(q, h.cp);
        storeBig(q + 4, h.sp);
        q[8] = h.type;
        q[9] = h.version;
        q[10] = h.retrans;
        q[11] = h.flags;
        storeBig(q + 12, h.sequence);
        storeBig(q + 14, h.length);
        storeBig(q + 16, h.tag);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out.data());
    }
}

BENCHMARK(BM_HeaderDecodeEncode);
BENCHMARK(BM_HeaderDecodeEncodeBaseline);

} // namespace

BENCHMARK_MAIN();
