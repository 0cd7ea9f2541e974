// Caller-side cost of log statements, each against a baseline in the same run:
// a disabled statement against a relaxed atomic load and a branch, an enabled
// one against formatting the same header and text into an ostringstream.
// And the log thread's own processor time per line when lines come one every
// millisecond, against its time per line in bursts and against the time a
// bare thread takes to be woken by a condition variable at the same pace.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/log.h"
#include "base/logoutput.h"

ZARVO_LOG_MODULE(APP_TEST);

namespace {

std::atomic<uint32_t> baselineMask{0x107};

void BM_DisabledBaseline(benchmark::State& state)
{
    for (auto _ : state) {
        if (baselineMask.load(std::memory_order_relaxed) & zarvo::LogMask::trace)
            benchmark::DoNotOptimize(state.iterations());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DisabledBaseline)->Threads(1)->Threads(8);

void BM_LogStatementDisabled(benchmark::State& state)
{
    for (auto _ : state) {
        ZLOG_TRACE << "value " << state.iterations();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LogStatementDisabled)->Threads(1)->Threads(8);

class NullOutput : public zarvo::LogOutput
{
public:
    NullOutput() : LogOutput("null") {}
    void print(zarvo::LogMask::log_t, const boost::posix_time::ptime&, const std::string& stamp,
               const std::string& text) override
    {
        benchmark::DoNotOptimize(stamp.data());
        benchmark::DoNotOptimize(text.data());
    }
};

void BM_EnabledBaseline(benchmark::State& state)
{
    for (auto _ : state) {
        std::ostringstream os;
        os << " {" << std::setfill('0') << std::setw(16)
           << reinterpret_cast<const void*>(pthread_self()) << "} [" << std::setfill('_')
           << std::setw(10) << "APP_TEST" << "," << std::left << std::setw(5) << "info"
           << "] " << std::right << std::setfill(' ') << "log_bench.cpp" << "(" << __LINE__
           << "): ";
        os << std::string(76 - static_cast<size_t>(os.tellp()), ' ');
        os << "value " << state.iterations();
        benchmark::DoNotOptimize(os.str());
    }
}
BENCHMARK(BM_EnabledBaseline);

void BM_LogStatementEnabled(benchmark::State& state)
{
    zarvo::LogHandle::stop();
    zarvo::LogHandle::start();
    zarvo::Log::enableString("app_test.info", __FILE__, __LINE__);
    ZARVO_LOG_HANDLE.install(new NullOutput(), true, __FILE__, __LINE__);
    for (auto _ : state)
        ZLOG_INFO << "value " << state.iterations();
    zarvo::LogHandle::stop();
    zarvo::LogHandle::start();
}
BENCHMARK(BM_LogStatementEnabled);

// Counts its lines and remembers the thread that writes them: the log thread.
class CountingOutput : public zarvo::LogOutput
{
public:
    CountingOutput() : LogOutput("counting") {}
    void print(zarvo::LogMask::log_t, const boost::posix_time::ptime&, const std::string& stamp,
               const std::string& text) override
    {
        benchmark::DoNotOptimize(stamp.data());
        benchmark::DoNotOptimize(text.data());
        writer_.store(pthread_self(), std::memory_order_relaxed);
        lines_.fetch_add(1, std::memory_order_release);
    }

    uint64_t lines() const { return lines_.load(std::memory_order_acquire); }
    pthread_t writer() const { return writer_.load(std::memory_order_relaxed); }

    // Bounded: a lost line must not hang the benchmark.
    bool awaitLines(uint64_t count) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (lines() < count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::yield();
        }
        return true;
    }

private:
    std::atomic<uint64_t> lines_{0};
    std::atomic<pthread_t> writer_{};
};

int64_t threadCpuNanoseconds(clockid_t clock)
{
    timespec time{};
    clock_gettime(clock, &time);
    return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

constexpr int sparseLines = 500;
const std::chrono::milliseconds sparseInterval(1);

// Lets the thread that was woken last go back to sleep before its clock is read.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

// Calls `once` every sparseInterval, sparseLines times.
template <typename Action> void atSparsePace(Action once)
{
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < sparseLines; ++i) {
        once(i);
        next += sparseInterval;
        std::this_thread::sleep_until(next);
    }
}

// The least a sleeping thread can cost per item at the sparse pace: being
// woken through a condition variable for each one, and doing nothing else.
double bareWakeNsPerItem()
{
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<int> items;
    bool stopped = false;
    std::thread consumer([&] {
        std::unique_lock<std::mutex> lock(mutex);
        while (true) {
            arrived.wait(lock, [&] { return stopped || !items.empty(); });
            if (items.empty())
                return;
            items.pop_front();
        }
    });
    clockid_t clock{};
    pthread_getcpuclockid(consumer.native_handle(), &clock);
    settle();
    const int64_t start = threadCpuNanoseconds(clock);
    atSparsePace([&](int i) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            items.push_back(i);
        }
        arrived.notify_one();
    });
    settle();
    const double perItem = double(threadCpuNanoseconds(clock) - start) / sparseLines;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
    }
    arrived.notify_one();
    consumer.join();
    return perItem;
}

// Lines in bursts of `burstLines`, the log thread asleep before each, and
// single lines one every millisecond, in one run; the counters give the log
// thread's processor time per line of each, their ratio, and the bare
// wake-up's time per item at the sparse pace.
void BM_LogThreadCpuPerLine(benchmark::State& state)
{
    constexpr int bursts = 20;
    constexpr int burstLines = 1000;

    zarvo::LogHandle::stop();
    zarvo::LogHandle::start();
    zarvo::Log::enableString("app_test.info", __FILE__, __LINE__);
    auto* output = new CountingOutput();
    ZARVO_LOG_HANDLE.install(output, true, __FILE__, __LINE__);
    ZLOG_INFO << "first";
    clockid_t clock{};
    if (!output->awaitLines(1) || pthread_getcpuclockid(output->writer(), &clock) != 0) {
        state.SkipWithError("no log thread");
        return;
    }
    double burstNs = 0;
    double sparseNs = 0;
    double wakeNs = 0;
    for (auto _ : state) {
        uint64_t expected = output->lines();
        settle();
        int64_t start = threadCpuNanoseconds(clock);
        for (int b = 0; b < bursts; ++b) {
            for (int i = 0; i < burstLines; ++i)
                ZLOG_INFO << "burst line " << i;
            expected += burstLines;
            if (!output->awaitLines(expected))
                state.SkipWithError("lines lost");
            settle();
        }
        burstNs = double(threadCpuNanoseconds(clock) - start) / (bursts * burstLines);

        start = threadCpuNanoseconds(clock);
        atSparsePace([](int i) { ZLOG_INFO << "sparse line " << i; });
        if (!output->awaitLines(expected + sparseLines))
            state.SkipWithError("lines lost");
        settle();
        sparseNs = double(threadCpuNanoseconds(clock) - start) / sparseLines;

        wakeNs = bareWakeNsPerItem();
    }
    state.counters["burstNsPerLine"] = burstNs;
    state.counters["sparseNsPerLine"] = sparseNs;
    state.counters["sparseToBurst"] = burstNs > 0 ? sparseNs / burstNs : 0;
    state.counters["bareWakeNs"] = wakeNs;
    zarvo::LogHandle::stop();
    zarvo::LogHandle::start();
}
BENCHMARK(BM_LogThreadCpuPerLine)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
