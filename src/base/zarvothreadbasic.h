// A named thread: owns a boost::thread and the thread's name, and keeps the
// thread registry informed from the start request until the object is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/core/ref.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/thread.hpp>

#include "base/zarvothreadcache.h"

namespace zarvo {

class ZarvoBasicThread
{
public:
    ZarvoBasicThread() = default;

    // Starts the thread at once; f is called with the thread's name. The
    // thread registers itself under that name before f runs and reports the
    // return of f afterwards, also when f leaves by an exception, so f must
    // not do either itself.
    template <typename F> ZarvoBasicThread(const char* name, F f) : name_(name ? name : "")
    {
        pre_thread_start(nullptr);
        createThread(makeBody(f));
        on_thread_started(nullptr);
    }

    ZarvoBasicThread(const ZarvoBasicThread&) = delete;
    ZarvoBasicThread& operator=(const ZarvoBasicThread&) = delete;

    // Reports the deletion to the registry; a thread that still runs is detached.
    ~ZarvoBasicThread();

    // Starts a thread on an object that has none; true when it was created.
    template <typename T> bool start_thread(const char* name, boost::reference_wrapper<T> f)
    {
        if (!pre_thread_start(name))
            return false;
        createThread(makeBody(f));
        return on_thread_started(name);
    }

    // An interruption of the waiting thread sets *interrupted when given,
    // else it is thrown on as boost::thread_interrupted.
    void join(bool* interrupted = nullptr);
    bool try_join_until(const boost::posix_time::ptime& deadline, bool* interrupted = nullptr);
    bool try_join_for(const boost::posix_time::time_duration& timeout, bool* interrupted = nullptr);
    void detach();
    void interrupt();
    bool interruption_requested() const;
    bool joinable() const;
    boost::thread::id get_id() const;
    // Only valid while the object has a thread.
    boost::thread::native_handle_type native_handle();
    // The registry's OS thread id of the thread, or -1.
    int64_t tid() const;
    const std::string& name() const { return name_; }
    // The wrapped thread object, for membership tests; null without one.
    const boost::thread* thread_object() const { return thread_.get(); }

    bool pre_thread_start(const char* name = nullptr);
    bool on_thread_started(const char* name = nullptr);

private:
    template <typename F> std::function<void()> makeBody(F f) const
    {
        return [f, name = name_]() mutable {
            RunningThreadRegistration registration(name);
            boost::unwrap_ref(f)(name);
        };
    }

    // Registers the calling thread on construction and reports the return of
    // its function on destruction.
    class RunningThreadRegistration
    {
    public:
        explicit RunningThreadRegistration(const std::string& name);
        ~RunningThreadRegistration();
    };

    void createThread(std::function<void()> body);
    void reportFailure(const char* what);
    template <typename Join> bool tryJoin(Join join, const char* interruptedText, const char* failedText,
                                          bool* interrupted);

    std::unique_ptr<boost::thread> thread_;
    std::string name_;
};

// Joins t, at most ms milliseconds unless ms is 0; true when t ended.
bool waitForJoinableThreadToStop(boost::thread* t, unsigned ms);
// Destroys t, which detaches a thread that still runs.
void destroyJoinableThread(boost::thread* t);

} // namespace zarvo
