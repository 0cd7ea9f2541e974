// Records the completions of asynchronous operations (error code and byte
// count) from any thread, so a test can wait for them and check their order.
#pragma once

#include <boost/system/error_code.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace zarvo {

class Completions
{
public:
    typedef std::pair<int, std::size_t> Completion;

    // A handler of (error), and one of (error, bytes), that record here.
    std::function<void(const boost::system::error_code&)> handler()
    {
        return [this](const boost::system::error_code& error) { add(error.value(), 0); };
    }
    std::function<void(const boost::system::error_code&, std::size_t)> bytesHandler()
    {
        return [this](const boost::system::error_code& error, std::size_t n) { add(error.value(), n); };
    }

    // True once `count` completions have arrived, waiting at most `wait`.
    bool waitFor(std::size_t count, std::chrono::milliseconds wait = std::chrono::seconds(5))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, wait, [&] { return all_.size() >= count; });
    }
    std::vector<Completion> all() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return all_;
    }
    std::vector<int> codes() const
    {
        std::vector<int> out;
        for (const Completion& one : all())
            out.push_back(one.first);
        return out;
    }

private:
    void add(int code, std::size_t n)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all_.emplace_back(code, n);
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Completion> all_;
};

} // namespace zarvo
