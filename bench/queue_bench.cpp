// Push/pop throughput of the named blocking queue against a plain
// mutex + deque + condition variable queue, with 1 producer and 1 consumer
// and with 4 and 4. The ratio measures the whole named queue, its statistics
// and the brief spin on its lock before blocking included, against the plain
// queue: the target is at least 0.8x the baseline's items per second.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/concurrent_queue_boost.h"

namespace {

const int itemsPerProducer = 100000;

// The baseline: no statistics, no name, no registry.
template <typename T> class PlainQueue
{
public:
    void push(const T& item)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(item);
        }
        condition_.notify_one();
    }

    bool pop(T& out)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        condition_.wait(lock, [this] { return stopped_ || !items_.empty(); });
        if (items_.empty())
            return false;
        out = std::move(items_.front());
        items_.pop_front();
        return true;
    }

    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        condition_.notify_all();
    }

private:
    std::deque<T> items_;
    std::mutex mutex_;
    std::condition_variable condition_;
    bool stopped_ = false;
};

// Every producer pushes its items, then the queue is stopped and the
// consumers drain it.
template <typename Queue> void runPushPop(Queue& queue, int producers, int consumers)
{
    std::vector<std::thread> threads;
    for (int c = 0; c < consumers; ++c) {
        threads.emplace_back([&queue] {
            std::shared_ptr<int> item;
            while (queue.pop(item))
                benchmark::DoNotOptimize(item);
        });
    }
    std::vector<std::thread> producerThreads;
    const std::shared_ptr<int> item = std::make_shared<int>(1);
    for (int p = 0; p < producers; ++p) {
        producerThreads.emplace_back([&queue, &item] {
            for (int i = 0; i < itemsPerProducer; ++i)
                queue.push(item);
        });
    }
    for (std::thread& t : producerThreads)
        t.join();
    queue.stop();
    for (std::thread& t : threads)
        t.join();
}

void BM_QueuePushPop(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        zarvo::concurrent_queue_boost<std::shared_ptr<int>> queue("bench");
        runPushPop(queue, threads, threads);
    }
    state.SetItemsProcessed(state.iterations() * threads * itemsPerProducer);
}

void BM_QueuePushPopBaseline(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        PlainQueue<std::shared_ptr<int>> queue;
        runPushPop(queue, threads, threads);
    }
    state.SetItemsProcessed(state.iterations() * threads * itemsPerProducer);
}

BENCHMARK(BM_QueuePushPop)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueuePushPopBaseline)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
