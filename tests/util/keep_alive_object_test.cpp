// Concurrency test: copies of the guard are released on other threads while
// the owner waits.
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

TEST(KeepAliveObject, OwnerWithoutCopiesReturnsAtOnce)
{
    auto done = std::async(std::launch::async, [] { KeepAliveObject owner; });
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
                KeepAliveObject guard;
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

} // namespace

