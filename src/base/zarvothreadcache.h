// The process-wide diagnostic registry of named threads: it follows each
// thread from its start request until its thread object is gone, and prints
// itself as a table or as JSON. It never influences how a thread runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <json/value.h>
#include <pthread.h>

namespace zarvo {

class ZarvoThreadGroup;

enum ThreadInfoType : int32_t { TIT_MAIN = 0, TIT_BASIC = 1, TIT_ZARVO = 2 };

// CREATED is a start request not yet taken up by its thread; the other states
// record which of the end events F (function returned), N (native thread
// ended) and O (thread object deleted) have happened. A start request whose
// thread object was deleted before its thread took it up is CRASHING.
enum ThreadInfoState : int32_t {
    TIS_CREATED = 0,
    TIS_RUNNING = 1,  // none yet
    TIS_DETACHED = 2, // F
    TIS_STOPPED = 3,  // N
    TIS_CRASHING = 4, // O
    TIS_NATIVE = 5,   // O and F
    TIS_DANGLING = 6, // O and N
    TIS_WASTE = 7     // F and N
};

const char* threadInfoTypeName(int32_t type);
const char* threadInfoStateName(int32_t state);

struct ThreadInfo
{
    std::string name;
    int32_t type = TIT_ZARVO;
    int32_t state = TIS_CREATED;
    int32_t tid = -1;
    boost::thread* thread = nullptr; // not owned
    pthread_t nativeHandle = pthread_t();
    pthread_key_t exitKey = pthread_key_t();
    boost::posix_time::ptime start;
};

class ZarvoThreadCache
{
public:
    ZarvoThreadCache();
    ZarvoThreadCache(const ZarvoThreadCache&) = delete;
    ZarvoThreadCache& operator=(const ZarvoThreadCache&) = delete;

    void addRef();
    // Destroys the registry when the count drops to 0.
    void release();

    int registerMainThread(boost::thread::id id, const char* name);
    void unregisterMainThread(boost::thread::id id);
    int registerThreadName(ThreadInfoType type, const char* name);
    int registerThread(boost::thread* t, ThreadInfoType type, const char* name);
    int registerRunningThread(boost::thread::id id, const char* name);
    void unregisterRunningThread(boost::thread::id id);
    void onNativeThreadExited(int tid);
    void onThreadObjectDeleted(boost::thread* t);
    int unregisterThreadName(const char* name);
    size_t countThreads();
    int64_t findThreadId(boost::thread::id id);
    std::ostream& printCache(std::ostream& os);
    std::ostream& printGroup(std::ostream& os, const ZarvoThreadGroup* group);
    Json::Value dumpAsJson();

private:
    enum class EndEvent { functionReturned, nativeExited, objectDeleted };
    typedef std::map<boost::thread::id, ThreadInfo> RunningMap;

    ~ZarvoThreadCache();
    void applyEvent(RunningMap::iterator entry, EndEvent event);
    // Event O for a thread that has not yet taken up its start request.
    void markPreregisteredObjectDeleted(boost::thread* t);
    template <typename Predicate> RunningMap::iterator findRunning(Predicate predicate);
    // Several threads of one name may be starting at once, each with its
    // own pre-registration, kept in the order they came.
    typedef std::multimap<std::string, ThreadInfo> PreregisteredMap;
    // The calling thread's own start request: the one its thread object is
    // attached to, else the oldest with no object yet.
    PreregisteredMap::iterator ownPreregistration(const std::string& name);
    // The newest start request of name with no thread object yet: the one
    // its starter has just made.
    PreregisteredMap::iterator newestUnattached(const std::string& name);
    template <typename Predicate> void printTable(std::ostream& os, Predicate selected);

    boost::mutex mutex_;
    PreregisteredMap preregistered_;
    RunningMap running_;
    int refCount_ = 1;
};

// Set by ZarvoThreadCache_RegisterMainThread, cleared by the registry's
// destructor; read without a lock by every thread.
extern std::atomic<ZarvoThreadCache*> cache__;

// The registry's exit guard: destroying it reports the threads still listed
// and releases the registry.
struct InitZarvoThreadCache
{
    ~InitZarvoThreadCache();
};

// Streaming it prints the registry table, or nothing without a registry.
struct ZarvoThreadCachePrint
{
};

std::ostream& operator<<(std::ostream& os, const ZarvoThreadCachePrint&);
std::ostream& operator<<(std::ostream& os, ZarvoThreadCache& cache);

// Every function returns at once with its "no registry" value (0, -1,
// nothing, a null JSON value) until a main thread has registered.
int ZarvoThreadCache_RegisterMainThread(const char* name);
void ZarvoThreadCache_UnregisterMainThread();
int ZarvoThreadCache_PreregisterThreadName(const char* name, bool zarvo);
int ZarvoThreadCache_PostregisterThread(boost::thread* t, const char* name, bool zarvo);
int ZarvoThreadCache_UnregisterThreadName(const char* name);
int ZarvoThreadCache_RegisterCurrentThread(const char* name);
void ZarvoThreadCache_UnregisterCurrentThread();
void ZarvoThreadCache_UnregisterThread(boost::thread* t);
size_t ZarvoThreadCache_CountThreads();
int64_t ZarvoThreadCache_FindThreadId(const boost::thread* t);
int64_t ZarvoThreadCache_FindCurrentThreadId();
std::ostream& ZarvoThreadCache_PrintCache(std::ostream& os);
std::ostream& ZarvoThreadCache_PrintGroup(std::ostream& os, const ZarvoThreadGroup* group);
Json::Value ZarvoThreadCache_DumpCacheAsJson();

} // namespace zarvo
