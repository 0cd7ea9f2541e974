/*
 * Keeps the table of known threads. A start request waits by name in preregistered_ until the new
 * thread takes it up and moves it to running_, keyed by boost thread id. From then on three
 * events, the return of the function, the end of the native thread and the deletion of the thread
 * object, move the entry through a state table until it is removed; they may come in different
 * orders. One mutex guards both maps. The free functions forward to the object in cache__ and do
 * nothing while there is none, except ZarvoThreadCache_RegisterMainThread, which creates it.
 */
#include "base/zarvothreadcache.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <iomanip>
#include <mutex>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "base/log.h"
#include "base/zarvothreadgroup.h"

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

// Null until the main thread is registered and again once the registry is destroyed. Each user
// loads it once into a local, so the test and the call use the same pointer.
std::atomic<ZarvoThreadCache*> cache__{nullptr};

namespace {

// Must match the number and order of the TIS_ values, which index both the transition table and
// the names.
const int numberOfStates = 8;
const int removed = -1;
const int unchanged = -2;

// Rows: the current state; columns: F (function returned), N (native thread
// ended), O (thread object deleted).
const int transitions[numberOfStates][3] = {
    /* CREATED  */ {TIS_WASTE, TIS_WASTE, removed},
    /* RUNNING  */ {TIS_DETACHED, TIS_STOPPED, TIS_CRASHING},
    /* DETACHED */ {unchanged, TIS_WASTE, TIS_NATIVE},
    /* STOPPED  */ {TIS_WASTE, unchanged, TIS_DANGLING},
    /* CRASHING */ {TIS_NATIVE, TIS_DANGLING, unchanged},
    /* NATIVE   */ {unchanged, removed, unchanged},
    /* DANGLING */ {removed, unchanged, unchanged},
    /* WASTE    */ {unchanged, unchanged, removed},
};

int32_t currentOsThreadId() { return static_cast<int32_t>(syscall(SYS_gettid)); }

// Runs on an ending thread while the platform destroys its thread-specific
// values; the value is the thread's OS id.
extern "C" void OnKeyValDestruction(void* value)
{
    if (ZarvoThreadCache* cache = cache__.load())
        cache->onNativeThreadExited(static_cast<int>(reinterpret_cast<intptr_t>(value)));
}

// One key for the whole process: the platform has only PTHREAD_KEYS_MAX of
// them, and a key per registered thread would exhaust them for every library
// in the process after about a thousand threads.
struct ExitKey
{
    std::once_flag once;
    pthread_key_t key{};
    bool created = false;
};

ExitKey exitKey;

bool getExitKey(pthread_key_t& key)
{
    // A failed creation is remembered and not tried again. key means something only when the
    // result is true.
    std::call_once(exitKey.once, [] { exitKey.created = pthread_key_create(&exitKey.key, OnKeyValDestruction) == 0; });
    key = exitKey.key;
    return exitKey.created;
}

bool isThreadObjectType(int32_t type) { return type == TIT_BASIC || type == TIT_ZARVO; }

std::string startText(const boost::posix_time::ptime& start)
{
    // Start times are taken in UTC, and the text carries no zone mark.
    return boost::posix_time::to_iso_extended_string(start);
}

} // namespace

const char* threadInfoTypeName(int32_t type)
{
    switch (type) {
    case TIT_MAIN:
        return "MAIN";
    case TIT_BASIC:
        return "BASIC";
    case TIT_ZARVO:
        return "ZARVO";
    default:
        return "";
    }
}

const char* threadInfoStateName(int32_t state)
{
    static const char* const names[numberOfStates] = {"CREATED",  "RUNNING", "DETACHED", "STOPPED",
                                                      "CRASHING", "NATIVE",  "DANGLING", "WASTE"};
    return state >= 0 && state < numberOfStates ? names[state] : "";
}

ZarvoThreadCache::ZarvoThreadCache() = default;

ZarvoThreadCache::~ZarvoThreadCache()
{
    ZarvoThreadCache* self = this;
    cache__.compare_exchange_strong(self, nullptr);
}

void ZarvoThreadCache::addRef()
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    ++refCount_;
}

void ZarvoThreadCache::release()
{
    // The count changes under the lock, but the object is deleted after the lock is gone, since
    // mutex_ is a member and must not be destroyed while held.
    bool last = false;
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        last = --refCount_ == 0;
    }
    if (last)
        delete this;
}

template <typename Predicate> ZarvoThreadCache::RunningMap::iterator ZarvoThreadCache::findRunning(Predicate predicate)
{
    // A linear search, for keys other than the thread id. The caller holds mutex_.
    for (auto it = running_.begin(); it != running_.end(); ++it) {
        if (predicate(it->second))
            return it;
    }
    return running_.end();
}

namespace {

// A zero handle stands for no thread object attached yet; registerThread refuses to store one.
bool hasThreadObject(const ThreadInfo& info) { return !pthread_equal(info.nativeHandle, pthread_t()); }

} // namespace

ZarvoThreadCache::PreregisteredMap::iterator ZarvoThreadCache::ownPreregistration(const std::string& name)
{
    // Called on the new thread. Requests may share a name, so the one whose attached handle is
    // this thread's comes first; failing that, the oldest without a handle is taken. If two starts
    // of "w" are open and the first is already attached to another thread, this thread skips it
    // and takes the second. "Oldest" rests on equal names keeping their order of insertion.
    const auto requests = preregistered_.equal_range(name);
    auto oldestUnattached = preregistered_.end();
    for (auto it = requests.first; it != requests.second; ++it) {
        if (pthread_equal(it->second.nativeHandle, pthread_self()))
            return it;
        if (oldestUnattached == preregistered_.end() && !hasThreadObject(it->second))
            oldestUnattached = it;
    }
    return oldestUnattached;
}

ZarvoThreadCache::PreregisteredMap::iterator ZarvoThreadCache::newestUnattached(const std::string& name)
{
    // Called for a starter: the loop runs to the end of the range and keeps the last request
    // without a handle, the opposite choice to ownPreregistration.
    const auto requests = preregistered_.equal_range(name);
    auto newest = preregistered_.end();
    for (auto it = requests.first; it != requests.second; ++it) {
        if (!hasThreadObject(it->second))
            newest = it;
    }
    return newest;
}

void ZarvoThreadCache::applyEvent(RunningMap::iterator entry, EndEvent event)
{
    ThreadInfo& info = entry->second;
    if (info.state < 0 || info.state >= numberOfStates)
        return;
    // The event picks the column, so EndEvent must be numbered in the order F, N, O. A thread that
    // returns, exits and is then deleted goes RUNNING, DETACHED, WASTE and out; if the object is
    // deleted first, it goes RUNNING, CRASHING, NATIVE and out.
    const int next = transitions[info.state][static_cast<int>(event)];
    if (next == removed) {
        // info refers into this entry and must not be touched after the erase.
        running_.erase(entry);
        return;
    }
    if (next == unchanged)
        return;
    info.state = next;
    // The object is gone; its address may soon belong to another one.
    if (event == EndEvent::objectDeleted && isThreadObjectType(info.type))
        info.thread = nullptr;
}

int ZarvoThreadCache::registerMainThread(boost::thread::id id, const char* name)
{
    if (id == boost::thread::id())
        return -1;
    ThreadInfo info;
    info.name = name ? name : "";
    info.type = TIT_MAIN;
    info.state = TIS_RUNNING;
    // This is the caller's OS id, so the call belongs on the main thread. No exit key is set here,
    // so the native end of that thread is not reported.
    info.tid = currentOsThreadId();
    info.start = boost::posix_time::microsec_clock::universal_time();

    boost::lock_guard<boost::mutex> lock(mutex_);
    setThreadName(nullptr, -1);
    running_[id] = info;
    return 0;
}

void ZarvoThreadCache::unregisterMainThread(boost::thread::id id)
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    running_.erase(id);
}

int ZarvoThreadCache::registerThreadName(ThreadInfoType type, const char* name)
{
    if (!name)
        return -1;
    ThreadInfo info;
    info.name = name;
    info.type = type;
    // The time of the request; the entry keeps it when the thread takes it up later.
    info.start = boost::posix_time::microsec_clock::universal_time();

    boost::lock_guard<boost::mutex> lock(mutex_);
    preregistered_.emplace(info.name, info);
    return 0;
}

int ZarvoThreadCache::registerThread(boost::thread* t, ThreadInfoType type, const char* name)
{
    if (!isThreadObjectType(type) || !t || !name)
        return -1;
    // A joined or detached object has no native handle and is refused.
    const pthread_t handle = t->native_handle();
    if (handle == pthread_t())
        return -1;

    boost::lock_guard<boost::mutex> lock(mutex_);
    const auto matches = [&](const ThreadInfo& i) { return i.type == type && i.name == name; };
    ThreadInfo* info = nullptr;
    // The thread may have taken up an entry before its start request had a
    // thread object to attach.
    auto own = running_.find(t->get_id());
    auto pre = newestUnattached(name);
    // Tried before the open requests: if two starts of "w" overlap and this thread has already
    // moved its request to running_, the one still open belongs to the other start and must not
    // get this object.
    if (own != running_.end() && matches(own->second)) {
        info = &own->second;
    } else if (pre != preregistered_.end()) {
        info = &pre->second;
    } else {
        auto it = findRunning(matches);
        if (it == running_.end())
            return -1;
        info = &it->second;
    }
    info->thread = t;
    info->nativeHandle = handle;
    return 0;
}

int ZarvoThreadCache::registerRunningThread(boost::thread::id id, const char* name)
{
    if (!name || id == boost::thread::id())
        return -1;

    boost::lock_guard<boost::mutex> lock(mutex_);
    auto pre = ownPreregistration(name);
    if (pre == preregistered_.end())
        return -1;
    setThreadName(nullptr, -1);
    ThreadInfo& info = pre->second;
    // CRASHING: the thread object went before this thread got here.
    if (info.state != TIS_CREATED && info.state != TIS_CRASHING) {
        ZLOG_ERROR << "Info state is not TIS_CREATED Info.state: " << info.state;
        return -1;
    }
    info.tid = currentOsThreadId();
    pthread_key_t key;
    // Without the exit key the native end would go unnoticed, so the registration is given up and
    // the request stays where it is.
    if (!getExitKey(key))
        return -1;
    // The platform calls the key's destructor only for a value that is not null, which a thread id
    // meets.
    if (pthread_setspecific(key, reinterpret_cast<void*>(static_cast<intptr_t>(info.tid))) != 0)
        return -1;
    info.exitKey = key;
    // A CRASHING entry keeps its state: its function's return then leads to NATIVE, and its native
    // end removes it.
    if (info.state == TIS_CREATED)
        info.state = TIS_RUNNING;
    // Copied before the erase, because info refers into the request being erased.
    running_[id] = info;
    preregistered_.erase(pre);
    return 0;
}

void ZarvoThreadCache::unregisterRunningThread(boost::thread::id id)
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    auto it = running_.find(id);
    if (it != running_.end())
        applyEvent(it, EndEvent::functionReturned);
}

void ZarvoThreadCache::onNativeThreadExited(int tid)
{
    if (tid == -1)
        return;
    boost::lock_guard<boost::mutex> lock(mutex_);
    auto it = findRunning([tid](const ThreadInfo& info) { return info.tid == tid; });
    if (it != running_.end())
        applyEvent(it, EndEvent::nativeExited);
}

void ZarvoThreadCache::onThreadObjectDeleted(boost::thread* t)
{
    if (!t)
        return;
    // t must still be alive, since its id is read here. After a join or detach the object has no
    // id, and the entry is found by the address stored in registerThread.
    const boost::thread::id id = t->get_id();
    boost::lock_guard<boost::mutex> lock(mutex_);
    auto it = id != boost::thread::id()
                  ? running_.find(id)
                  : findRunning([t](const ThreadInfo& info) { return isThreadObjectType(info.type) && info.thread == t; });
    if (it != running_.end()) {
        applyEvent(it, EndEvent::objectDeleted);
        return;
    }
    // The thread has not taken up its request yet, so the deletion is noted there.
    markPreregisteredObjectDeleted(t);
}

void ZarvoThreadCache::markPreregisteredObjectDeleted(boost::thread* t)
{
    for (auto& entry : preregistered_) {
        ThreadInfo& info = entry.second;
        if (info.state == TIS_CREATED && info.thread == t) {
            // The thread takes the entry up with the deletion already
            // recorded, so that the entry leaves once the thread has ended.
            info.state = TIS_CRASHING;
            // The native handle stays, so ownPreregistration still matches the thread to this
            // request and newestUnattached passes it over.
            info.thread = nullptr;
            return;
        }
    }
}

int ZarvoThreadCache::unregisterThreadName(const char* name)
{
    if (!name)
        return -1;
    boost::lock_guard<boost::mutex> lock(mutex_);
    // The request of a starter whose thread never came.
    auto pre = newestUnattached(name);
    // No request without a thread object is open: take one that has it, if there is one.
    if (pre == preregistered_.end())
        pre = preregistered_.find(name);
    if (pre != preregistered_.end()) {
        preregistered_.erase(pre);
        return 0;
    }
    auto it = findRunning([name](const ThreadInfo& info) { return info.name == name; });
    if (it == running_.end())
        return -1;
    // Counted as the deletion of the object, so the entry can still leave when the thread ends.
    applyEvent(it, EndEvent::objectDeleted);
    return 0;
}

size_t ZarvoThreadCache::countThreads()
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    // Threads that have ended count until the last of their events removes them; requests not yet
    // taken up do not count.
    return running_.size();
}

int64_t ZarvoThreadCache::findThreadId(boost::thread::id id)
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    auto it = running_.find(id);
    return it == running_.end() ? -1 : it->second.tid;
}

template <typename Predicate> void ZarvoThreadCache::printTable(std::ostream& os, Predicate selected)
{
    std::array<size_t, numberOfStates> perState{};
    size_t total = 0;
    // Two passes over the map, first for the totals in the heading and then for the rows. The
    // caller holds mutex_, so both see the same entries.
    for (const auto& entry : running_) {
        if (!selected(entry.second))
            continue;
        ++total;
        if (entry.second.state >= 0 && entry.second.state < numberOfStates)
            ++perState[entry.second.state];
    }

    // The stream belongs to the caller, so its flags and fill are put back at the end.
    const std::ios_base::fmtflags flags = os.flags();
    const char fill = os.fill(' ');
    os << std::dec << "THREADS:" << total;
    for (int state = 0; state < numberOfStates; ++state)
        os << "  " << threadInfoStateName(state) << ":" << perState[state];
    os << std::endl;

    os << std::left << std::setw(40) << "Name" << ' ' << std::right << std::setw(5) << "TID" << ' ' << std::setw(5)
       << "Type" << ' ' << std::left << std::setw(8) << "State" << ' ' << "Time" << std::endl;
    for (const auto& entry : running_) {
        const ThreadInfo& info = entry.second;
        if (!selected(info))
            continue;
        os << std::left << std::setfill('.') << std::setw(40) << info.name << std::setfill(' ') << ' ' << std::right
           << std::setw(5) << info.tid << ' ' << std::setw(5) << threadInfoTypeName(info.type) << ' ' << std::left
           << std::setw(8) << threadInfoStateName(info.state) << ' ' << startText(info.start) << std::endl;
    }
    os.fill(fill);
    os.flags(flags);
}

std::ostream& ZarvoThreadCache::printCache(std::ostream& os)
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    printTable(os, [](const ThreadInfo&) { return true; });
    return os;
}

std::ostream& ZarvoThreadCache::printGroup(std::ostream& os, const ZarvoThreadGroup* group)
{
    // The members are learnt before the registry's mutex is taken: a group
    // whose join fails prints the registry while it holds its own lock.
    const std::vector<const boost::thread*> members =
        group ? group->thread_objects() : std::vector<const boost::thread*>();
    auto isMember = [&members](const ThreadInfo& info) {
        if (!isThreadObjectType(info.type) || !info.thread)
            return false;
        // Compared by address, since a joined member has lost its id but may still be listed.
        for (const boost::thread* member : members) {
            if (member == info.thread)
                return true;
        }
        return false;
    };

    boost::lock_guard<boost::mutex> lock(mutex_);
    printTable(os, isMember);
    return os;
}

Json::Value ZarvoThreadCache::dumpAsJson()
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    Json::Value threads(Json::arrayValue);
    for (const auto& entry : running_) {
        const ThreadInfo& info = entry.second;
        Json::Value thread(Json::objectValue);
        thread["name"] = info.name;
        thread["tid"] = Json::Int(info.tid);
        thread["type"] = threadInfoTypeName(info.type);
        thread["state"] = threadInfoStateName(info.state);
        thread["start"] = startText(info.start);
        threads.append(thread);
    }
    return threads;
}

std::ostream& operator<<(std::ostream& os, ZarvoThreadCache& cache) { return cache.printCache(os); }

std::ostream& operator<<(std::ostream& os, const ZarvoThreadCachePrint&) { return ZarvoThreadCache_PrintCache(os); }

InitZarvoThreadCache::~InitZarvoThreadCache()
{
    ZarvoThreadCache* cache = cache__.load();
    if (!cache)
        return;
    // Printed before the release, which may delete the registry.
    ZLOG_ERROR << "LEAKING THREADS:\n" << *cache;
    cache->release();
}

int ZarvoThreadCache_RegisterMainThread(const char* name)
{
    // Loading and storing are separate steps, so the first call has to be made before other
    // threads can call it too.
    ZarvoThreadCache* cache = cache__.load();
    if (!cache) {
        cache = new ZarvoThreadCache;
        cache__.store(cache);
    }
    return cache->registerMainThread(boost::this_thread::get_id(), name);
}

void ZarvoThreadCache_UnregisterMainThread()
{
    if (ZarvoThreadCache* cache = cache__.load())
        cache->unregisterMainThread(boost::this_thread::get_id());
}

int ZarvoThreadCache_PreregisterThreadName(const char* name, bool zarvo)
{
    ZarvoThreadCache* cache = cache__.load();
    // 0 without a registry, the same as success, so threads can be started whether or not one
    // exists.
    return cache ? cache->registerThreadName(zarvo ? TIT_ZARVO : TIT_BASIC, name) : 0;
}

int ZarvoThreadCache_PostregisterThread(boost::thread* t, const char* name, bool zarvo)
{
    ZarvoThreadCache* cache = cache__.load();
    return cache ? cache->registerThread(t, zarvo ? TIT_ZARVO : TIT_BASIC, name) : 0;
}

int ZarvoThreadCache_UnregisterThreadName(const char* name)
{
    ZarvoThreadCache* cache = cache__.load();
    return cache ? cache->unregisterThreadName(name) : 0;
}

int ZarvoThreadCache_RegisterCurrentThread(const char* name)
{
    ZarvoThreadCache* cache = cache__.load();
    return cache ? cache->registerRunningThread(boost::this_thread::get_id(), name) : 0;
}

void ZarvoThreadCache_UnregisterCurrentThread()
{
    if (ZarvoThreadCache* cache = cache__.load())
        cache->unregisterRunningThread(boost::this_thread::get_id());
}

void ZarvoThreadCache_UnregisterThread(boost::thread* t)
{
    if (ZarvoThreadCache* cache = cache__.load())
        cache->onThreadObjectDeleted(t);
}

size_t ZarvoThreadCache_CountThreads()
{
    ZarvoThreadCache* cache = cache__.load();
    return cache ? cache->countThreads() : 0;
}

int64_t ZarvoThreadCache_FindThreadId(const boost::thread* t)
{
    ZarvoThreadCache* cache = cache__.load();
    return cache && t ? cache->findThreadId(t->get_id()) : -1;
}

int64_t ZarvoThreadCache_FindCurrentThreadId()
{
    ZarvoThreadCache* cache = cache__.load();
    return cache ? cache->findThreadId(boost::this_thread::get_id()) : -1;
}

std::ostream& ZarvoThreadCache_PrintCache(std::ostream& os)
{
    ZarvoThreadCache* cache = cache__.load();
    return cache ? cache->printCache(os) : os;
}

std::ostream& ZarvoThreadCache_PrintGroup(std::ostream& os, const ZarvoThreadGroup* group)
{
    ZarvoThreadCache* cache = cache__.load();
    return cache ? cache->printGroup(os, group) : os;
}

Json::Value ZarvoThreadCache_DumpCacheAsJson()
{
    ZarvoThreadCache* cache = cache__.load();
    // A null value without a registry, as opposed to the array that an empty one gives.
    return cache ? cache->dumpAsJson() : Json::Value();
}

} // namespace zarvo
