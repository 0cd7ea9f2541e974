// Statistics of one blocking queue, and the process-wide registry that lists
// the statistics of every live queue as a table or as JSON.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <set>
#include <string>

#include <json/value.h>

namespace zarvo {

// The counters are changed only under the owning queue's mutex and read by
// the registry without it, hence atomics updated with plain loads and stores.
class concurrent_queue_perfdata
{
public:
    explicit concurrent_queue_perfdata(const std::string& name);
    ~concurrent_queue_perfdata();
    concurrent_queue_perfdata(const concurrent_queue_perfdata&) = delete;
    concurrent_queue_perfdata& operator=(const concurrent_queue_perfdata&) = delete;

    void add_to_name(const std::string& text);
    std::string name() const;

    void queue_will_be_suspended() { increment(suspensions_); }
    void queue_will_notify_one() { increment(notifyOne_); }
    void set_watermark(uint64_t size) { size_.store(size, std::memory_order_relaxed); }
    void reset_suspendedcount();

    uint32_t suspensions() const { return suspensions_.load(std::memory_order_relaxed); }
    uint32_t notify_one() const { return notifyOne_.load(std::memory_order_relaxed); }
    uint64_t size() const { return size_.load(std::memory_order_relaxed); }

private:
    static void increment(std::atomic<uint32_t>& counter)
    {
        counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

    mutable std::mutex nameMutex_;
    std::string name_;
    std::atomic<uint32_t> suspensions_{0};
    std::atomic<uint32_t> notifyOne_{0};
    std::atomic<uint64_t> size_{0};
};

class concurrent_queue_cache
{
public:
    concurrent_queue_cache() = default;
    concurrent_queue_cache(const concurrent_queue_cache&) = delete;
    concurrent_queue_cache& operator=(const concurrent_queue_cache&) = delete;

    void addRef();
    // Destroys the registry when the count drops to 0.
    void release();

    void registerConcurrentQueue(concurrent_queue_perfdata* record);
    void unregisterConcurrentQueue(concurrent_queue_perfdata* record);
    concurrent_queue_perfdata* lookup(const std::string& name);
    void reset_suspendedcounts();
    std::ostream& printStats(std::ostream& os);
    Json::Value dumpAsJson();

private:
    ~concurrent_queue_cache() = default;

    std::mutex mutex_;
    std::set<concurrent_queue_perfdata*> records_; // ordered by address
    std::mutex refMutex_;
    int refCount_ = 1;
};

// Created by the first registration; never created again once the exit guard ran.
extern std::atomic<concurrent_queue_cache*> queue_cache__;
extern std::atomic<bool> queue_cache_terminated;

// The registry's exit guard: destroying it reports the queues still listed
// and releases the registry.
struct InitZarvoConcurrentQueueStats
{
    ~InitZarvoConcurrentQueueStats();
};

// Streaming it prints the registry table, or nothing without a registry.
struct ZarvoConcurrentQueueCachePrint
{
};

std::ostream& operator<<(std::ostream& os, const ZarvoConcurrentQueueCachePrint&);
std::ostream& operator<<(std::ostream& os, concurrent_queue_cache& cache);

bool ConcurrentQueueRegister(concurrent_queue_perfdata* record);
void ConcurrentQueueUnregister(concurrent_queue_perfdata* record);
concurrent_queue_perfdata* ConcurrentQueueLookupPerfData(std::string name);
void ConcurrentQueueResetSuspendendCounts();
std::ostream& ConcurrentQueuePrintStats(std::ostream& os);
Json::Value ConcurrentQueuePrintCacheDumpAsJson();

// The queue's own log lines ("cc lock", "Concurrent queue stopped").
void concurrentQueueLogLock();
void concurrentQueueLogStopped();

} // namespace zarvo
