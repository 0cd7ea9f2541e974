// Concurrency test: copies of the guard are released on other threads while
// the owner waits, or after the owner's bound has ended its wait.
#include "util/keep_alive_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using zarvo::KeepAliveObject;

const auto kGuard = std::chrono::seconds(20);
const std::chrono::milliseconds kLongBound = std::chrono::seconds(60);

TEST(KeepAliveObject, OwnerWithoutCopiesReturnsAtOnce)
{
    auto done = std::async(std::launch::async, [] { KeepAliveObject owner(kLongBound); });
    EXPECT_EQ(std::future_status::ready, done.wait_for(kGuard));
}

// The owner returns only after the copy, held by a "handler" on another
// thread, has been destroyed.
TEST(KeepAliveObject, OwnerWaitsForCopiesOnOtherThreads)
{
    for (int nesting = 1; nesting <= 3; ++nesting) {
        SCOPED_TRACE(nesting);
        std::mutex mutex;
        std::condition_variable changed;
        bool release = false;
        std::atomic<bool> handlerGone{false};
        std::atomic<bool> ownerReturned{false};
        std::thread handler;

        auto owner = std::async(std::launch::async, [&] {
            {
                KeepAliveObject guard(kLongBound);
                auto copy = std::make_unique<KeepAliveObject>(guard);
                handler = std::thread([&, held = std::move(copy)]() mutable {
                    // Copies of copies hold the guard too.
                    std::unique_ptr<KeepAliveObject> nested[3];
                    for (int i = 1; i < nesting; ++i)
                        nested[i] = std::make_unique<KeepAliveObject>(*held);
                    std::unique_lock<std::mutex> lock(mutex);
                    changed.wait_for(lock, kGuard, [&] { return release; });
                    lock.unlock();
                    EXPECT_FALSE(ownerReturned.load());
                    held.reset();
                    for (int i = 1; i < nesting; ++i) {
                        EXPECT_FALSE(ownerReturned.load());
                        nested[i].reset();
                    }
                    handlerGone = true;
                });
            }
            ownerReturned = true;
        });

        // The owner is blocked until the handler lets go.
        EXPECT_EQ(std::future_status::timeout, owner.wait_for(std::chrono::milliseconds(50)));
        {
            std::lock_guard<std::mutex> lock(mutex);
            release = true;
        }
        changed.notify_all();
        ASSERT_EQ(std::future_status::ready, owner.wait_for(kGuard));
        handler.join();
        EXPECT_TRUE(handlerGone.load());
    }
}

// A copy that is never released in time holds the owner only up to its
// bound; released afterwards, on another thread, it touches nothing freed.
TEST(KeepAliveObject, OwnerStopsWaitingAtItsBound)
{
    const auto bound = std::chrono::milliseconds(100);
    std::promise<void> release;
    std::thread handler;
    const auto start = std::chrono::steady_clock::now();
    {
        KeepAliveObject guard(bound);
        handler = std::thread([held = std::make_unique<KeepAliveObject>(guard),
                               released = release.get_future()]() mutable {
            EXPECT_EQ(std::future_status::ready, released.wait_for(kGuard));
            EXPECT_EQ(1u, held->copies());
            held.reset();
        });
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, bound);
    EXPECT_LT(waited, kGuard) << "the bound, not the copy, ended the wait";
    release.set_value();
    handler.join();
}

} // namespace

