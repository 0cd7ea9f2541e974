/*
 * Keeps a process-wide registry of the live io services with their names, and reports their thread
 * counts as JSON or as a text table. The first registration creates the registry, while
 * unregistering and dumping only use one that exists. An atomic pointer publishes it, and its own
 * mutex guards the entries and the reference count. The destructor of InitZarvoIoCache logs what
 * is left and drops a reference.
 */
#include "util/zarvo_io_cache.h"

#include "base/log.h"
#include "util/zarvo_io_service.h"

#include <algorithm>
#include <iomanip>

ZARVO_LOG_MODULE(APP);

namespace zarvo {

// Null until the first registration, and again once the last reference is released.
std::atomic<ZarvoIoServiceCache*> iocache__{nullptr};

namespace {

// Two io services may be constructed at the same moment: the first one to
// publish its registry wins, the other discards its own.
ZarvoIoServiceCache& processCache()
{
    ZarvoIoServiceCache* cache = iocache__.load();
    if (cache)
        return *cache;
    auto* created = new ZarvoIoServiceCache;
    // On failure the exchange stores the winner's pointer in cache, which was null until then. The
    // strong form matters: a spurious failure would leave it null for the return below.
    if (iocache__.compare_exchange_strong(cache, created))
        return *created;
    delete created;
    return *cache;
}

constexpr size_t kMinNameWidth = 10;
constexpr int kCountWidth = 10;

} // namespace

int ZarvoIoServiceCache::registerIoService(const ZarvoIoService* service, const std::string& name)
{
    if (!service)
        return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    // Registering the same service again replaces its name.
    services_[service] = name;
    return 0;
}

void ZarvoIoServiceCache::unregisterIoService(const ZarvoIoService* service)
{
    std::lock_guard<std::mutex> lock(mutex_);
    services_.erase(service);
}

Json::Value ZarvoIoServiceCache::dumpAsJson() const
{
    Json::Value dump(Json::arrayValue);
    // Held through the whole loop: the entries are plain pointers, so a service has to unregister
    // before it dies, and that call waits here until the dump is done. The services' counters must
    // not call back into this registry.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [service, name] : services_) {
        Json::Value entry(Json::objectValue);
        entry["name"] = name;
        entry["running_threads"] = Json::UInt(service->countRunningThreads());
        entry["max_threads"] = Json::UInt(service->maxThreads());
        dump.append(entry);
    }
    return dump;
}

std::ostream& ZarvoIoServiceCache::print(std::ostream& os) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The longest name sets the column: names of 4 and 14 characters give 14, shorter ones alone
    // give 10.
    size_t width = kMinNameWidth;
    for (const auto& entry : services_)
        width = std::max(width, entry.second.size());
    const int nameWidth = static_cast<int>(width);
    os << "IO SERVICES: " << services_.size() << "\n";
    os << std::left << std::setw(nameWidth) << "Name" << " " << std::right
       << std::setw(kCountWidth) << "running" << " " << std::setw(kCountWidth) << "max" << " \n";
    for (const auto& [service, name] : services_) {
        os << std::left << std::setw(nameWidth) << name << " " << std::right
           << std::setw(kCountWidth) << service->countRunningThreads() << " "
           << std::setw(kCountWidth) << service->maxThreads() << " \n";
    }
    return os;
}

size_t ZarvoIoServiceCache::count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return services_.size();
}

void ZarvoIoServiceCache::addRef()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++references_;
}

void ZarvoIoServiceCache::release()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The inner block ends the lock before the deletion below, since the mutex is a member of
        // the object.
        if (--references_ > 0)
            return;
    }
    // A failed exchange overwrites its expected value, so it gets a copy. The global is cleared
    // only if it still points to this object.
    ZarvoIoServiceCache* self = this;
    iocache__.compare_exchange_strong(self, nullptr);
    delete this;
}

int ZarvoIoCache_RegisterIoService(const ZarvoIoService* service, const std::string& name)
{
    // Checked here too, so that a null service does not create a registry.
    if (!service)
        return -1;
    return processCache().registerIoService(service, name);
}

void ZarvoIoCache_UnregisterIoService(const ZarvoIoService* service)
{
    if (ZarvoIoServiceCache* cache = iocache__.load())
        cache->unregisterIoService(service);
}

Json::Value ZarvoIoCache_DumpCacheAsJson()
{
    ZarvoIoServiceCache* cache = iocache__.load();
    // Without a registry the result is a JSON null, with an empty one an empty array.
    return cache ? cache->dumpAsJson() : Json::Value();
}

std::ostream& ZarvoIoCache_PrintCache(std::ostream& os)
{
    if (ZarvoIoServiceCache* cache = iocache__.load())
        cache->print(os);
    return os;
}

std::ostream& operator<<(std::ostream& os, const ZarvoIoCachePrint&)
{
    return ZarvoIoCache_PrintCache(os);
}

InitZarvoIoCache::~InitZarvoIoCache()
{
    ZarvoIoServiceCache* cache = iocache__.load();
    if (!cache)
        return;
    // Logged before the release, which may delete the registry being printed.
    ZLOG_ERROR << "LEAKING IO SERVICES:\n" << ZarvoIoCachePrint();
    cache->release();
}

} // namespace zarvo
