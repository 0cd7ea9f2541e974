// Encoding and decoding one fixed record through the byte buffers, against
// the same record written and read with memcpy and byte swaps.
#include "util/buffer.h"

#include <benchmark/benchmark.h>

#include <endian.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// The fields are encoded one by one, never as a block: the compiler may put padding between them,
// and text keeps its characters behind a pointer or in its own storage.
struct Record
{
    uint8_t a;
    uint16_t b;
    uint32_t c;
    uint64_t d;
    uint8_t run[16];
    std::string text;
};

Record sampleRecord()
{
    // The empty braces zero run, which the loop then fills with 0 to 15. The 20 characters of text
    // are the last term of recordSize, so the two must change together.
    Record record{0x12, 0x3456, 0x789ABCDE, 0x0123456789ABCDEFULL, {}, std::string(20, 't')};
    for (int i = 0; i < 16; ++i)
        record.run[i] = static_cast<uint8_t>(i);
    return record;
}

// 53 bytes: the four integers, run, a 2-byte length and the characters of text. It must stay
// within the 64 bytes of storage in both benchmarks.
constexpr size_t recordSize = 1 + 2 + 4 + 8 + 16 + 2 + 20;

// Before each encoding: the fields count as changed, so that the compiler
// cannot encode a record it knows.
void hideFields(Record& record)
{
    benchmark::DoNotOptimize(record.a);
    benchmark::DoNotOptimize(record.b);
    benchmark::DoNotOptimize(record.c);
    benchmark::DoNotOptimize(record.d);
    benchmark::DoNotOptimize(record.run);
    benchmark::DoNotOptimize(record.text);
}

// Between encoding and decoding: the bytes are really written and read back,
// not handed from the one to the other in registers.
void passThroughMemory(uint8_t* storage)
{
    // Handing over the pointer lets the array escape, so that the clobber after it also covers the
    // bytes it points to.
    benchmark::DoNotOptimize(storage);
    benchmark::ClobberMemory();
}

// After each decoding: every decoded value counts as used.
void keepDecoded(Record& decoded)
{
    benchmark::DoNotOptimize(decoded.a);
    benchmark::DoNotOptimize(decoded.b);
    benchmark::DoNotOptimize(decoded.c);
    benchmark::DoNotOptimize(decoded.d);
    benchmark::DoNotOptimize(decoded.run);
    benchmark::DoNotOptimize(decoded.text);
    benchmark::ClobberMemory();
}

void BM_BufferEncodeDecode(benchmark::State& state)
{
    Record record = sampleRecord();
    uint8_t storage[64];
    Record decoded;
    for (auto _ : state) {
        hideFields(record);
        zarvo::OBuffer out(storage, sizeof storage);
        // The first write that returns false stops the chain, and ok then keeps the reads below
        // from starting.
        bool ok = out.write(record.a) && out.write(record.b) && out.write(record.c)
            && out.write(record.d) && out.write(record.run, sizeof record.run)
            && out.writeStringWithLength(record.text);
        passThroughMemory(storage);
        zarvo::IBuffer in(out);
        ok = ok && in.read(decoded.a) && in.read(decoded.b) && in.read(decoded.c) && in.read(decoded.d)
            && in.read(decoded.run, sizeof decoded.run) && in.readStringWithLength(decoded.text);
        benchmark::DoNotOptimize(ok);
        keepDecoded(decoded);
    }
    state.SetBytesProcessed(state.iterations() * recordSize);
}
BENCHMARK(BM_BufferEncodeDecode);

// Copies value in its memory order and returns the position after it. memcpy is needed because the
// fields are unaligned: b lands at offset 1, c at 3 and d at 7. T decides how many bytes are
// written, so the argument must have exactly the field's width.
template <typename T>
uint8_t* put(uint8_t* p, T value)
{
    std::memcpy(p, &value, sizeof value);
    return p + sizeof value;
}

// The counterpart of put: the type of the destination decides how many bytes are taken.
template <typename T>
const uint8_t* get(const uint8_t* p, T& value)
{
    std::memcpy(&value, p, sizeof value);
    return p + sizeof value;
}

void BM_RawEncodeDecode(benchmark::State& state)
{
    Record record = sampleRecord();
    uint8_t storage[64];
    Record decoded;
    for (auto _ : state) {
        hideFields(record);
        uint8_t* p = storage;
        p = put(p, record.a);
        // Integers travel most significant byte first, so 0x3456 becomes 0x34, 0x56 on any host.
        p = put(p, htobe16(record.b));
        p = put(p, htobe32(record.c));
        p = put(p, htobe64(record.d));
        std::memcpy(p, record.run, sizeof record.run);
        p += sizeof record.run;
        // The length goes ahead of the characters, 20 as 0x00, 0x14. Two bytes limit the text to
        // 65535 characters.
        p = put(p, htobe16(static_cast<uint16_t>(record.text.size())));
        std::memcpy(p, record.text.data(), record.text.size());
        passThroughMemory(storage);

        const uint8_t* q = storage;
        // These hold the values still in big-endian order; they are swapped only on the way into
        // decoded.
        uint16_t b, length;
        uint32_t c;
        uint64_t d;
        q = get(q, decoded.a);
        q = get(q, b);
        q = get(q, c);
        q = get(q, d);
        decoded.b = be16toh(b);
        decoded.c = be32toh(c);
        decoded.d = be64toh(d);
        std::memcpy(decoded.run, q, sizeof decoded.run);
        q += sizeof decoded.run;
        q = get(q, length);
        // Here q stands at offset 33, after 1 + 2 + 4 + 8 + 16 + 2 bytes, and the 20 characters
        // end at 53.
        decoded.text.assign(reinterpret_cast<const char*>(q), be16toh(length));
        keepDecoded(decoded);
    }
    // One iteration counts the record once, though it is both written and read, as in the other
    // benchmark.
    state.SetBytesProcessed(state.iterations() * recordSize);
}
BENCHMARK(BM_RawEncodeDecode);

} // namespace

BENCHMARK_MAIN();
