// Named, unbounded, blocking FIFO queues. Producers never block on the
// contents; consumers wait while the queue is empty. After stop() pops drain
// what is left without waiting and then return nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include <boost/core/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "base/concurrent_queue_perfdata.h"
#include "base/cpu_relax.h"

namespace zarvo {

template <typename T> class concurrent_queue_interface
{
public:
    virtual ~concurrent_queue_interface() = default;
    virtual void addToName(std::string text) = 0;
    virtual size_t size() = 0;
    virtual void push(const T& item) = 0;
    virtual bool empty() = 0;
    virtual void clear() = 0;
    // Waits up to ms milliseconds; true with the item in out.
    virtual bool try_pop(T& out, unsigned ms) = 0;
    // Takes the front item whether the queue is stopped or not; never waits.
    virtual bool cleanup_pop(T& out) = 0;
    // Waits until an item arrives or the queue is stopped.
    virtual bool pop(T& out) = 0;
    virtual boost::optional<T> pop_move() = 0;
    virtual bool stopped() const = 0;
    virtual void stop() = 0;
    // Reads without the mutex, for use while it is held.
    virtual bool no_guarded_empty() const = 0;
};

// The wait predicate of a queue.
class concurrent_queue_predicate : private boost::noncopyable
{
public:
    virtual ~concurrent_queue_predicate() = default;
    virtual bool stopped() const = 0;
    virtual bool no_guarded_empty() const = 0;
};

template <typename T>
class concurrent_queue_boost : public concurrent_queue_interface<T>, public concurrent_queue_predicate
{
public:
    explicit concurrent_queue_boost(std::string name) : perfdata_(name) {}

    // Neither stops the queue nor wakes anybody: the owner stops it and lets
    // its consumers leave first.
    ~concurrent_queue_boost() override = default;

    void addToName(std::string text) override { perfdata_.add_to_name(text); }

    size_t size() override
    {
        std::unique_lock<std::mutex> lock = lockItems();
        return items_.size();
    }

    void push(const T& item) override
    {
        {
            std::unique_lock<std::mutex> lock = lockItems();
            items_.push_back(item);
            perfdata_.set_watermark(items_.size());
            perfdata_.queue_will_notify_one();
        }
        condition_.notify_one();
    }

    bool empty() override
    {
        std::unique_lock<std::mutex> lock = lockItems();
        return items_.empty();
    }

    // The printed size keeps its last value until the next push or take.
    void clear() override
    {
        std::unique_lock<std::mutex> lock = lockItems();
        items_.clear();
    }

    bool try_pop(T& out, unsigned ms) override { return assignIfSet(out, try_pop_move(ms)); }

    bool cleanup_pop(T& out) override
    {
        std::unique_lock<std::mutex> lock = lockItems();
        return assignIfSet(out, takeFront());
    }

    bool pop(T& out) override { return assignIfSet(out, pop_move()); }

    boost::optional<T> pop_move() override
    {
        std::unique_lock<std::mutex> lock = lockItems();
        if (stopped())
            return takeFront();
        if (no_guarded_empty()) {
            perfdata_.queue_will_be_suspended();
            try {
                condition_.wait(lock, [this] { return isReady(); });
            } catch (const std::system_error&) {
                return takeFront();
            }
        }
        return takeFront();
    }

    bool stopped() const override { return stopped_.load(std::memory_order_acquire); }

    void stop() override
    {
        {
            std::unique_lock<std::mutex> lock = lockItems();
            stopped_.store(true, std::memory_order_release);
        }
        // Logged outside the mutex: the log queue is one of these queues.
        concurrentQueueLogStopped();
        condition_.notify_all();
    }

    bool no_guarded_empty() const override { return items_.empty(); }

    boost::optional<T> try_pop_move(unsigned ms)
    {
        concurrentQueueLogLock();
        std::unique_lock<std::mutex> lock = lockItems();
        if (stopped())
            return takeFront();
        if (no_guarded_empty()) {
            if (ms == 0)
                return boost::none;
            // Logged outside the mutex: the log queue is one of these queues.
            lock.unlock();
            concurrentQueueLogLock();
            lock.lock();
            if (stopped())
                return takeFront();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            try {
                if (!condition_.wait_until(lock, deadline, [this] { return isReady(); }))
                    return boost::none;
            } catch (...) {
                return boost::none;
            }
            // Items that arrived together with the stop are left to a later pop.
            if (stopped())
                return boost::none;
        }
        return takeFront();
    }

    const concurrent_queue_perfdata& perfdata() const { return perfdata_; }

private:
    // The mutex is held only for a few hundred nanoseconds at a time: trying
    // again for a little while is far cheaper than sleeping in the kernel
    // and being woken from it, for the waiting thread and for the holder.
    std::unique_lock<std::mutex> lockItems()
    {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        for (int i = 0; i < lockSpins && !lock.owns_lock(); ++i) {
            cpuRelax();
            lock.try_lock();
        }
        if (!lock.owns_lock())
            lock.lock();
        return lock;
    }

    static constexpr int lockSpins = 200;

    bool isReady() const { return stopped() || !no_guarded_empty(); }

    // Runs with the mutex held.
    boost::optional<T> takeFront()
    {
        if (items_.empty())
            return boost::none;
        boost::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        perfdata_.set_watermark(items_.size());
        return item;
    }

    static bool assignIfSet(T& out, boost::optional<T>&& item)
    {
        if (!item)
            return false;
        out = std::move(*item);
        return true;
    }

    std::deque<T> items_;
    std::mutex mutex_;
    std::condition_variable condition_;
    std::atomic<bool> stopped_{false};
    concurrent_queue_perfdata perfdata_;
};

template <typename T> class concurrent_queue_factory
{
public:
    static boost::shared_ptr<concurrent_queue_interface<T>> create(std::string name)
    {
        return boost::shared_ptr<concurrent_queue_interface<T>>(new concurrent_queue_boost<T>(std::move(name)));
    }
};

} // namespace zarvo
