/*
 * Keeps one process-wide registry of the statistics records of live queues and reports them as a
 * table or as JSON. A record enters itself in its constructor and leaves in its destructor, so the
 * registry holds plain pointers and owns none of them. The first registration creates the
 * registry, and the exit guard bars further creation, logs what is still listed and releases it.
 * The free functions at the end are the entry points: each loads the global pointer and gives an
 * empty result or does nothing when it is null. Inside the registry mutex_ is taken first and a
 * record's nameMutex_ second.
 */
#include "base/concurrent_queue_perfdata.h"

#include <algorithm>
#include <iomanip>

#include "base/log.h"

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

// Null before the first registration and again after the last release, so readers must test what
// they load.
std::atomic<concurrent_queue_cache*> queue_cache__{nullptr};
std::atomic<bool> queue_cache_terminated{false};

namespace {

// Queues are made during static initialisation too (the log queue), so this
// mutex must need no constructor to run.
std::mutex queueCacheCreationMutex;

// Test and creation share one lock, so two threads that register their first queues together get
// the same registry. After termination an existing registry is still returned, but a new one is
// not made.
concurrent_queue_cache* createQueueCacheIfAllowed()
{
    std::lock_guard<std::mutex> lock(queueCacheCreationMutex);
    concurrent_queue_cache* cache = queue_cache__.load();
    if (!cache && !queue_cache_terminated.load()) {
        cache = new concurrent_queue_cache;
        queue_cache__.store(cache);
    }
    return cache;
}

} // namespace

concurrent_queue_perfdata::concurrent_queue_perfdata(const std::string& name) : name_(name)
{
    // Comes last because other threads can read the record from here on. The result is ignored: a
    // queue made after the exit guard ran works without being listed.
    ConcurrentQueueRegister(this);
}

// The members are still alive while this body runs. Unregistering waits for the registry's mutex_,
// so a table or JSON dump in progress finishes with this record before it goes away.
concurrent_queue_perfdata::~concurrent_queue_perfdata() { ConcurrentQueueUnregister(this); }

void concurrent_queue_perfdata::add_to_name(const std::string& text)
{
    std::lock_guard<std::mutex> lock(nameMutex_);
    name_ += text;
}

// Returns a copy, because add_to_name may change name_ as soon as the lock is dropped.
std::string concurrent_queue_perfdata::name() const
{
    std::lock_guard<std::mutex> lock(nameMutex_);
    return name_;
}

// Leaves size_ alone: set_watermark overwrites it with a current figure, whereas these two count
// up.
void concurrent_queue_perfdata::reset_suspendedcount()
{
    suspensions_.store(0, std::memory_order_relaxed);
    notifyOne_.store(0, std::memory_order_relaxed);
}

void concurrent_queue_cache::addRef()
{
    std::lock_guard<std::mutex> lock(refMutex_);
    ++refCount_;
}

// The count starts at 1 for the creator, so without any addRef a single release destroys the
// registry.
void concurrent_queue_cache::release()
{
    bool last = false;
    {
        // The inner block ends the lock before "delete this", as refMutex_ is itself a member of
        // the object being deleted.
        std::lock_guard<std::mutex> lock(refMutex_);
        last = --refCount_ == 0;
    }
    if (!last)
        return;
    concurrent_queue_cache* self = this;
    // Clears the global pointer only if it still points to this registry.
    queue_cache__.compare_exchange_strong(self, nullptr);
    delete this;
}

void concurrent_queue_cache::registerConcurrentQueue(concurrent_queue_perfdata* record)
{
    std::lock_guard<std::mutex> lock(mutex_);
    records_.insert(record);
}

void concurrent_queue_cache::unregisterConcurrentQueue(concurrent_queue_perfdata* record)
{
    std::lock_guard<std::mutex> lock(mutex_);
    records_.erase(record);
}

// Searches linearly, since the set is ordered by address. If two queues share a name, the one at
// the lower address is found. The pointer is good only while that queue lives, as the lock ends on
// return.
concurrent_queue_perfdata* concurrent_queue_cache::lookup(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = std::find_if(records_.begin(), records_.end(),
                              [&name](const concurrent_queue_perfdata* record) { return record->name() == name; });
    return found == records_.end() ? nullptr : *found;
}

void concurrent_queue_cache::reset_suspendedcounts()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (concurrent_queue_perfdata* record : records_)
        record->reset_suspendedcount();
}

std::ostream& concurrent_queue_cache::printStats(std::ostream& os)
{
    std::lock_guard<std::mutex> lock(mutex_);
    os << "CONCURRENT QUEUES: " << records_.size() << std::endl;

    // The name column is as wide as the longest name but at least 10: names of 4 and 17 characters
    // give 17.
    std::size_t width = 10;
    for (const concurrent_queue_perfdata* record : records_)
        width = std::max(width, record->name().size());
    const int w = static_cast<int>(width);

    const char fill = os.fill(' ');
    // setw holds for one output only, so the rows below must repeat the widths 14, 14 and 6 to
    // stay under their headings.
    os << std::left << std::setw(w) << "Queue" << ' ' << std::right << std::setw(14) << "#suspensions" << ' '
       << std::setw(14) << "#notify_one" << ' ' << std::setw(6) << "size" << std::endl;
    for (const concurrent_queue_perfdata* record : records_) {
        os << std::left << std::setw(w) << record->name() << ' ' << std::right << std::dec << std::setw(14)
           << record->suspensions() << ' ' << std::setw(14) << record->notify_one() << ' ' << std::setw(6)
           << record->size() << std::endl;
    }
    os.fill(fill);
    return os;
}

// A registry without records gives an empty array, while ConcurrentQueuePrintCacheDumpAsJson gives
// a null value when there is no registry.
Json::Value concurrent_queue_cache::dumpAsJson()
{
    std::lock_guard<std::mutex> lock(mutex_);
    Json::Value queues(Json::arrayValue);
    for (const concurrent_queue_perfdata* record : records_) {
        Json::Value queue(Json::objectValue);
        queue["name"] = record->name();
        queue["type"] = "boost";
        queue["suspensions"] = Json::UInt(record->suspensions());
        queue["notify_one"] = Json::UInt(record->notify_one());
        queue["size"] = Json::UInt(static_cast<uint32_t>(record->size()));
        queues.append(queue);
    }
    return queues;
}

std::ostream& operator<<(std::ostream& os, concurrent_queue_cache& cache) { return cache.printStats(os); }

std::ostream& operator<<(std::ostream& os, const ZarvoConcurrentQueueCachePrint&)
{
    return ConcurrentQueuePrintStats(os);
}

InitZarvoConcurrentQueueStats::~InitZarvoConcurrentQueueStats()
{
    // Set before the registry is released, so that a queue made later in the shutdown cannot
    // create a new one.
    queue_cache_terminated.store(true);
    concurrent_queue_cache* cache = queue_cache__.load();
    if (!cache)
        return;
    ZLOG_ERROR << "LEAKING QUEUES:\n" << *cache;
    cache->release();
}

bool ConcurrentQueueRegister(concurrent_queue_perfdata* record)
{
    concurrent_queue_cache* cache = createQueueCacheIfAllowed();
    if (!cache)
        return false;
    cache->registerConcurrentQueue(record);
    return true;
}

// Does not create a registry: a record that outlives it has nothing to leave.
void ConcurrentQueueUnregister(concurrent_queue_perfdata* record)
{
    if (concurrent_queue_cache* cache = queue_cache__.load())
        cache->unregisterConcurrentQueue(record);
}

// Null means either that no registry exists or that no queue has this name.
concurrent_queue_perfdata* ConcurrentQueueLookupPerfData(std::string name)
{
    concurrent_queue_cache* cache = queue_cache__.load();
    return cache ? cache->lookup(name) : nullptr;
}

void ConcurrentQueueResetSuspendendCounts()
{
    if (concurrent_queue_cache* cache = queue_cache__.load())
        cache->reset_suspendedcounts();
}

std::ostream& ConcurrentQueuePrintStats(std::ostream& os)
{
    concurrent_queue_cache* cache = queue_cache__.load();
    return cache ? cache->printStats(os) : os;
}

Json::Value ConcurrentQueuePrintCacheDumpAsJson()
{
    concurrent_queue_cache* cache = queue_cache__.load();
    return cache ? cache->dumpAsJson() : Json::Value();
}

void concurrentQueueLogLock() { ZLOG_AT(LogMask::queue) << "cc lock"; }

void concurrentQueueLogStopped() { ZLOG_TRACE << "Concurrent queue stopped"; }

} // namespace zarvo
