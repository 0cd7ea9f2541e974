// ZarvoIoService: a named asio io_context with its own pool of worker threads
// ("<name>_io_worker_<i>") that run every handler bound to it; and
// ZarvoIoServiceSingleton, the process-wide one shared by most components.
#pragma once

#include "base/zarvothreadgroup.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace zarvo {

class AdaptiveMutex;

class ZarvoIoService
{
public:
    explicit ZarvoIoService(const std::string& name);
    ZarvoIoService(const ZarvoIoService&) = delete;
    ZarvoIoService& operator=(const ZarvoIoService&) = delete;
    // Stops gracefully (see stop), so it must not run on one of its workers.
    ~ZarvoIoService();

    // The service is destroyed off its own workers when its last reference
    // goes on one of them, as release does.
    static std::shared_ptr<ZarvoIoService> createStarted(const std::string& name, unsigned threads);
    // A service of one worker for a path of its own: a completion runs on the
    // thread that waited for it, where the shared workers hand the wait over
    // to another one for every event. The process-wide service instead,
    // without a share in its life, when no thread starts. When its last
    // holder lets go, the service is kept, its worker waiting, for the next
    // call with the same name; handlers still queued on it run there as they
    // would before a stop.
    static std::shared_ptr<ZarvoIoService> createOwnReactor(const std::string& name);
    // Starting a thread and making a reactor for every connection, and
    // joining the thread at its release, cost a LAN connect here a fifth of
    // its time. A few kept cover connections made one after another or a
    // handful at once; each holds a thread and the reactor's three descriptors.
    static constexpr std::size_t parkedReactorsAtMost = 4;
    // Deletes the services kept for reuse (see createOwnReactor) and keeps
    // none until the process-wide service is made anew: after a clean-up no
    // thread of the library may be left.
    static void dropParkedReactors();
    // Stops the service and drops the reference. On one of the service's own
    // workers, which cannot join themselves, a detached thread drops it
    // instead, so that the last reference stops the service once the current
    // handler has returned.
    static void release(std::shared_ptr<ZarvoIoService>&& service);
    // Waits, at most `patience`, until the services handed to other threads
    // to be deleted (see release) are gone, and returns how many are not,
    // with a warning when any is left. It does not wait on a worker of any
    // service, which may be the very one such a deletion joins, nor on a
    // deleting thread (where an application's log callback may run).
    static std::size_t awaitHandedOffDeletions(std::chrono::steady_clock::duration patience);

    boost::asio::io_context& getIoService() { return ioService_; }
    const std::string& name() const { return name_; }

    // Makes the reactor, with its descriptors, now, where a failure is
    // caught and logged rather than thrown at the first socket or timer.
    bool makeReactor();
    // Starts `threads` workers (0 counts as 1); does nothing while workers exist.
    void start(unsigned threads);
    // Lets the workers finish every pending operation, then joins them.
    // Callers close their sockets and timers first.
    void stop();
    // Joins the workers as soon as their current handlers end; queued
    // handlers stay unrun until a new start.
    void shutdown();

    unsigned countRunningThreads() const;
    unsigned maxThreads() const;

    // The body of one worker thread.
    void operator()(const std::string& threadName);

private:
    // Deletes the service, from another thread when called on one of its workers.
    static void destroy(ZarvoIoService* service);
    // An own reactor's deleter: keeps the service for reuse, or destroys it.
    static void park(ZarvoIoService* service);
    void halt(bool abandonPending);

    boost::asio::io_context ioService_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    ZarvoThreadGroup workers_;
    std::string name_;
};

class ZarvoIoServiceSingleton
{
public:
    // Created and started on first use with `ioServiceSingletonWorkers`
    // workers; the reference stays valid until cleanup.
    static boost::asio::io_context& instance();
    static std::shared_ptr<ZarvoIoService> instancePtr();
    // The same service without a share in its life, for objects that run on
    // it or on a service of their own: cleanup ends it whoever holds this,
    // and with it the handlers still queued there, which may hold the holder.
    static std::shared_ptr<ZarvoIoService> instanceUnowned();
    // Makes the process-wide service now, unless it exists; false when it
    // has no worker, as when the system would start no thread. Such a
    // service would run none of the work given to it, so it is dropped
    // again, and the next use tries anew.
    static bool startWithWorkers();
    // Deletes the own reactors kept for reuse, shuts the process-wide service
    // down and drops it, then waits, within a bound, for the services still
    // being deleted on other threads; a later use makes a new one.
    static void cleanup();
    // Deletes the own reactors kept for reuse and joins the workers, if the
    // service was ever made, but keeps it, then waits as cleanup does: for a
    // process about to exit, whose library clean-up must not run beside a
    // worker or a deletion, while what the service still holds stays
    // reachable.
    static void joinWorkers();

private:
    static std::shared_ptr<ZarvoIoService>& slot();
    // Guards the slot; never destroyed, as the slot.
    static AdaptiveMutex& slotMutex();
    static bool shutdownExisting();
    static void dropInstance();
};

} // namespace zarvo
