/*
 * Exercises the process-wide session store: making ids, and saving and fetching a parameter
 * snapshot under an id, first alone and then from many threads. Making an id enters nothing;
 * getSessionData returns null until a snapshot is saved under it. Snapshots are shared pointers,
 * so a later save replaces the pointer and leaves a map already handed out as it was.
 */
#include "app/client/impl/magic/magic_session_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zarvo {
namespace {

TEST(MagicSessionStoreTest, IdsAreThirtyTwoLowerCaseLetters)
{
    std::string first = "replaced";
    std::string second;
    ASSERT_TRUE(MagicSessionStore::instance().createSessionId(first));
    ASSERT_TRUE(MagicSessionStore::instance().createSessionId(second));
    for (const std::string& id : {first, second}) {
        ASSERT_EQ(32u, id.size()) << id;
        for (char c : id)
            EXPECT_TRUE(c >= 'a' && c <= 'z') << id;
    }
    EXPECT_NE(first, second);
    EXPECT_FALSE(MagicSessionStore::instance().getSessionData(first)) << "a new id is not entered";
}

TEST(MagicSessionStoreTest, TheLaterSnapshotReplacesTheEarlier)
{
    MagicSessionStore& store = MagicSessionStore::instance();
    auto first = std::make_shared<MagicParameters::SimpleParameters>(MagicParameters::SimpleParameters{{"a", "1"}});
    // The store takes any string as an id, not just those from createSessionId.
    store.saveSessionData("made up & any string", first);
    // Compares pointers: the very map that was saved comes back.
    EXPECT_EQ(first, store.getSessionData("made up & any string"));
    store.saveSessionData("made up & any string", std::make_shared<MagicParameters::SimpleParameters>());
    EXPECT_TRUE(store.getSessionData("made up & any string")->empty());
    EXPECT_EQ("1", first->at("a")) << "a reader keeps its own snapshot";
    EXPECT_FALSE(store.getSessionData("never saved"));
}

// Requests of one dialogue save, fetch and merge at once on many threads.
TEST(MagicSessionStoreTest, ConcurrentRequestsSaveGetAndMerge)
{
    const int threads = 16;
    const int rounds = 1000;
    std::atomic<int> merged{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, &merged] {
            MagicSessionStore& store = MagicSessionStore::instance();
            const std::string shared = "shared-dialogue";
            for (int round = 0; round < rounds; ++round) {
                // A new map each round, filled before it is saved and left alone afterwards,
                // because other threads may be reading it by then.
                auto snapshot = std::make_shared<MagicParameters::SimpleParameters>();
                (*snapshot)["thread"] = std::to_string(t);
                (*snapshot)["round"] = std::to_string(round);
                // Even rounds save under the thread's own id, odd rounds under the one all threads
                // share.
                store.saveSessionData(round % 2 ? shared : "own-" + std::to_string(t), snapshot);
                MagicParameters parameters;
                parameters.set("round", "mine", false);
                // In round 0 the shared id may still have no snapshot; merge accepts the null.
                parameters.merge(store.getSessionData(shared));
                // Only a merged snapshot can bring in "thread", so this counts the merges that
                // found data.
                if (parameters.isset("thread"))
                    ++merged;
                if (parameters.get("round") != "mine")
                    ADD_FAILURE() << "the request's own value was replaced";
            }
        });
    }
    for (auto& worker : workers)
        worker.join();
    // From round 1 on a thread has saved to the shared id itself, so its merges find a snapshot.
    EXPECT_GT(merged.load(), 0);
    // 998 is the last even round of 1000, and thread 0 alone writes to "own-0".
    EXPECT_EQ("998", MagicSessionStore::instance().getSessionData("own-0")->at("round"));
}

} // namespace
} // namespace zarvo
