// The process-wide registry of io services: every ZarvoIoService is listed
// by address with its name for its whole life, for diagnostics (JSON and a
// printed table).
#pragma once

#include <json/value.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <ostream>
#include <string>

namespace zarvo {

class ZarvoIoService;

class ZarvoIoServiceCache
{
public:
    // 0, or -1 (and no change) for a null service. A second registration of
    // the same service replaces its name.
    int registerIoService(const ZarvoIoService* service, const std::string& name);
    void unregisterIoService(const ZarvoIoService* service);
    // An array of {"name", "running_threads", "max_threads"} in address order.
    Json::Value dumpAsJson() const;
    std::ostream& print(std::ostream& os) const;
    size_t count() const;

    // Reference counting: the registry starts with one reference and is
    // destroyed (and unpublished) when the last one is released.
    void addRef();
    void release();

private:
    mutable std::mutex mutex_;
    std::map<const ZarvoIoService*, std::string> services_;
    int references_ = 1;
};

// The process-wide registry; null until the first io service registers.
extern std::atomic<ZarvoIoServiceCache*> iocache__;

int ZarvoIoCache_RegisterIoService(const ZarvoIoService* service, const std::string& name);
void ZarvoIoCache_UnregisterIoService(const ZarvoIoService* service);
// Null when no registry exists yet, otherwise the registry's array.
Json::Value ZarvoIoCache_DumpCacheAsJson();
// Writes the registry's table, or nothing when there is no registry.
std::ostream& ZarvoIoCache_PrintCache(std::ostream& os);

// Streaming this marker prints the registry's table.
struct ZarvoIoCachePrint
{
};
std::ostream& operator<<(std::ostream& os, const ZarvoIoCachePrint&);

// An exit guard that would report the io services still alive and release
// the registry; the program creates none.
class InitZarvoIoCache
{
public:
    ~InitZarvoIoCache();
};

} // namespace zarvo
