// Counts the operator new calls of each thread, for the benchmarks' "allocs"
// counters. Per thread, so that counting costs no atomic operation. Include
// it in one file of a benchmark program only: it replaces operator new.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>

inline thread_local size_t allocations = 0;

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
