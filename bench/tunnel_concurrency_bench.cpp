// Many connections through one tunnel at once, each echoing 64 KiB through
// a TCP echo service on 127.0.0.1, beside the kernel's TCP straight to the
// same echo service in the same repetition:
//   BM_TunnelConcurrentEcho/200: the tunnel's time at most 10x kernel TCP's
//     (counter x_tcp), and no connection waits more than 1 s for data once
//     its first byte came back (counter longest_wait_ms).
// Every client connects at once, writes its 64 KiB whole and reads the echo
// back until it has all of it; each checks what came back byte for byte.
// Kernel TCP's 200 echoes take some 20 ms, short enough for one scheduling
// hiccup on a shared machine to halve or double them; each repetition runs
// them several times and compares with their median. Each repetition opens a
// new tunnel, whose first burst goes before the timed one: cold_s is its
// time and cold_x_warm its ratio to the timed burst's, at most 1.5. In the
// first repetition it is the process's first burst, whose pages (the
// streams' windows, the pumps' buffers) all come fresh from the system; for
// that figure in three runs, run the program three times with
// --benchmark_repetitions=1.
// Further counters: tcp_s (kernel TCP's median time), first_byte_max_ms (the
// longest time from a client's connect to its first echoed byte through the
// tunnel) and tcp_longest_wait_ms (the longest wait for data in kernel TCP's
// median run), and
// udp_rcvbuf_errors: the datagrams this namespace's UDP sockets dropped for
// a full receive buffer while the tunnel's clients ran.
#include "bench_configuration.h"
#include "support/loopback_tunnel.h"
#include "support/concurrent_echo.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

const size_t echoedPerConnection = 64u << 10;
// Far beyond what a healthy run takes: a stalled run ends with an error.
const std::chrono::seconds concurrentEchoLimit(300);
// An odd count, so that the median is one of the runs.
const int kernelRunsPerRepetition = 5;

// The Udp RcvbufErrors count of /proc/net/snmp; 0 where it cannot be read.
double udpReceiveBufferErrors()
{
    std::ifstream snmp("/proc/net/snmp");
    std::string line;
    std::vector<std::string> names;
    while (std::getline(snmp, line)) {
        if (line.compare(0, 4, "Udp:") != 0)
            continue;
        std::istringstream fields(line.substr(4));
        std::vector<std::string> words{std::istream_iterator<std::string>(fields), {}};
        if (names.empty()) {
            names = words;
            continue;
        }
        for (size_t k = 0; k < names.size() && k < words.size(); ++k)
            if (names[k] == "RcvbufErrors")
                return std::stod(words[k]);
        return 0;
    }
    return 0;
}

// The run of median time among kernelRunsPerRepetition; not exact when any run was not.
zarvo::ConcurrentEcho medianKernelEcho(uint16_t port, int clients)
{
    std::vector<zarvo::ConcurrentEcho> runs;
    for (int k = 0; k < kernelRunsPerRepetition; ++k)
        runs.push_back(zarvo::echoAtOnce(port, clients, echoedPerConnection, concurrentEchoLimit));
    const bool allExact =
        std::all_of(runs.begin(), runs.end(), [](const zarvo::ConcurrentEcho& run) { return run.allExact; });
    auto median = runs.begin() + runs.size() / 2;
    const auto faster = [](const zarvo::ConcurrentEcho& a, const zarvo::ConcurrentEcho& b) {
        return a.seconds < b.seconds;
    };
    std::nth_element(runs.begin(), median, runs.end(), faster);
    zarvo::ConcurrentEcho result = *median;
    result.allExact = allExact;
    return result;
}

void BM_TunnelConcurrentEcho(benchmark::State& state)
{
    readConfiguration();
    const int clients = static_cast<int>(state.range(0));
    zarvo::TcpEchoService echo;
    zarvo::LoopbackTunnel tunnel(echo.port());
    if (!tunnel.ready()) {
        state.SkipWithError("the tunnel did not listen");
        return;
    }
    const zarvo::ConcurrentEcho cold =
        zarvo::echoAtOnce(tunnel.port(), clients, echoedPerConnection, concurrentEchoLimit);
    if (!cold.allExact) {
        state.SkipWithError("an echo through the tunnel was not exact or not complete");
        return;
    }
    for (auto _ : state) {
        const zarvo::ConcurrentEcho kernel = medianKernelEcho(echo.port(), clients);
        const double dropsBefore = udpReceiveBufferErrors();
        const zarvo::ConcurrentEcho tunnelled =
            zarvo::echoAtOnce(tunnel.port(), clients, echoedPerConnection, concurrentEchoLimit);
        const double drops = udpReceiveBufferErrors() - dropsBefore;
        if (!kernel.allExact || !tunnelled.allExact) {
            state.SkipWithError(kernel.allExact ? "an echo through the tunnel was not exact or not complete"
                                                : "an echo over TCP was not exact");
            return;
        }
        state.SetIterationTime(tunnelled.seconds);
        state.counters["tcp_s"] = kernel.seconds;
        state.counters["x_tcp"] = tunnelled.seconds / kernel.seconds;
        state.counters["cold_s"] = cold.seconds;
        state.counters["cold_x_warm"] = cold.seconds / tunnelled.seconds;
        state.counters["first_byte_max_ms"] = tunnelled.firstByteMaxMs;
        state.counters["longest_wait_ms"] = tunnelled.longestWaitMs;
        state.counters["tcp_longest_wait_ms"] = kernel.longestWaitMs;
        state.counters["udp_rcvbuf_errors"] = drops;
    }
}
BENCHMARK(BM_TunnelConcurrentEcho)
    ->Arg(200)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
