/*
 * Keeps running workers in a set under mutex_ and hands those to be ended to a queue that one
 * thread drains. A worker leaves the set in the same locked step that queues it, so a second
 * request to stop it finds nothing to erase and does not queue it again. stop and stopAll do not
 * wait for a worker's end, while stopManager joins the thread.
 */
#include "app/client/impl/proxy/local_proxy_worker_manager.h"

#include "app/client/impl/proxy/local_proxy_worker.h"
#include "app/client/impl/uzarvo_stream/uzarvostream.h"
#include "base/log.h"
#include "util/zarvo_io_service.h"

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

LocalProxyWorkerManager::LocalProxyWorkerManager()
    : stopQueue_("LocalProxyWorkerManager::stopQueue_"),
      openDeadlines_(std::make_shared<OpenDeadlines>(ZarvoIoServiceSingleton::instance(),
                                                     std::chrono::milliseconds(UZarvoStream::OPEN_MS))),
      stopThread_([this] { stopThreadFunc(); })
{
    ZLOG_TRACE << "Created manager " << this;
}

LocalProxyWorkerManager::~LocalProxyWorkerManager()
{
    // The stop thread uses this object without owning it: it must not outlive it.
    if (stopThread_.joinable()) {
        if (stopThread_.get_id() == std::this_thread::get_id())
            stopThread_.detach();
        else
            stopManager();
    }
    ZLOG_TRACE << "Manager dtor done, this=" << this;
}

void LocalProxyWorkerManager::start(const std::shared_ptr<LocalProxyWorker>& worker)
{
    ZLOG_TRACE << "Starting worker " << worker.get() << " in " << this;
    // Held across run(): a stop asked for meanwhile on another thread waits until the worker is in
    // the set, instead of finding nothing to erase and being ignored. run() must not call stop on
    // this same thread, as mutex_ is not recursive.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) {
        ZLOG_TRACE << "Stop requested before worker is spawned";
        return;
    }
    if (worker->run())
        workers_.insert(worker);
}

void LocalProxyWorkerManager::stop(const std::shared_ptr<LocalProxyWorker>& worker)
{
    ZLOG_TRACE << "Stopping worker " << worker.get() << " in " << this;
    std::lock_guard<std::mutex> lock(mutex_);
    if (workers_.erase(worker) == 0)
        return;
    // Nothing to end: the worker goes with its last handler, without two
    // thread hand-overs (the stop thread, then the io service) per client.
    if (worker->endedByItself()) {
        ZLOG_TRACE << this << " let ended worker " << worker.get() << " go";
        return;
    }
    stopQueue_.push(worker);
    ZLOG_TRACE << this << " scheduled worker " << worker.get() << " for stop";
}

void LocalProxyWorkerManager::stopAll()
{
    ZLOG_TRACE << "Stopping all workers in manager " << this;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::shared_ptr<LocalProxyWorker>& worker : workers_)
        stopQueue_.push(worker);
    workers_.clear();
}

void LocalProxyWorkerManager::stopManager()
{
    ZLOG_TRACE << "Stopping manager " << this;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set before stopAll: a concurrent start has either inserted its worker already, for
        // stopAll to take, or sees the flag and refuses. The lock ends with this block because
        // stopAll takes mutex_ itself.
        stopped_ = true;
    }
    stopAll();
    stopQueue_.stop();
    if (stopThread_.joinable())
        stopThread_.join();
    ZLOG_TRACE << "Manager stopped, workers_.size() " << size() << " stopQueue_.size() " << stopQueue_.size();
}

size_t LocalProxyWorkerManager::size()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return workers_.size();
}

void LocalProxyWorkerManager::stopThreadFunc()
{
    std::shared_ptr<LocalProxyWorker> worker;
    while (stopQueue_.pop(worker)) {
        ZLOG_TRACE << "Stopping worker " << worker.get();
        worker->stopFromManager();
        // Without this the variable would keep the stopped worker alive until the next one is
        // popped.
        worker.reset();
    }
    ZLOG_TRACE << "Stop thread done in manager " << this;
}

} // namespace zarvo
