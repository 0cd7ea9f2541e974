// The TFTP client's wait for a reply that never comes: the process's CPU time
// over the wall time of a 1,000 ms receive, against a wait of the same length
// that asks the socket for waiting bytes without a pause, in the same run.
#include "app/client/impl/firmware/tftp_client.h"

#include <benchmark/benchmark.h>

#include <time.h>

#include <array>
#include <chrono>

namespace {

constexpr uint32_t kWaitMs = 1000;

double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Runs one wait per iteration and reports CPU time over wall time.
template <typename Wait> void measure(benchmark::State& state, Wait wait)
{
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        const double cpuStart = processCpuSeconds();
        const auto wallStart = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(wait());
        cpu += processCpuSeconds() - cpuStart;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    }
    state.counters["cpu_over_wall"] = cpu / wall;
}

const auto server = boost::asio::ip::make_address_v4("127.0.0.1");

void BM_TftpSilentReceive(benchmark::State& state)
{
    boost::asio::io_context io;
    TftpClient client(io, server);
    std::array<uint8_t, TftpClient::replyLimit> reply{};
    measure(state, [&] { return client.receive(reply.data(), uint16_t(reply.size()), kWaitMs); });
}
BENCHMARK(BM_TftpSilentReceive)->Iterations(3)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: the socket's count of waiting bytes asked again and again
// until the same time is up.
void BM_BusyPollSilentReceive(benchmark::State& state)
{
    boost::asio::io_context io;
    boost::asio::ip::udp::socket socket(io, boost::asio::ip::udp::v4());
    measure(state, [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        size_t waiting = 0;
        while (waiting == 0 && std::chrono::steady_clock::now() < deadline)
            waiting = socket.available();
        return waiting;
    });
}
BENCHMARK(BM_BusyPollSilentReceive)->Iterations(3)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
