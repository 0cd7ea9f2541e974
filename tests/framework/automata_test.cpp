/*
 * Checks a single automata and the map that files automatas, without worker threads, a queue or an
 * application. Time is simulated: cleanupNow gets a timer computed from the automata's own last
 * activity, so idle limits are probed exactly and without sleeping. The map tests then check that
 * lookup, selection for closing and erasing stay consistent, and that stop closes automatas
 * without removing them.
 */
#include "framework/automata.h"
#include "framework/automatamap.h"
#include "support/framework_test_util.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <typeinfo>

using namespace framework_test;
using std::chrono::milliseconds;

namespace {

// Counts calls of hash, which makes visible whether internalHash computes its value again or
// reuses it.
class CountingHashAutomata : public Automata
{
public:
    using Automata::Automata;
    uint64_t hash() override
    {
        ++calls;
        return 42;
    }
    int calls = 0;
};

// Builds the clock reading at which the automata has been idle for exactly the given time.
// Milliseconds and microseconds convert to the nanosecond parameter without loss.
zarvo::ZarvoTimer idleFor(const Automata& automata, std::chrono::nanoseconds idle)
{
    return zarvo::ZarvoTimer(automata.lastActivity() + idle);
}

boost::shared_ptr<RecordingAutomata> make(AutomataId id)
{
    return boost::shared_ptr<RecordingAutomata>(new RecordingAutomata(nullptr, id));
}

class AutomataTest : public ::testing::Test
{
protected:
    // Must come before an automata is constructed, because the limit is taken from the
    // configuration at construction.
    void SetUp() override { configure({"maxAutomataIdleTime=30000"}); }
};

TEST_F(AutomataTest, IdleLimitIsStrict)
{
    RecordingAutomata automata(nullptr, AutomataId('c', 5, 0));
    EXPECT_FALSE(automata.cleanupNow(idleFor(automata, milliseconds(0))));
    EXPECT_FALSE(automata.cleanupNow(idleFor(automata, milliseconds(30000))));
    // This is 30000.999 ms. The idle time is compared in whole milliseconds, so it counts as 30000
    // and is not above the limit.
    EXPECT_FALSE(automata.cleanupNow(idleFor(automata, std::chrono::microseconds(30000999))));
    EXPECT_TRUE(automata.cleanupNow(idleFor(automata, milliseconds(30001))));
}

TEST_F(AutomataTest, DestroyNowAndMaxIdleTime)
{
    RecordingAutomata automata(nullptr, AutomataId('c', 5, 0));
    // A limit of -1 makes the automata due at once, as even an idle time of 0 is above it.
    automata.setMaxIdleTime(-1);
    EXPECT_TRUE(automata.cleanupNow(idleFor(automata, milliseconds(0))));
    automata.setMaxIdleTime(100);
    EXPECT_FALSE(automata.cleanupNow(idleFor(automata, milliseconds(100))));
    EXPECT_TRUE(automata.cleanupNow(idleFor(automata, milliseconds(101))));
    // Zero is no limit of its own but selects the configured one. Taken literally, it would make
    // the automata due after 30000 ms.
    automata.setMaxIdleTime(0);
    EXPECT_FALSE(automata.cleanupNow(idleFor(automata, milliseconds(30000))));
    // Overrides the idle check: the automata is due even with no idle time at all.
    automata.destroyNow();
    EXPECT_TRUE(automata.cleanupNow(idleFor(automata, milliseconds(0))));
}

TEST_F(AutomataTest, MaxIdleTimeComesFromConfiguration)
{
    configure({"maxAutomataIdleTime=500"});
    RecordingAutomata automata(nullptr, AutomataId('c', 5, 0));
    // Changing the configuration does not reach an existing automata, which keeps its 500 and is
    // due at 501.
    configure({"maxAutomataIdleTime=30000"});
    EXPECT_TRUE(automata.cleanupNow(idleFor(automata, milliseconds(501))));
    // Picks up the configured limit anew, now 30000, so the same 501 ms are no longer enough.
    automata.setMaxIdleTime(0);
    EXPECT_FALSE(automata.cleanupNow(idleFor(automata, milliseconds(501))));
}

TEST_F(AutomataTest, InternalHashIsComputedOnce)
{
    CountingHashAutomata automata(nullptr, AutomataId('c', 1, 0));
    EXPECT_EQ(42u, automata.internalHash());
    EXPECT_EQ(42u, automata.internalHash());
    EXPECT_EQ(1, automata.calls);
    RecordingAutomata other(nullptr, AutomataId('c', 2, 0));
    // Without an override of hash the object's address serves as the value, so two live automatas
    // differ.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&other), other.internalHash());
}

TEST_F(AutomataTest, UnderstoodNothingLineNamesBothTypes)
{
    zarvo::LogCapture capture;
    // A plain Automata, because its default event handler is the one that logs the message as not
    // understood.
    Automata automata(nullptr, AutomataId('c', 1, 0));
    automata.event(boost::shared_ptr<Message>(new TestMessage(AutomataId('c', 1, 0))));
    // Type names from typeid depend on the compiler, so the expected text is built from the same
    // call.
    EXPECT_TRUE(capture.contains(std::string(typeid(Automata).name()) + " can't understand message: " +
                                 typeid(TestMessage).name()));
    EXPECT_EQ(std::string(typeid(Automata).name()) + " INTERNAL AutomataId(c:1:0)", automata.toString());
}

TEST_F(AutomataTest, MapRefusesDuplicateIdInBothIndexes)
{
    zarvo::LogCapture capture;
    AutomataMap map;
    auto first = make(AutomataId('c', 1, 0));
    // A different object under the same id; the map must go by the id and keep the first.
    auto second = make(AutomataId('c', 1, 0));
    map.insertAutomata(first);
    map.insertAutomata(second);
    EXPECT_TRUE(capture.contains(" Automata already in list: AutomataId(c:1:0)"));
    EXPECT_EQ(1u, map.size());
    EXPECT_EQ(first, map.findAutomata(AutomataId('c', 1, 0)));
    // The refused one is in neither index: erasing it leaves the filed one.
    map.eraseAutomata(second);
    EXPECT_EQ(first, map.findAutomata(AutomataId('c', 1, 0)));
    // This line would mean that the two indexes disagreed about what was erased.
    EXPECT_FALSE(capture.contains("aMapErase != hashMapErase"));
    map.eraseAutomata(first);
    EXPECT_EQ(0u, map.size());
    EXPECT_FALSE(capture.contains("aMapErase != hashMapErase"));
}

TEST_F(AutomataTest, MapSelectionModes)
{
    struct Row
    {
        AutomataMap::ct2c_oper_t mode;
        std::vector<AutomataId> selected;
    };
    // One root and three children: idle gets a limit of -1, fresh keeps the configured limit, and
    // doomed is marked with destroyNow.
    const AutomataId root('C', 0, 0), idle('c', 1, 0), fresh('c', 2, 0), doomed('n', 0, 3);
    const Row rows[] = {
        {AutomataMap::IDLE_CHILDREN, {idle, doomed}},
        {AutomataMap::ALL_CHILDREN, {idle, fresh, doomed}},
        {AutomataMap::ALL, {root, idle, fresh, doomed}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        // Selection removes automatas from the map, so each mode starts with a new one.
        AutomataMap map;
        std::vector<boost::shared_ptr<RecordingAutomata>> all = {make(root), make(idle), make(fresh), make(doomed)};
        all[0]->setMaxIdleTime(-1); // a root is never idle-closed
        all[1]->setMaxIdleTime(-1);
        all[3]->destroyNow();
        for (const auto& automata : all)
            map.insertAutomata(automata);
        const auto chosen = map.findAutomatasToClose(zarvo::ZarvoTimer(), row.mode);
        EXPECT_EQ(row.selected.size(), chosen.size());
        for (const AutomataId& id : row.selected) {
            // Selected automatas leave the map, and the caller gets the pointers. With
            // ALL_CHILDREN three of four are taken and just the root remains.
            EXPECT_FALSE(map.findAutomata(id)) << id;
            EXPECT_TRUE(std::any_of(chosen.begin(), chosen.end(),
                                    [&](const boost::shared_ptr<Automata>& a) { return a->getAutomataId() == id; }));
        }
        EXPECT_EQ(all.size() - row.selected.size(), map.size());
    }
}

TEST_F(AutomataTest, MapStopClosesAllAndKeepsThem)
{
    AutomataMap map;
    auto a = make(AutomataId('c', 1, 0));
    auto b = make(AutomataId('C', 0, 0));
    map.insertAutomata(a);
    map.insertAutomata(b);
    // An empty map dumps as an empty array and not as null.
    EXPECT_EQ(Json::Value(Json::arrayValue), AutomataMap().dumpAsJson());
    map.stop();
    EXPECT_EQ(1, a->closes.load());
    EXPECT_EQ(1, b->closes.load());
    // stop closes the automatas but leaves them filed, so they can still be dumped below.
    EXPECT_EQ(2u, map.size());

    // Different counts, two handled and one blocked, would reveal swapped fields.
    a->countHandled();
    a->countHandled();
    a->countBlocked();
    const Json::Value dump = map.dumpAsJson();
    ASSERT_EQ(2u, dump.size());
    for (const Json::Value& item : dump) {
        // Items are matched by id, so the test doesn't depend on the order of the dump.
        const bool isA = item["aid"].asString() == "c:1:0";
        EXPECT_EQ(isA ? a->toString() : b->toString(), item["info"].asString());
        EXPECT_EQ(isA ? 2 : 0, item["handled_messages"].asInt());
        EXPECT_EQ(isA ? 1 : 0, item["blocked_messages"].asInt());
    }
}

} // namespace
