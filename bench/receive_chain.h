// A chain of receives for loopback benchmarks: each receive's handler arms
// the next until the wanted number of datagrams has arrived.
#pragma once

#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

// The arm function starts one receive that calls its argument with the error.
class ReceiveChain
{
public:
    typedef std::function<void(const boost::system::error_code&)> Done;
    // A chain that does not end within this long has lost datagrams.
    static constexpr std::chrono::seconds patience{5};

    explicit ReceiveChain(std::function<void(Done)> arm) : arm_(std::move(arm)) {}
    void start(int count)
    {
        remaining_.store(count);
        next();
    }
    bool awaitDone() const
    {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (remaining_.load() > 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::yield();
        }
        return true;
    }

private:
    void next()
    {
        arm_([this](const boost::system::error_code& ec) {
            if (!ec && remaining_.fetch_sub(1) > 1)
                next();
        });
    }

    std::function<void(Done)> arm_;
    std::atomic<int> remaining_{0};
};
