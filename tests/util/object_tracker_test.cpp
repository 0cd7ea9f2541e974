/*
 * Checks that objects holding a tracker are counted by class name with the installed handler. A
 * tracker reports once when it is built and once when it is destroyed. The handler may be
 * replaced, destroyed or first installed while an object lives, and the destruction must then be
 * matched with the handler that counted the object, or with none.
 */
#include "util/object_tracker.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <map>
#include <mutex>

namespace {

using zarvo::ObjectTracker;
using zarvo::ObjectTrackerHandler;
using zarvo::ObjectTrackerSingleton;

class CountingHandler : public ObjectTrackerHandler
{
public:
    void incObjectCount(const std::string& className) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counts_[className];
        ++calls_;
    }
    void decObjectCount(const std::string& className) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --counts_[className];
        ++calls_;
    }
    int count(const std::string& className)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return counts_[className];
    }
    // Tells an object that was never reported from one that was counted and uncounted again; both
    // leave a count of 0.
    int calls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::map<std::string, int> counts_;
    int calls_ = 0;
};

// The copy constructor is the implicit one, so copying an object copies its tracker, and the copy
// must be counted as an object of its own.
struct Tracked
{
    ObjectTracker tracker_{"zarvo::Tracked"};
};

class ObjectTrackerTest : public ::testing::Test
{
protected:
    // The installed handler is process-wide; removing it keeps one test's handler from receiving
    // the objects of the next.
    void TearDown() override { ObjectTrackerSingleton::install(nullptr); }
};

TEST_F(ObjectTrackerTest, CountsLiveObjects)
{
    auto handler = boost::make_shared<CountingHandler>();
    ObjectTrackerSingleton::install(handler);
    {
        Tracked a, b, c;
        EXPECT_EQ(3, handler->count("zarvo::Tracked"));
        Tracked copy(a);
        EXPECT_EQ(4, handler->count("zarvo::Tracked"));
    }
    EXPECT_EQ(0, handler->count("zarvo::Tracked"));
}

TEST_F(ObjectTrackerTest, ObjectBuiltBeforeInstallIsNeverCounted)
{
    auto handler = boost::make_shared<CountingHandler>();
    {
        Tracked early;
        ObjectTrackerSingleton::install(handler);
    }
    // A destruction reported to the late handler would make its count -1, so no call at all may
    // arrive.
    EXPECT_EQ(0, handler->calls());
}

TEST_F(ObjectTrackerTest, ReplacedHandlerIsNotUncounted)
{
    auto first = boost::make_shared<CountingHandler>();
    auto second = boost::make_shared<CountingHandler>();
    ObjectTrackerSingleton::install(first);
    {
        Tracked object;
        ObjectTrackerSingleton::install(second);
    }
    // The object is uncounted with the handler that counted it, not the new one.
    EXPECT_EQ(0, first->count("zarvo::Tracked"));
    // One call for the construction and one for the destruction.
    EXPECT_EQ(2, first->calls());
    EXPECT_EQ(0, second->calls());
}

TEST_F(ObjectTrackerTest, DestroyedHandlerIsForgotten)
{
    auto second = boost::make_shared<CountingHandler>();
    // The test keeps no reference to this handler, so the second install can destroy it while the
    // object still lives. The object's end must then not be reported to the new handler instead.
    ObjectTrackerSingleton::install(boost::make_shared<CountingHandler>());
    {
        Tracked object;
        ObjectTrackerSingleton::install(second);
    }
    EXPECT_EQ(0, second->calls());
}

} // namespace
