// Posting empty handlers to a 4-worker ZarvoIoService, against a raw
// io_context run by 4 std::threads in the same run.
#include "util/zarvo_io_service.h"

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <thread>
#include <vector>

namespace {

constexpr int kWorkers = 4;
constexpr int kHandlersPerIteration = 10000;

void postAndAwait(boost::asio::io_context& io, benchmark::State& state)
{
    std::atomic<int> done{0};
    for (auto _ : state) {
        done.store(0);
        for (int i = 0; i < kHandlersPerIteration; ++i)
            boost::asio::post(io, [&done] { done.fetch_add(1, std::memory_order_relaxed); });
        while (done.load(std::memory_order_relaxed) < kHandlersPerIteration)
            std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * kHandlersPerIteration);
}

void BM_IoServicePost(benchmark::State& state)
{
    zarvo::ZarvoIoService service("bench");
    service.start(kWorkers);
    postAndAwait(service.getIoService(), state);
    service.stop();
}

void BM_IoServicePost_RawIoContextBaseline(benchmark::State& state)
{
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; ++i)
        workers.emplace_back([&io] { io.run(); });
    postAndAwait(io, state);
    work.reset();
    for (auto& t : workers)
        t.join();
}

} // namespace

BENCHMARK(BM_IoServicePost)->UseRealTime();
BENCHMARK(BM_IoServicePost_RawIoContextBaseline)->UseRealTime();
BENCHMARK_MAIN();
