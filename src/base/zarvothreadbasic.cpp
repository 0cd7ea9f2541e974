/*
 * Runs a boost::thread under a name and reports its steps to the thread registry. A start goes
 * through pre_thread_start, createThread and on_thread_started in that order: the request is
 * recorded by name, the thread is made, and its object is attached to the request or the request
 * is withdrawn. Meanwhile the new thread's body takes up the request through
 * RunningThreadRegistration. A null thread_ means that no thread was ever created, and the waiting
 * methods share tryJoin.
 */
#include "base/zarvothreadbasic.h"

#include <sstream>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/thread/exceptions.hpp>

#include "base/log.h"
#include "base/logstack.h"

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

ZarvoBasicThread::RunningThreadRegistration::RunningThreadRegistration(const std::string& name)
{
    ZarvoThreadCache_RegisterCurrentThread(name.c_str());
}

ZarvoBasicThread::RunningThreadRegistration::~RunningThreadRegistration()
{
    // Must run on the thread that registered, since the registry finds the entry by the calling
    // thread's id.
    ZarvoThreadCache_UnregisterCurrentThread();
}

ZarvoBasicThread::~ZarvoBasicThread()
{
    if (!thread_)
        return;
    // Before the detach, while the object still has its thread id for the registry to look up; a
    // joined object is found by its address.
    ZarvoThreadCache_UnregisterThread(thread_.get());
    // Depending on how Boost.Thread is configured, destroying a joinable thread ends the process.
    if (thread_->joinable())
        thread_->detach();
}

void ZarvoBasicThread::createThread(std::function<void()> body)
{
    // A failure is only logged: thread_ stays null, and on_thread_started takes that as the failed
    // start.
    try {
        thread_.reset(new boost::thread(std::move(body)));
    } catch (const boost::thread_resource_error& e) {
        ZLOG_ERROR << "Can't create joinable thread. Out of resources: " << boost::diagnostic_information(e);
    } catch (const boost::thread_interrupted&) {
        ZLOG_ERROR << "Startup of joinable thread was interrupted";
    } catch (const boost::exception& e) {
        ZLOG_ERROR << "out of resources? " << boost::diagnostic_information(e);
    } catch (...) {
        ZLOG_ERROR << "Creation of joinable thread failed. Unhandled exception occured.";
    }
}

bool ZarvoBasicThread::pre_thread_start(const char* name)
{
    if (name)
        name_ = name;
    // thread_ is not reset by a join or detach, so an object can start only one thread in its
    // life.
    if (thread_) {
        std::ostringstream id;
        if (thread_->get_id() == boost::thread::id())
            id << "{Not-any-thread}";
        else
            id << reinterpret_cast<void*>(thread_->native_handle());
        ZLOG_ERROR << name_ << ": INTERNAL ERROR: Thread already running: tid= "
                   << static_cast<uint64_t>(ZarvoThreadCache_FindThreadId(thread_.get())) << " id=" << id.str()
                   << " running=" << (thread_->joinable() ? 1 : 0);
        ZLOG_ERROR << ZarvoThreadCachePrint();
        logStack(-1, __FILE__, __LINE__, "STACK:");
        return false;
    }
    // Recorded before the thread exists, because the new thread looks for its request as soon as
    // it runs.
    ZarvoThreadCache_PreregisterThreadName(name_.c_str(), true);
    return true;
}

bool ZarvoBasicThread::on_thread_started(const char* name)
{
    const std::string threadName = name ? name : name_;
    if (thread_) {
        ZarvoThreadCache_PostregisterThread(thread_.get(), threadName.c_str(), true);
        return true;
    }
    ZLOG_ERROR << ZarvoThreadCachePrint();
    logStack(-1, __FILE__, __LINE__, "STACK:");
    // Withdrawn, or a later thread of the same name could take up this request.
    ZarvoThreadCache_UnregisterThreadName(threadName.c_str());
    return false;
}

void ZarvoBasicThread::reportFailure(const char* what)
{
    ZLOG_ERROR << name_ << what;
    ZLOG_ERROR << ZarvoThreadCachePrint();
    logStack(-1, __FILE__, __LINE__, "STACK:");
}

template <typename Join>
bool ZarvoBasicThread::tryJoin(Join join, const char* interruptedText, const char* failedText, bool* interrupted)
{
    if (interrupted)
        *interrupted = false;
    // Joined or detached before: there is nothing left to wait for.
    if (!thread_ || !thread_->joinable())
        return false;
    try {
        return join(*thread_);
    } catch (const boost::thread_interrupted&) {
        ZLOG_TRACE << name_ << interruptedText;
        // Throwing inside a handler passes the catch (...) below by, so the caller sees the
        // interruption and no failure is logged.
        if (!interrupted)
            throw boost::thread_interrupted();
        *interrupted = true;
    } catch (...) {
        reportFailure(failedText);
    }
    return false;
}

void ZarvoBasicThread::join(bool* interrupted)
{
    tryJoin(
        [](boost::thread& t) {
            t.join();
            return true;
        },
        ": join interrupted", ": join failed", interrupted);
}

bool ZarvoBasicThread::try_join_until(const boost::posix_time::ptime& deadline, bool* interrupted)
{
    // False at the deadline, with the thread still joinable for another try. The deadline is UTC,
    // as boost::get_system_time gives it.
    return tryJoin([&deadline](boost::thread& t) { return t.timed_join(deadline); }, ": try_join_until interrupted",
                   ": try_join_until failed", interrupted);
}

bool ZarvoBasicThread::try_join_for(const boost::posix_time::time_duration& timeout, bool* interrupted)
{
    return tryJoin([&timeout](boost::thread& t) { return t.timed_join(timeout); }, ": try_join_for interrupted",
                   ": try_join_for failed", interrupted);
}

void ZarvoBasicThread::detach()
{
    if (!thread_)
        return;
    try {
        thread_->detach();
    } catch (...) {
        reportFailure(": detach failed");
    }
}

void ZarvoBasicThread::interrupt()
{
    if (!thread_)
        return;
    try {
        thread_->interrupt();
    } catch (...) {
        reportFailure(": interrupt failed");
    }
}

bool ZarvoBasicThread::interruption_requested() const { return thread_ && thread_->interruption_requested(); }

bool ZarvoBasicThread::joinable() const { return thread_ && thread_->joinable(); }

boost::thread::id ZarvoBasicThread::get_id() const { return thread_ ? thread_->get_id() : boost::thread::id(); }

boost::thread::native_handle_type ZarvoBasicThread::native_handle()
{
    return thread_ ? thread_->native_handle() : boost::thread::native_handle_type();
}

// -1 also after a join or detach, when the object no longer carries the thread's id.
int64_t ZarvoBasicThread::tid() const { return ZarvoThreadCache_FindThreadId(thread_.get()); }

bool waitForJoinableThreadToStop(boost::thread* t, unsigned ms)
{
    if (!t)
        return false;
    if (ms == 0) {
        if (t->joinable())
            t->join();
        return true;
    }
    if (t->joinable() && t->timed_join(boost::posix_time::milliseconds(ms)))
        return true;
    // A thread that outlived the timeout still has its id; one that was joined or detached before
    // has none.
    if (t->get_id() != boost::thread::id()) {
        ZLOG_AT(LogMask::thrd) << "Timeout waiting " << ms << " ms for joinable thread to stop: id="
                               << reinterpret_cast<void*>(t->native_handle());
    } else {
        ZLOG_AT(LogMask::thrd) << "Joinable thread is already dead";
    }
    return false;
}

void destroyJoinableThread(boost::thread* t)
{
    if (!t)
        return;
    // Detached first for the same reason as in ~ZarvoBasicThread; t must not be used afterwards.
    if (t->joinable())
        t->detach();
    delete t;
}

} // namespace zarvo
