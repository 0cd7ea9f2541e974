// Dispatch and timer throughput of the event framework against plain
// standard-library baselines in the same run.
#include "bench_configuration.h"
#include "base/configuration.h"
#include "framework/application.h"
#include "framework/automatalist.h"
#include "framework/rootautomata.h"
#include "framework/timerchannel.h"
#include "util/zarvo_io_service.h"

#include <benchmark/benchmark.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem/operations.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Each producer sends kMessages / kProducers = 25000 messages. The division has to be exact,
// because the benchmarks wait for the full kMessages and a dropped remainder would leave them
// waiting forever.
constexpr int kProducers = 4;
constexpr int kMessages = 100000;
// Producers pick targets by i % kAutomata. 25000 is 390 rounds of 64 plus 40, so the first 40
// targets get one message more from each producer.
constexpr int kAutomata = 64;
constexpr int kWorkers = 8;

// All instances in a run add to one counter that they hold by reference, so the counter must
// outlive the application that owns them.
class CountingAutomata : public Automata
{
public:
    CountingAutomata(Application* application, AutomataId id, std::atomic<int>& counter)
        : Automata(application, id), counter_(counter)
    {
    }
    void event(boost::shared_ptr<Message>) override { counter_.fetch_add(1, std::memory_order_relaxed); }

private:
    std::atomic<int>& counter_;
};

class PlainMessage : public Message
{
public:
    explicit PlainMessage(const AutomataId& id) : Message(id, AutomataId()) {}
};

// The hooks report success without creating anything, so the only automata set up here are those
// the benchmark adds itself.
class BenchApplication : public Application
{
public:
    BenchApplication() : Application("bench", kWorkers, nullptr) {}
    bool initRootAutomata(int&) override { return true; }
    bool initChannels(int&) override { return true; }
};

// Spins without a timeout, so at least `target` increments must be on their way. The relaxed load
// gives the count only and orders no other data.
void waitFor(const std::atomic<int>& counter, int target)
{
    while (counter.load(std::memory_order_relaxed) < target)
        std::this_thread::yield();
}

void BM_AutomataListDispatch(benchmark::State& state)
{
    readConfiguration();
    for (auto _ : state) {
        state.PauseTiming();
        // Declared before the application, so it is still alive while the automata can count into
        // it.
        std::atomic<int> handled{0};
        auto application = std::make_unique<BenchApplication>();
        int reason = 0;
        application->initialise(reason);
        // Ids run from 1 to kAutomata, matching the i % kAutomata + 1 that producers address: i =
        // 63 goes to id 64 and i = 64 wraps to id 1.
        for (int i = 0; i < kAutomata; ++i)
            application->addAutomata(boost::shared_ptr<Automata>(
                new CountingAutomata(application.get(), AutomataId('b', i + 1, 0), handled)));
        application->run();
        AutomataList& list = *application->getAutomataList();
        state.ResumeTiming();

        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p)
            producers.emplace_back([&list] {
                for (int i = 0; i < kMessages / kProducers; ++i)
                    list.sendMessage(boost::shared_ptr<Message>(new PlainMessage(AutomataId('b', i % kAutomata + 1, 0))));
            });
        for (std::thread& producer : producers)
            producer.join();
        // Joining the producers only shows that everything was sent; the timed part ends once
        // every message has been handled.
        waitFor(handled, kMessages);

        state.PauseTiming();
        application->stop(false);
        application.reset();
        // The timer must be running again when the pass ends, since the next one opens by pausing
        // it.
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
// The work happens on other threads, so wall time is measured; the benchmark thread's CPU time
// would miss it.
BENCHMARK(BM_AutomataListDispatch)->Unit(benchmark::kMillisecond)->UseRealTime();

// A mutex and condition-variable FIFO of closures served by the same number of threads.
void BM_AutomataListDispatchBaseline(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::function<void()>> queue;
        bool stopping = false;
        std::atomic<int> handled{0};
        std::vector<std::atomic<int>> perTarget(kAutomata);
        std::vector<std::thread> workers;
        for (int w = 0; w < kWorkers; ++w)
            workers.emplace_back([&] {
                for (;;) {
                    std::function<void()> job;
                    {
                        // The lock covers only taking the job. It is released before the job runs,
                        // so workers can run jobs in parallel.
                        std::unique_lock<std::mutex> lock(mutex);
                        ready.wait(lock, [&] { return stopping || !queue.empty(); });
                        // An empty queue after the wait means stopping is set. Jobs still queued
                        // at that point are drained before the worker exits.
                        if (queue.empty())
                            return;
                        job = std::move(queue.front());
                        queue.pop_front();
                    }
                    job();
                }
            });
        state.ResumeTiming();

        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p)
            producers.emplace_back([&] {
                for (int i = 0; i < kMessages / kProducers; ++i) {
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        // The target is copied because i changes before the job runs; the counters
                        // are captured by reference and outlive the joined workers.
                        queue.emplace_back([&, target = i % kAutomata] {
                            perTarget[target].fetch_add(1, std::memory_order_relaxed);
                            handled.fetch_add(1, std::memory_order_relaxed);
                        });
                    }
                    ready.notify_one();
                }
            });
        for (std::thread& producer : producers)
            producer.join();
        waitFor(handled, kMessages);

        state.PauseTiming();
        {
            // Setting the flag under the mutex keeps a worker from missing the wakeup between
            // testing the predicate and going to sleep, which would hang the join.
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        ready.notify_all();
        for (std::thread& worker : workers)
            worker.join();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_AutomataListDispatchBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TimerRegisterZeroDelay(benchmark::State& state)
{
    readConfiguration();
    std::shared_ptr<AutomataList> list = AutomataList::create("AutomataList timer bench");
    boost::shared_ptr<TimerChannel> channel = TimerChannel::create(list, 1);
    // One message object serves every iteration, so its construction stays outside the timed loop.
    boost::shared_ptr<Message> message(new PlainMessage(AutomataId('t', 1, 0)));
    boost::shared_ptr<Message> delivered;
    for (auto _ : state) {
        channel->registerTimedMessage(0, message);
        list->pop(delivered);
    }
    channel->stop();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimerRegisterZeroDelay);

// A raw steady_timer wait on one io thread, notifying from its handler.
void BM_TimerRegisterZeroDelayBaseline(benchmark::State& state)
{
    zarvo::ZarvoIoService service("timer baseline");
    service.start(1);
    std::mutex mutex;
    std::condition_variable ready;
    int done = 0;
    int expected = 0;
    for (auto _ : state) {
        ++expected;
        // The handler holds its own pointer to the timer, so the timer lasts until the handler is
        // done with it, even if the loop's pointer goes first.
        auto timer = std::make_shared<boost::asio::steady_timer>(service.getIoService(), std::chrono::nanoseconds(0));
        timer->async_wait([&, timer](const boost::system::error_code&) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++done;
            }
            ready.notify_one();
        });
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate also covers a handler that ran before this wait began: in the third pass
        // expected is 3, and the wait returns at once if done is already 3.
        ready.wait(lock, [&] { return done == expected; });
    }
    service.stop();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimerRegisterZeroDelayBaseline);

} // namespace

BENCHMARK_MAIN();
