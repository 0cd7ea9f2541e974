// Completions run after the handler that brought them about, in turns: on
// io contexts of the test's own, one thread where the order must be exact.
#include "util/completion_turn.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zarvo {
namespace {

// A chain whose every link is started from the completion of the one before,
// with other work queued beside it: the links come in order, never inside the
// call that brought them about, and the other work runs after one turn.
TEST(CompletionTurn, ChainedCompletionsRunInOrderAfterTheirHandlerAndLeaveRoomForOtherWork)
{
    boost::asio::io_context io;
    const int chain = 200;
    std::vector<int> completed;
    bool insideTheCall = false;
    int ranInsideTheCall = 0;
    int completedBeforeOtherWork = -1;
    std::function<void(int)> next = [&](int k) {
        insideTheCall = true;
        runAfterThisHandler(io, [&, k] {
            ranInsideTheCall += insideTheCall ? 1 : 0;
            completed.push_back(k);
            if (k + 1 < chain)
                next(k + 1);
        });
        insideTheCall = false;
    };
    next(0);
    boost::asio::post(io, [&] { completedBeforeOtherWork = int(completed.size()); });
    io.run();

    ASSERT_EQ(std::size_t(chain), completed.size());
    for (int k = 0; k < chain; ++k)
        EXPECT_EQ(k, completed[k]);
    EXPECT_EQ(0, ranInsideTheCall);
    EXPECT_EQ(int(completionsPerTurn), completedBeforeOtherWork);
}

TEST(CompletionTurn, OneThatThrowsLeavesTheOnesBehindItToRun)
{
    boost::asio::io_context io;
    bool secondRan = false;
    runAfterThisHandler(io, [&] {
        runAfterThisHandler(io, [] { throw std::runtime_error("completion failed"); });
        runAfterThisHandler(io, [&] { secondRan = true; });
    });
    EXPECT_THROW(io.run(), std::runtime_error);
    EXPECT_FALSE(secondRan);
    io.restart();
    io.run();
    EXPECT_TRUE(secondRan);
}

TEST(CompletionTurn, ACompletionForAnotherIoContextGoesThere)
{
    boost::asio::io_context io;
    boost::asio::io_context other;
    bool ran = false;
    runAfterThisHandler(io, [&] { runAfterThisHandler(other, [&] { ran = true; }); });
    io.run();
    EXPECT_FALSE(ran);
    other.run();
    EXPECT_TRUE(ran);
}

// On several workers, while other work keeps them busy, a turn's links stay
// on the worker that runs the turn.
TEST(CompletionTurn, ATurnStaysOnItsWorkerWhileOthersAreBusy)
{
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i)
        workers.emplace_back([&io] { io.run(); });
    std::atomic<bool> chainDone{false};
    std::thread busy([&] {
        for (int i = 0; i < 100000 && !chainDone; ++i)
            boost::asio::post(io, [] {});
    });
    std::vector<std::thread::id> threads;
    std::promise<void> done;
    std::function<void(std::size_t)> next = [&](std::size_t k) {
        runAfterThisHandler(io, [&, k] {
            threads.push_back(std::this_thread::get_id());
            if (k + 1 < completionsPerTurn)
                next(k + 1);
            else
                done.set_value();
        });
    };
    boost::asio::post(io, [&] { next(0); });
    const bool finished = done.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    chainDone = true;
    busy.join();
    work.reset();
    for (std::thread& worker : workers)
        worker.join();

    ASSERT_TRUE(finished);
    ASSERT_EQ(completionsPerTurn, threads.size());
    for (const std::thread::id& thread : threads)
        EXPECT_EQ(threads.front(), thread);
}

} // namespace
} // namespace zarvo
