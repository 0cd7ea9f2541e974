// Counts allocations for the benchmarks' "allocs" counters. Include it in
// one file of a benchmark program only: it replaces operator new and malloc.
// - AllocationCounter: the operator new calls of the calling thread, per
//   thread so that counting costs no atomic operation.
// - EveryThreadAllocations: the allocations of every thread through malloc,
//   calloc and realloc (operator new comes through malloc), for work that
//   runs on worker threads. While none counts, an allocation costs one
//   relaxed load more. Not under the sanitizers, which bring their own
//   malloc: there it counts nothing.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

inline thread_local size_t allocations = 0;
inline std::atomic<unsigned> everyThreadCounters{0};
inline std::atomic<size_t> everyThreadAllocations{0};

inline void countEveryThreadAllocation()
{
    if (everyThreadCounters.load(std::memory_order_relaxed) != 0)
        everyThreadAllocations.fetch_add(1, std::memory_order_relaxed);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);

void* malloc(size_t size) noexcept
{
    countEveryThreadAllocation();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) noexcept
{
    countEveryThreadAllocation();
    return __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) noexcept
{
    countEveryThreadAllocation();
    return __libc_realloc(block, size);
}
}
#endif

// Neither side is inlined: the compiler would then see free() take what
// malloc() gave to operator new, and warn of a mismatch.
__attribute__((noinline)) void* operator new(size_t size)
{
    ++allocations;
    if (void* block = std::malloc(size != 0 ? size : 1))
        return block;
    throw std::bad_alloc();
}

__attribute__((noinline)) void operator delete(void* block) noexcept { std::free(block); }

__attribute__((noinline)) void operator delete(void* block, size_t) noexcept { std::free(block); }

// Reports the calling thread's allocations from here on, per iteration.
class AllocationCounter
{
public:
    explicit AllocationCounter(benchmark::State& state) : state_(state), start_(allocations) {}
    ~AllocationCounter()
    {
        const size_t made = allocations - start_;
        state_.counters["allocs"] = benchmark::Counter(static_cast<double>(made), benchmark::Counter::kAvgIterations);
    }

private:
    benchmark::State& state_;
    size_t start_;
};

// Counts every thread's allocations while it lives.
class EveryThreadAllocations
{
public:
    EveryThreadAllocations() : start_(everyThreadAllocations.load()) { everyThreadCounters.fetch_add(1); }
    ~EveryThreadAllocations() { everyThreadCounters.fetch_sub(1); }
    EveryThreadAllocations(const EveryThreadAllocations&) = delete;
    EveryThreadAllocations& operator=(const EveryThreadAllocations&) = delete;

    // Since construction; 0 under a sanitizer.
    size_t made() const { return everyThreadAllocations.load() - start_; }

private:
    size_t start_;
};
