#include "util/zarvo_io_service.h"

#include "base/configuration.h"
#include "base/log.h"
#include "base/zarvothreadbasic.h"
#include "util/adaptive_mutex.h"
#include "util/zarvo_io_cache.h"

#include <boost/core/ref.hpp>

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>

ZARVO_LOG_MODULE(APP);

namespace zarvo {

ZarvoIoService::ZarvoIoService(const std::string& name) : workers_(name), name_(name)
{
    ZarvoIoCache_RegisterIoService(this, name_);
}

ZarvoIoService::~ZarvoIoService()
{
    stop();
    ZarvoIoCache_UnregisterIoService(this);
}

std::shared_ptr<ZarvoIoService> ZarvoIoService::createStarted(const std::string& name, unsigned threads)
{
    auto service = std::make_shared<ZarvoIoService>(name);
    service->start(threads);
    return service;
}

void ZarvoIoService::release(std::shared_ptr<ZarvoIoService>&& service)
{
    if (service->ioService_.get_executor().running_in_this_thread()) {
        // Held apart from the thread's function: a thread that cannot start
        // destroys its function, and with it the service, on this worker.
        auto* held = new std::shared_ptr<ZarvoIoService>(std::move(service));
        try {
            std::thread([held] { delete held; }).detach();
        } catch (const std::exception& e) {
            ZLOG_ERROR << "IO service [" << (*held)->name_ << "] is kept with its workers: no thread to stop it ("
                       << e.what() << ")";
        }
        return;
    }
    service->stop();
    service.reset();
}

void ZarvoIoService::start(unsigned threads)
{
    if (workers_.size() > 0)
        return;
    const unsigned count = threads == 0 ? 1 : threads;

    // The new guard is in place before the old one goes, so the io_context
    // never sees zero outstanding work in between.
    auto previous = std::move(work_);
    work_.emplace(ioService_.get_executor());
    previous.reset();

    for (unsigned i = 0; i < count; ++i) {
        const std::string threadName = name_ + "_io_worker_" + std::to_string(i);
        auto thread = std::make_unique<ZarvoBasicThread>();
        if (thread->start_thread(threadName.c_str(), boost::ref(*this)))
            workers_.add_thread(thread.release());
    }
    ZLOG_INFO << "IO service " << static_cast<const void*>(this) << " started, created " << count
              << " IO thread(s) [" << name_ << "]";
}

void ZarvoIoService::stop() { halt(false); }

void ZarvoIoService::shutdown() { halt(true); }

void ZarvoIoService::halt(bool abandonPending)
{
    const size_t count = workers_.size();
    if (work_) {
        ZLOG_INFO << "Joining " << count << " IO thread(s) [" << name_ << "]";
        work_.reset();
    }
    if (abandonPending)
        ioService_.stop();
    workers_.join_all();
    ZLOG_INFO << "IO service " << static_cast<const void*>(this) << " stopped, stopped " << count
              << " IO thread(s) [" << name_ << "]";
    ioService_.restart();
}

unsigned ZarvoIoService::countRunningThreads() const
{
    return static_cast<unsigned>(workers_.count_running_threads());
}

unsigned ZarvoIoService::maxThreads() const { return static_cast<unsigned>(workers_.size()); }

// An exception escaping a handler would otherwise end the thread body and so
// terminate the process; the worker logs it and goes back to its loop.
void ZarvoIoService::operator()(const std::string& threadName)
{
    for (;;) {
        try {
            ioService_.run();
            return;
        } catch (const std::exception& e) {
            ZLOG_ERROR << threadName << ": exception in an IO handler: " << e.what();
        } catch (...) {
            ZLOG_ERROR << threadName << ": unknown exception in an IO handler";
        }
        if (ioService_.stopped())
            return;
    }
}

namespace {

unsigned configuredSingletonWorkers()
{
    // A negative setting counts as 0, which start turns into one worker.
    return static_cast<unsigned>(std::max(0, Configuration::instance->ioServiceSingletonWorkers(false)));
}

} // namespace

std::shared_ptr<ZarvoIoService>& ZarvoIoServiceSingleton::slot()
{
    // Never destroyed: a process that exits without cleanup() must not join
    // workers, which may still wait on pending operations, during static
    // destruction.
    static auto* instance = new std::shared_ptr<ZarvoIoService>;
    return *instance;
}

AdaptiveMutex& ZarvoIoServiceSingleton::slotMutex()
{
    // A worker that outlives static destruction may still ask for the
    // service; a destroyed adaptive mutex would refuse it.
    static auto* mutex = new AdaptiveMutex;
    return *mutex;
}

std::shared_ptr<ZarvoIoService> ZarvoIoServiceSingleton::instancePtr()
{
    std::lock_guard<AdaptiveMutex> lock(slotMutex());
    auto& instance = slot();
    if (!instance) {
        instance = std::make_shared<ZarvoIoService>("ZarvoIoServiceSingleton");
        instance->start(configuredSingletonWorkers());
    }
    return instance;
}

boost::asio::io_context& ZarvoIoServiceSingleton::instance() { return instancePtr()->getIoService(); }

bool ZarvoIoServiceSingleton::startWithWorkers()
{
    if (instancePtr()->maxThreads() > 0)
        return true;
    ZLOG_ERROR << "No worker thread of the process-wide IO service could be started";
    cleanup();
    return false;
}

void ZarvoIoServiceSingleton::cleanup()
{
    if (!shutdownExisting())
        return;
    std::shared_ptr<ZarvoIoService> released;
    {
        std::lock_guard<AdaptiveMutex> lock(slotMutex());
        released.swap(slot());
    }
    // Destroyed outside the lock: handlers still queued may drop the last
    // reference to objects that take their own lock and then ask for the
    // io service.
    released.reset();
}

void ZarvoIoServiceSingleton::joinWorkers() { shutdownExisting(); }

bool ZarvoIoServiceSingleton::shutdownExisting()
{
    std::shared_ptr<ZarvoIoService> instance;
    {
        std::lock_guard<AdaptiveMutex> lock(slotMutex());
        instance = slot();
    }
    if (!instance)
        return false;
    instance->shutdown();
    return true;
}

} // namespace zarvo
