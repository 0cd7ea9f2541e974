// AsyncQueue: hands queued items to asynchronous waiters through an io
// context. Items queued before a waiter and waiters armed before items are
// paired oldest with oldest. Every handler runs on the io context, never
// inside push, asyncPop or close, and the queue's mutex is never held while
// a handler runs. After close, waiters get "Zarvo errors" 2 ("stopped")
// and a default item, and pushed items are dropped.
#pragma once

#include "util/completion_turn.h"
#include "util/zarvo_error.h"

#include <boost/asio/io_context.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>
#include <boost/system/error_code.hpp>

#include <deque>
#include <mutex>
#include <utility>

namespace zarvo {

template <typename T> class AsyncQueue : private boost::noncopyable
{
public:
    typedef boost::function<void(const boost::system::error_code&, const T&)> Handler;

    explicit AsyncQueue(boost::asio::io_context& ioService) : ioService_(ioService) {}
    // Handlers that were never posted are destroyed uncalled.
    ~AsyncQueue() = default;

    void push(T item)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_)
                return;
            items_.push_back(std::move(item));
        }
        tryPop();
    }

    void asyncPop(Handler handler)
    {
        bool open = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open = !closed_;
            if (open)
                handlers_.push_back(std::move(handler));
        }
        if (!open) {
            deliverStopped(std::move(handler));
            return;
        }
        tryPop();
    }

    // Delivers at most one item to one waiter.
    void tryPop()
    {
        Handler handler;
        T item;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (items_.empty() || handlers_.empty())
                return;
            handler = std::move(handlers_.front());
            handlers_.pop_front();
            item = std::move(items_.front());
            items_.pop_front();
        }
        deliver(std::move(handler), ZarvoErrc::success, std::move(item));
    }

    void close()
    {
        std::deque<Handler> waiters;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_)
                return;
            closed_ = true;
            waiters.swap(handlers_);
        }
        for (Handler& waiter : waiters)
            deliverStopped(std::move(waiter));
        clear();
    }

    // Drops the queued items; waiters stay.
    void clear()
    {
        std::deque<T> dropped;
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(items_);
    }

private:
    void deliverStopped(Handler handler) { deliver(std::move(handler), ZarvoErrc::stopped, T()); }

    // A waiter that pops again from its handler, as every receive loop does,
    // and finds the next item queued is handed it on its own worker once
    // the handler returns.
    void deliver(Handler handler, ZarvoErrc code, T item)
    {
        runAfterThisHandler(ioService_, [handler = std::move(handler), code, item = std::move(item)] {
            handler(make_error_code(code), item);
        });
    }

    boost::asio::io_context& ioService_;
    std::mutex mutex_;
    std::deque<Handler> handlers_;
    std::deque<T> items_;
    bool closed_ = false;
};

} // namespace zarvo
