// Concurrency test: notifications are delivered on the notifier thread while
// the test thread publishes and waits (bounded condition-variable waits).
#include "util/topic/zarvo_topic_service.h"

#include "base/log.h"
#include "base/zarvothreadcache.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <json/value.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using zarvo::IZarvoTopicListener;
using zarvo::ZarvoTopicService;

// Upper bound for one wait, not a delay: waiting stops as soon as the awaited entry is there, so
// the ten seconds are spent only when it never arrives.
const auto kWaitLimit = std::chrono::seconds(10);

// Collects what every listener received, in delivery order, across listeners.
class Journal
{
public:
    // Runs on whichever thread delivers. Text and thread id are pushed under one lock, so entries_
    // and tids_ have the same length and index i describes the same delivery in both.
    void add(const std::string& entry)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            entries_.push_back(entry);
            tids_.push_back(zarvo::ZarvoThreadCache_FindCurrentThreadId());
        }
        // Signalled after the inner scope has released the mutex, so a woken waiter can take it at
        // once.
        changed_.notify_all();
    }
    // The entries once `entry` has arrived; what is there after the limit otherwise.
    std::vector<std::string> waitFor(const std::string& entry)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is tested before sleeping and after each wake-up, so an entry that came
        // before the call returns immediately and a spurious wake-up does no harm.
        changed_.wait_for(lock, kWaitLimit, [&] {
            return std::find(entries_.begin(), entries_.end(), entry) != entries_.end();
        });
        // Copied while the lock is held, because deliveries may go on. A timeout raises no failure
        // here; the caller's comparison shows the missing entry.
        return entries_;
    }
    std::vector<int64_t> tids()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return tids_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> entries_;
    std::vector<int64_t> tids_;
};

// Keeps a reference to the journal, which therefore has to outlive every delivery to this
// listener. Subclasses add behaviour through onReceive and leave the recording alone.
class Recorder : public IZarvoTopicListener
{
public:
    Recorder(Journal& journal, std::string name) : journal_(journal), name_(std::move(name)) {}
    void receiveNotification(const std::string& topic, const std::string& data) override
    {
        // Topic "x" with data "1" sent to listener "L" becomes "L:x:1". Recording comes before the
        // hook, so a delivery is journalled even when onReceive throws.
        journal_.add(name_ + ":" + topic + ":" + data);
        onReceive(topic, data);
    }

protected:
    virtual void onReceive(const std::string&, const std::string&) {}

private:
    Journal& journal_;
    std::string name_;
};

// Publishes from within a delivery. Only topic "a" triggers it; since it is also subscribed to
// "b", reacting to every topic would make it republish without end. "a" with "1" leads to "b" with
// "1-again".
class Republisher : public Recorder
{
public:
    using Recorder::Recorder;

protected:
    void onReceive(const std::string& topic, const std::string& data) override
    {
        if (topic == "a")
            ZarvoTopicService::accessInstance()->notify("b", data + "-again");
    }
};

class Thrower : public Recorder
{
public:
    using Recorder::Recorder;

protected:
    void onReceive(const std::string&, const std::string&) override
    {
        throw std::runtime_error("listener failure");
    }
};

class TopicServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The test thread is entered in the thread cache before the service is first accessed, and
        // TearDown undoes the two steps in reverse order.
        zarvo::ZarvoThreadCache_RegisterMainThread("TopicServiceTest");
        service_ = ZarvoTopicService::accessInstance();
    }
    void TearDown() override
    {
        ZarvoTopicService::accessInstance(true);
        zarvo::ZarvoThreadCache_UnregisterMainThread();
    }

    template <typename T> boost::shared_ptr<T> make(const std::string& name)
    {
        return boost::make_shared<T>(journal_, name);
    }
    // Publishes a marker on a topic of its own and waits for it; everything
    // published before it has then been delivered.
    std::vector<std::string> drain()
    {
        // Relies on delivery in publication order. The number makes each marker unique: the second
        // drain waits for "marker:marker:2", because "marker:marker:1" is still in the journal and
        // would end the wait at once.
        auto marker = make<Recorder>("marker");
        service_->subscribe("marker", marker);
        service_->notify("marker", std::to_string(++markers_));
        std::vector<std::string> entries = journal_.waitFor("marker:marker:" + std::to_string(markers_));
        service_->unsubscribe("marker", marker);
        EXPECT_FALSE(entries.empty());
        // Strips markers from the copy only. The journal is never cleared, so a later drain in the
        // same test returns the earlier entries too.
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [](const std::string& e) { return e.rfind("marker:", 0) == 0; }),
                      entries.end());
        return entries;
    }

    Journal journal_;
    ZarvoTopicService* service_ = nullptr;
    int markers_ = 0;
};

TEST_F(TopicServiceTest, DeliversInPublicationOrderAcrossTopics)
{
    auto listener = make<Recorder>("L");
    EXPECT_TRUE(service_->subscribe("x", listener));
    EXPECT_TRUE(service_->subscribe("y", listener));
    service_->notify("x", "1");
    service_->notify("y", "2");
    service_->notify("x", "3");
    // A topic without subscribers must leave no entry and must not disturb the order of its
    // neighbours.
    service_->notify("nobody", "4");
    service_->notify("y", "5");
    EXPECT_EQ((std::vector<std::string>{"L:x:1", "L:y:2", "L:x:3", "L:y:5"}), drain());
}

TEST_F(TopicServiceTest, DuplicateSubscriptionIsDeliveredOnce)
{
    auto listener = make<Recorder>("L");
    service_->subscribe("x", listener);
    service_->subscribe("x", listener);
    service_->notify("x", "1");
    EXPECT_EQ((std::vector<std::string>{"L:x:1"}), drain());
}

TEST_F(TopicServiceTest, UnsubscribedListenerGetsNothing)
{
    auto first = make<Recorder>("A");
    auto second = make<Recorder>("B");
    service_->subscribe("x", first);
    service_->subscribe("x", second);
    EXPECT_TRUE(service_->unsubscribe("x", first));
    service_->notify("x", "1");
    EXPECT_EQ((std::vector<std::string>{"B:x:1"}), drain());
    EXPECT_TRUE(service_->unsubscribe("x", second));
    // Removing a listener that is already gone, or one from a topic never subscribed, is expected
    // to report success as well.
    EXPECT_TRUE(service_->unsubscribe("x", second));
    EXPECT_TRUE(service_->unsubscribe("never", second));
    service_->notify("x", "2");
    // Same list as before: the journal is cumulative, so an unchanged result shows that "2"
    // reached nobody.
    EXPECT_EQ((std::vector<std::string>{"B:x:1"}), drain());
    // The topic can be subscribed again after its entry went away.
    service_->subscribe("x", first);
    service_->notify("x", "3");
    EXPECT_EQ((std::vector<std::string>{"B:x:1", "A:x:3"}), drain());
}

TEST_F(TopicServiceTest, NotifyFromInsideAListenerIsDeliveredAfterTheCurrentDelivery)
{
    auto republisher = make<Republisher>("R");
    auto other = make<Recorder>("O");
    for (const char* topic : {"a", "b"}) {
        service_->subscribe(topic, republisher);
        service_->subscribe(topic, other);
    }
    service_->notify("a", "1");
    // The nested notification is published on the notifier thread, so a marker sent right away
    // could be queued ahead of it. Waiting for its arrival first puts the marker behind it.
    journal_.waitFor("O:b:1-again");
    std::vector<std::string> entries = drain();
    ASSERT_EQ(4u, entries.size());
    // Both listeners get "a" before either gets the notification published inside it.
    std::sort(entries.begin(), entries.begin() + 2);
    // The two halves are sorted separately: the order of the listeners within one notification is
    // left open, while an entry for "b" among the first two would still fail.
    std::sort(entries.begin() + 2, entries.end());
    EXPECT_EQ((std::vector<std::string>{"O:a:1", "R:a:1", "O:b:1-again", "R:b:1-again"}), entries);
}

TEST_F(TopicServiceTest, ThrowingListenerDoesNotStopDeliveries)
{
    auto thrower = make<Thrower>("T");
    auto recorder = make<Recorder>("R");
    service_->subscribe("x", thrower);
    service_->subscribe("x", recorder);
    service_->notify("x", "1");
    service_->notify("x", "2");
    std::vector<std::string> entries = drain();
    // Sorted because the test does not fix which of the two listeners is served first. "T:x:2"
    // shows that the thrower stays subscribed after its first failure.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ((std::vector<std::string>{"R:x:1", "R:x:2", "T:x:1", "T:x:2"}), entries);
}

TEST_F(TopicServiceTest, LogsEmptyDeliveriesAndListenerFailures)
{
    // Created before anything is published, so that the lines of both deliveries fall within the
    // capture.
    zarvo::LogCapture capture;
    zarvo::Log::enableString("BROWSER.trace", __FILE__, __LINE__);
    auto thrower = make<Thrower>("T");
    service_->subscribe("x", thrower);
    service_->notify("none", "d");
    service_->notify("x", "1");
    // Lines are written as they are logged, so the drained deliveries' lines are all there.
    EXPECT_EQ((std::vector<std::string>{"T:x:1"}), drain());
    EXPECT_TRUE(capture.contains("Issued 0 notification(s) on topic [none] with data [d]"));
    EXPECT_TRUE(capture.contains("Run-away exception in notifier thread: listener failure"));
}

TEST_F(TopicServiceTest, DeliversOnTheNotifierThread)
{
    auto listener = make<Recorder>("L");
    service_->subscribe("x", listener);
    service_->notify("x", "1");
    ASSERT_EQ((std::vector<std::string>{"L:x:1"}), drain());

    // Stays -1 if no cached thread bears the name. The drain above guarantees that the notifier
    // has already run when the cache is dumped.
    int64_t notifierTid = -1;
    const Json::Value threads = zarvo::ZarvoThreadCache_DumpCacheAsJson();
    for (const Json::Value& thread : threads)
        if (thread["name"].asString() == "TopicNotifier")
            notifierTid = thread["tid"].asInt64();
    ASSERT_NE(-1, notifierTid);
    // Covers the marker's delivery too, as the filtering in drain does not touch the thread ids.
    for (int64_t tid : journal_.tids())
        EXPECT_EQ(notifierTid, tid);
}

TEST_F(TopicServiceTest, NotificationsFromManyThreadsAllArrive)
{
    auto listener = make<Recorder>("L");
    service_->subscribe("x", listener);
    std::vector<std::thread> publishers;
    for (int t = 0; t < 4; ++t)
        publishers.emplace_back([this, t] {
            for (int i = 0; i < 50; ++i)
                service_->notify("x", std::to_string(t) + "." + std::to_string(i));
        });
    // Joining first places the marker after all 4 * 50 = 200 notifications, so one drain covers
    // them.
    for (std::thread& publisher : publishers)
        publisher.join();
    const std::vector<std::string> entries = drain();
    ASSERT_EQ(200u, entries.size());
    // Each publisher's notifications keep their order.
    for (int t = 0; t < 4; ++t) {
        const std::string prefix = "L:x:" + std::to_string(t) + ".";
        int expected = 0;
        // Entries of other publishers are skipped, so any interleaving passes, but "L:x:2.7" must
        // be the eighth match for t = 2; a gap or swap within one publisher fails.
        for (const std::string& entry : entries) {
            if (entry.rfind(prefix, 0) == 0) {
                EXPECT_EQ(prefix + std::to_string(expected++), entry);
            }
        }
        EXPECT_EQ(50, expected);
    }
}

} // namespace
