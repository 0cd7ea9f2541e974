#include "util/zarvo_io_service.h"

#include "base/configuration.h"
#include "base/log.h"
#include "base/zarvothreadbasic.h"
#include "util/adaptive_mutex.h"
#include "util/running_count.h"
#include "util/zarvo_io_cache.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/core/ref.hpp>

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

namespace {

// A process out of descriptors, the common way to fail making a reactor,
// is told without an exception thrown across the io library for it.
bool descriptorsLeft()
{
    const int probe = ::epoll_create1(EPOLL_CLOEXEC);
    if (probe < 0)
        return false;
    ::close(probe);
    return true;
}

// Set, for the rest of their lives, on the threads that a wait for the
// handed-off deletions could itself hold up: the workers of every service,
// which a deletion joins, and the deleting threads.
thread_local bool onIoThread = false;

// The deletions handed to detached threads and not yet done, so that the
// library's clean-up can wait for them: a process that exits, or unloads the
// library, must not meet one still running.
RunningCount& handedOffDeletions()
{
    // Never destroyed: a deleting thread may end during static destruction.
    static auto* deletions = new RunningCount;
    return *deletions;
}

// A worker cannot join itself: another thread deletes what would stop the
// worker's service, once the current handler has returned. What no thread
// could take is kept, the service's workers with it. Counted from before the
// thread starts to its last step, so that no wait misses one.
template <typename Doomed> void deleteOnAnotherThread(Doomed* doomed, const std::string& name)
{
    handedOffDeletions().enter();
    try {
        std::thread([doomed] {
            onIoThread = true;
            delete doomed;
            handedOffDeletions().leave();
        }).detach();
    } catch (const std::exception& e) {
        handedOffDeletions().leave();
        ZLOG_ERROR << "IO service [" << name << "] is kept with its workers: no thread to stop it (" << e.what()
                   << ")";
    }
}

// The own reactors whose last holder let go, each with its worker waiting
// for work (see createOwnReactor). A fixed table: keeping one runs in a
// deleter, where nothing may throw.
class ParkedReactors
{
public:
    // A kept service of that name, no longer kept, or null.
    ZarvoIoService* take(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = 0; i < count_; ++i) {
            ZarvoIoService* service = parked_[i];
            if (service->name() == name) {
                parked_[i] = parked_[--count_];
                return service;
            }
        }
        return nullptr;
    }

    // False when the service is not kept, being closed or full.
    bool keep(ZarvoIoService* service)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || count_ == parked_.size())
            return false;
        parked_[count_++] = service;
        return true;
    }

    void open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = false;
    }

    using Table = std::array<ZarvoIoService*, ZarvoIoService::parkedReactorsAtMost>;

    // Keeps none from now on, and hands over those kept, nulls after them.
    Table close()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        Table kept{};
        std::copy_n(parked_.begin(), count_, kept.begin());
        count_ = 0;
        return kept;
    }

private:
    std::mutex mutex_;
    bool closed_ = false;
    Table parked_{};
    std::size_t count_ = 0;
};

ParkedReactors& parkedReactors()
{
    // Never destroyed, as the deletions' count: a reactor's last holder may
    // let go during static destruction.
    static auto* reactors = new ParkedReactors;
    return *reactors;
}

} // namespace

std::shared_ptr<ZarvoIoService> ZarvoIoService::createStarted(const std::string& name, unsigned threads)
{
    std::shared_ptr<ZarvoIoService> service(new ZarvoIoService(name), &ZarvoIoService::destroy);
    service->start(threads);
    return service;
}

std::shared_ptr<ZarvoIoService> ZarvoIoService::createOwnReactor(const std::string& name)
{
    if (ZarvoIoService* parked = parkedReactors().take(name))
        return std::shared_ptr<ZarvoIoService>(parked, &ZarvoIoService::park);
    std::shared_ptr<ZarvoIoService> service(new ZarvoIoService(name), &ZarvoIoService::park);
    if (service->makeReactor()) {
        service->start(1);
        if (service->maxThreads() > 0)
            return service;
    }
    ZLOG_WARN << "IO service [" << name << "] has no thread of its own; the shared workers run its work";
    return ZarvoIoServiceSingleton::instanceUnowned();
}

bool ZarvoIoService::makeReactor()
{
    if (!descriptorsLeft()) {
        ZLOG_WARN << "IO service [" << name_ << "] has no descriptor left for its reactor";
        return false;
    }
    try {
        // The first timer makes the reactor.
        const boost::asio::steady_timer first(ioService_);
        return true;
    } catch (const std::exception& e) {
        ZLOG_WARN << "IO service [" << name_ << "] cannot make its reactor: " << e.what();
        return false;
    }
}

void ZarvoIoService::destroy(ZarvoIoService* service)
{
    if (service->ioService_.get_executor().running_in_this_thread())
        deleteOnAnotherThread(service, service->name_);
    else
        delete service;
}

void ZarvoIoService::park(ZarvoIoService* service)
{
    // A service that was stopped, or never got its worker, is of no use again.
    const bool waitsForWork = service->work_ && service->countRunningThreads() > 0;
    if (!waitsForWork || !parkedReactors().keep(service))
        destroy(service);
}

void ZarvoIoService::dropParkedReactors()
{
    for (ZarvoIoService* service : parkedReactors().close())
        if (service)
            destroy(service);
}

void ZarvoIoService::release(std::shared_ptr<ZarvoIoService>&& service)
{
    if (service->ioService_.get_executor().running_in_this_thread()) {
        const std::string name = service->name_;
        deleteOnAnotherThread(new std::shared_ptr<ZarvoIoService>(std::move(service)), name);
        return;
    }
    service->stop();
    service.reset();
}

std::size_t ZarvoIoService::awaitHandedOffDeletions(std::chrono::steady_clock::duration patience)
{
    const std::size_t left = handedOffDeletions().awaitNone(onIoThread ? std::chrono::seconds(0) : patience);
    if (left > 0)
        ZLOG_WARN << left << " IO service(s) still being deleted on other threads"
                  << (onIoThread ? ", not awaited on an IO thread" : ", no longer awaited");
    return left;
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
    onIoThread = true;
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

// A handed-off deletion waits only for the handler that its service's worker
// is running, the service's sockets and timers being closed by then (see
// release): a few seconds are ample, and a handler stuck for longer must not
// hold the clean-up for ever.
constexpr auto handedOffDeletionPatience = std::chrono::seconds(5);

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
        parkedReactors().open();
        // Made at once, so that what falls back on this service for want of
        // descriptors of its own (createOwnReactor) never needs new ones here.
        instance->makeReactor();
        instance->start(configuredSingletonWorkers());
    }
    return instance;
}

std::shared_ptr<ZarvoIoService> ZarvoIoServiceSingleton::instanceUnowned()
{
    return std::shared_ptr<ZarvoIoService>(std::shared_ptr<ZarvoIoService>(), instancePtr().get());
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
    // First, while what their last handlers may still ask of the process-wide service is there.
    ZarvoIoService::dropParkedReactors();
    if (shutdownExisting())
        dropInstance();
    ZarvoIoService::awaitHandedOffDeletions(handedOffDeletionPatience);
}

void ZarvoIoServiceSingleton::dropInstance()
{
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

void ZarvoIoServiceSingleton::joinWorkers()
{
    ZarvoIoService::dropParkedReactors();
    shutdownExisting();
    ZarvoIoService::awaitHandedOffDeletions(handedOffDeletionPatience);
}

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
