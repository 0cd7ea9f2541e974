// Caller-side cost of log statements, each against a baseline in the same run:
// a disabled statement against a relaxed atomic load and a branch, an enabled
// one against formatting the same header and text into an ostringstream.
#include <pthread.h>

#include <atomic>
#include <iomanip>
#include <mutex>
#include <sstream>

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
    zarvo_log_handle.install(new NullOutput(), true, __FILE__, __LINE__);
    for (auto _ : state)
        ZLOG_INFO << "value " << state.iterations();
    zarvo::LogHandle::stop();
    zarvo::LogHandle::start();
}
BENCHMARK(BM_LogStatementEnabled);

} // namespace

BENCHMARK_MAIN();
