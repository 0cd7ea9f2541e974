// Posting empty handlers to the project's io service, against a bare
// boost::asio::io_context run by as many plain std::threads, in the same run.
// Both sides take the same handlers through the same post; what differs is
// the project's side: a service made and released as its components do,
// whose io_context is run by its named, registered worker group.
#include "util/zarvo_io_service.h"

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <thread>
#include <vector>

namespace {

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
    const auto workers = static_cast<unsigned>(state.range(0));
    std::shared_ptr<zarvo::ZarvoIoService> service =
        zarvo::ZarvoIoService::createStarted("bench", workers);
    if (service->maxThreads() != workers)
        state.SkipWithError("the service did not start its workers");
    else
        postAndAwait(service->getIoService(), state);
    zarvo::ZarvoIoService::release(std::move(service));
}

void BM_IoContextPostBaseline(benchmark::State& state)
{
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> workers;
    for (int64_t i = 0; i < state.range(0); ++i)
        workers.emplace_back([&io] { io.run(); });
    postAndAwait(io, state);
    work.reset();
    for (auto& t : workers)
        t.join();
}

} // namespace

// The argument is the number of worker threads on either side.
BENCHMARK(BM_IoServicePost)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_IoContextPostBaseline)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK_MAIN();
