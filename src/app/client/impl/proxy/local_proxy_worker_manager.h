// LocalProxyWorkerManager: the live workers of one tunnel listener. It runs
// each accepted worker once and stops scheduled workers one by one, in order,
// on a plain thread of its own; a worker whose client and stream have both
// ended by themselves only leaves the set. stopManager must end before the last
// reference goes; the destructor does it otherwise. Its workers' stream
// openings share one deadline timer (OpenDeadlines).
#pragma once

#include "app/client/impl/proxy/open_deadlines.h"
#include "base/concurrent_queue_boost.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace zarvo {

class LocalProxyWorker;

class LocalProxyWorkerManager : public std::enable_shared_from_this<LocalProxyWorkerManager>
{
public:
    LocalProxyWorkerManager();
    ~LocalProxyWorkerManager();
    LocalProxyWorkerManager(const LocalProxyWorkerManager&) = delete;
    LocalProxyWorkerManager& operator=(const LocalProxyWorkerManager&) = delete;

    // Runs and keeps the worker, unless the manager was stopped.
    void start(const std::shared_ptr<LocalProxyWorker>& worker);
    // Schedules a live worker for stop, or drops one that has ended by
    // itself; any other worker is ignored.
    void stop(const std::shared_ptr<LocalProxyWorker>& worker);
    void stopAll();
    // Refuses further workers, stops every worker and returns once the stop thread has ended.
    void stopManager();
    size_t size();
    const std::shared_ptr<OpenDeadlines>& openDeadlines() const { return openDeadlines_; }

private:
    void stopThreadFunc();

    bool stopped_ = false;
    std::mutex mutex_;
    std::set<std::shared_ptr<LocalProxyWorker>> workers_;
    concurrent_queue_boost<std::shared_ptr<LocalProxyWorker>> stopQueue_;
    const std::shared_ptr<OpenDeadlines> openDeadlines_;
    // Last: the thread starts once everything it may use is made.
    std::thread stopThread_;
};

} // namespace zarvo
