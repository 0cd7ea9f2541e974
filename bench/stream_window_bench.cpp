// The stream engine's WINDOW codec: encoding and decoding one ACK body, the
// per-packet work of every stream packet, against copying its 16 bytes.
// Target: the codec at most 10 times the copy.
#include "uzarvo/uzarvo_stream.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>

namespace {

zarvo_win_info ackWindow()
{
    zarvo_win_info info = {};
    info.type = ZARVO_WIN_ACK;
    info.version = 1;
    info.idCP = 3;
    info.idSP = 4;
    info.seq = 123456;
    info.ack = 654321;
    info.advertisedWindow = 1000;
    return info;
}

void BM_WindowCodec(benchmark::State& state)
{
    zarvo_win_info info = ackWindow();
    std::array<uint8_t, ZARVO_WINDOW_MAX_LENGTH> body{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(info.seq += 1);
        uint16_t length = 0;
        zarvo_stream_encode_window(&info, body.data(), &length);
        zarvo_win_info decoded = {};
        benchmark::DoNotOptimize(zarvo_stream_read_window(body.data(), length, &decoded));
        benchmark::DoNotOptimize(decoded);
    }
}
BENCHMARK(BM_WindowCodec);

// The baseline: the same 16 bytes copied out and back.
void BM_WindowCopyBaseline(benchmark::State& state)
{
    std::array<uint8_t, 16> source{};
    std::array<uint8_t, 16> body{};
    std::array<uint8_t, 16> back{};
    uint32_t seq = 123456;
    for (auto _ : state) {
        benchmark::DoNotOptimize(seq += 1);
        std::memcpy(source.data() + 6, &seq, sizeof seq);
        std::memcpy(body.data(), source.data(), body.size());
        benchmark::ClobberMemory();
        std::memcpy(back.data(), body.data(), back.size());
        benchmark::DoNotOptimize(back);
    }
}
BENCHMARK(BM_WindowCopyBaseline);

} // namespace

BENCHMARK_MAIN();
