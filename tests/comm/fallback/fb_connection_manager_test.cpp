// The set of open TCP relay connections: each connection is closed at most
// once, whether it stops itself or the relay manager closes them all.
#include "comm/fallback/fb_connection_manager.h"

#include "support/fallback_fakes.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <thread>
#include <vector>

namespace zarvo {
namespace {

// Drives the manager with fake connections that count their close calls, so the expectations read
// how often a connection was closed rather than what the manager holds. The first test goes
// through add, close, remove and close_all on one thread, with duplicates and nulls; the second
// lets two threads compete for the same connections. The tests construct the fakes on an
// io_context but never run it.
TEST(FallbackConnectionManager, ClosesOnlyWhatItHolds)
{
    boost::asio::io_context io;
    const auto manager = FallbackConnectionManager::create();
    const auto a = FakeFallbackConnection::create(io, "a");
    const auto b = FakeFallbackConnection::create(io, "b");
    manager->add(a);
    manager->add(a);
    manager->add(b);
    manager->add(nullptr);

    manager->close(a);
    EXPECT_EQ(1, a->closeCalls()) << "added twice, held and closed once";
    manager->close(a);
    EXPECT_EQ(1, a->closeCalls()) << "not in the set: not closed";

    manager->remove(b);
    manager->close_all();
    EXPECT_EQ(0, b->closeCalls()) << "removed without closing";

    manager->add(b);
    manager->close_all();
    manager->close_all();
    // The first close_all closed b and dropped it from the set, so neither the second close_all
    // nor this close may raise its count above 1.
    manager->close(b);
    EXPECT_EQ(1, b->closeCalls());
    manager->close(nullptr);
    manager->remove(nullptr);
}

TEST(FallbackConnectionManager, ConcurrentStopsAndCloseAllCloseEachOnce)
{
    boost::asio::io_context io;
    for (int round = 0; round < 50; ++round) {
        const auto manager = FallbackConnectionManager::create();
        std::vector<boost::shared_ptr<FakeFallbackConnection>> connections;
        for (int i = 0; i < 8; ++i) {
            connections.push_back(FakeFallbackConnection::create(io, "c"));
            manager->add(connections.back());
        }
        std::thread stopper([&] {
            for (const auto& connection : connections)
                manager->close(connection);
        });
        // Runs against the stopper thread on the same eight connections: whichever call takes a
        // connection out of the set closes it, and the other must find it gone. The 50 rounds give
        // the two many chances to overlap.
        manager->close_all();
        stopper.join();
        for (const auto& connection : connections)
            ASSERT_EQ(1, connection->closeCalls());
    }
}

} // namespace
} // namespace zarvo
