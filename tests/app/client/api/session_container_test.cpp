// The session table: its handle sequence, lookups, and the clean-up
// threads that close erased sessions exactly once.
#include "app/client/api/session_container.h"

#include "support/test_session.h"

#include <gtest/gtest.h>

#include <vector>

namespace zarvo {
namespace {

// Handles are opaque pointers; as integers they can be compared and counted on from.
uintptr_t valueOf(zarvo_opaque_handle handle) { return reinterpret_cast<uintptr_t>(handle); }

// Closes everything still queued and ends the threads, as the facade does.
void shutDown(SessionContainer& container)
{
    // The order matters: clear() queues the sessions still in the table, stop() lets the threads
    // finish, and join_all() waits for them. After that the close counts can be read without a
    // lock.
    container.clear();
    container.eraseQueue()->stop();
    container.cleanupThreads().join_all();
}

TEST(SessionContainerTest, HandlesFollowOneByOneAndAreNeverIssuedAgain)
{
    const auto container = SessionContainer::create(1);
    const auto first = container->createAndSaveHandle(TestSession::create());
    const auto second = container->createAndSaveHandle(TestSession::create());
    EXPECT_NE(nullptr, first);
    EXPECT_LE(valueOf(first), uintptr_t(1) << 32);
    EXPECT_EQ(valueOf(first) + 1, valueOf(second));

    container->erase(second);
    EXPECT_FALSE(container->lookup(second));
    // The erased handle was the highest one, so a table that reused free numbers would hand it out
    // again here.
    const auto third = container->createAndSaveHandle(TestSession::create());
    EXPECT_EQ(valueOf(second) + 1, valueOf(third));
    EXPECT_TRUE(container->lookup(first));
    EXPECT_FALSE(container->lookup(reinterpret_cast<zarvo_opaque_handle>(valueOf(third) + 1)));
    shutDown(*container);
}

TEST(SessionContainerTest, WithoutCleanupThreadsAnErasedSessionGoesAtOnceAndUnclosed)
{
    // The inner block destroys the container before the counts are read, so a use count of 1 shows
    // that it kept no reference.
    const auto session = TestSession::create();
    {
        const auto container = SessionContainer::create(0);
        const auto handle = container->createAndSaveHandle(session);
        container->erase(handle);
        EXPECT_FALSE(container->lookup(handle));
        // Erasing a handle that is already gone does nothing.
        container->erase(handle);
    }
    EXPECT_EQ(0, session->closeCalls());
    EXPECT_EQ(1, session.use_count());
}

TEST(SessionContainerTest, EveryQueuedSessionIsClosedExactlyOnce)
{
    // One thread checks the plain path; three compete for the same queue, where a session could be
    // taken twice.
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        std::vector<std::shared_ptr<TestSession>> sessions;
        const auto container = SessionContainer::create(threads);
        std::vector<zarvo_opaque_handle> handles;
        for (int i = 0; i < 20; ++i) {
            sessions.push_back(TestSession::create());
            handles.push_back(container->createAndSaveHandle(sessions.back()));
        }
        // Ten sessions are erased by hand and the other ten are left to clear(), so both ways into
        // the queue are covered.
        for (int i = 0; i < 20; i += 2)
            container->erase(handles[i]);
        shutDown(*container);
        for (const auto& handle : handles)
            EXPECT_FALSE(container->lookup(handle));
        for (const auto& session : sessions) {
            EXPECT_EQ(1, session->closeCalls());
            // The vector's own reference is the last one; the loop variable is a reference and
            // adds none.
            EXPECT_EQ(1, session.use_count());
        }
    }
}

} // namespace
} // namespace zarvo
