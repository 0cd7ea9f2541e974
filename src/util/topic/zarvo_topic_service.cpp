/*
 * Publishing and delivery run on different threads: notify() pushes onto a queue, and one notifier
 * thread pops the notifications and calls the listeners. Both sides meet in TopicState, where one
 * mutex guards the subscriptions and another guards the two flags of the shutdown handshake.
 * Listeners are looked up at delivery, so one that subscribes while a notification still waits in
 * the queue receives it too. Destruction asks the notifier to stop, wakes it and waits a limited
 * time for its answer.
 */
#include "util/topic/zarvo_topic_service.h"

#include "base/concurrent_queue_boost.h"
#include "base/log.h"
#include "base/zarvothreadbasic.h"

#include <boost/make_shared.hpp>
#include <boost/smart_ptr/owner_less.hpp>
#include <boost/thread/exceptions.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <set>

ZARVO_LOG_MODULE(BROWSER);

namespace zarvo {

namespace {

// How long destruction waits for the notifier: a listener blocked longer than
// this is not waited for (the notifier keeps the state it uses alive).
const auto kNotifierStopWait = std::chrono::seconds(7);

typedef boost::shared_ptr<ZarvoNotification> NotificationPtr;
typedef boost::shared_ptr<IZarvoTopicListener> ListenerPtr;
// Ordered by owner, not by address: two pointers that share ownership count as one listener, even
// if they point to different parts of the same object.
typedef std::set<ListenerPtr, boost::owner_less<ListenerPtr>> ListenerSet;

} // namespace

// Everything the notifier thread touches. The thread holds its own
// reference, so a notifier that outlives the service never reaches freed memory.
struct TopicState
{
    TopicState() : queue("TopicService") {}

    void deliver(const ZarvoNotification& notification);
    void runNotifier();
    void markNotifierStopped();
    bool stopRequested();

    // A topic has an entry only while it has a listener; unsubscribe drops the emptied set.
    std::map<std::string, ListenerSet> subscriptions;
    // Guards subscriptions and is held through a whole delivery, listener calls included.
    std::mutex subscriptionMutex;
    concurrent_queue_boost<NotificationPtr> queue;
    // Guards stopRequested_ and notifierStopped, apart from the subscriptions, so a stop can be
    // requested while a listener is still running.
    std::mutex stopMutex;
    std::condition_variable notifierStoppedChanged;
    bool stopRequested_ = false;
    bool notifierStopped = false;
};

// Holds the subscription lock across the calls, so once unsubscribe has returned on another
// thread, the listener is neither running for that topic nor called for it again. The count
// includes listeners that threw.
void TopicState::deliver(const ZarvoNotification& notification)
{
    ZLOG_TRACE << "Issuing notification on topic [" << notification.topic << "]: ["
               << notification.data << "]";
    std::lock_guard<std::mutex> lock(subscriptionMutex);
    unsigned count = 0;
    // Uses find, as operator[] would leave an empty entry for a topic without listeners.
    const auto topic = subscriptions.find(notification.topic);
    if (topic != subscriptions.end()) {
        for (const ListenerPtr& listener : topic->second) {
            ++count;
            // One failing listener must not cost the others, nor later
            // notifications, their delivery.
            try {
                listener->receiveNotification(notification.topic, notification.data);
            } catch (const boost::thread_interrupted&) {
                // The interruption must reach runNotifier. It does not derive from std::exception,
                // so without this handler the catch-all below would swallow it and the loop would
                // go on.
                throw;
            } catch (const std::exception& e) {
                ZLOG_WARN << "Run-away exception in notifier thread: " << e.what();
            } catch (...) {
                ZLOG_WARN << "Run-away exception in notifier thread";
            }
        }
    }
    ZLOG_TRACE << "Issued " << count << " notification(s) on topic [" << notification.topic
               << "] with data [" << notification.data << "]";
}

bool TopicState::stopRequested()
{
    std::lock_guard<std::mutex> lock(stopMutex);
    return stopRequested_;
}

// Delivers one notification at a time until a stop is requested, the queue yields nothing or the
// thread is interrupted. The flag is checked before each pop, so what is still queued at a stop is
// not delivered.
void TopicState::runNotifier()
{
    try {
        while (!stopRequested()) {
            const boost::optional<NotificationPtr> notification = queue.pop_move();
            if (!notification || !*notification)
                break;
            deliver(**notification);
        }
    } catch (const boost::thread_interrupted&) {
        ZLOG_TRACE << "Notifier thread was interrupted";
    }
    ZLOG_TRACE << "Notifier thread stops";
    // Comes after the try block so that the normal and the interrupted exit both report the stop;
    // otherwise the destructor would wait its full time.
    markNotifierStopped();
}

void TopicState::markNotifierStopped()
{
    {
        std::lock_guard<std::mutex> lock(stopMutex);
        // Set under the mutex so that the destructor cannot miss the wake-up between testing the
        // flag and going to sleep.
        notifierStopped = true;
    }
    notifierStoppedChanged.notify_all();
}


class ZarvoTopicServiceImpl
{
public:
    ZarvoTopicServiceImpl();
    ~ZarvoTopicServiceImpl();

    bool subscribe(const std::string& topic, const ListenerPtr& listener);
    bool unsubscribe(const std::string& topic, const ListenerPtr& listener);
    void notify(const std::string& topic, const std::string& data);

private:
    boost::shared_ptr<TopicState> state_;
    std::unique_ptr<ZarvoBasicThread> notifier_;
};

ZarvoTopicServiceImpl::ZarvoTopicServiceImpl() : state_(boost::make_shared<TopicState>())
{
    // The thread's function captures this copy and not the service itself, which is what gives the
    // notifier its own reference.
    boost::shared_ptr<TopicState> state = state_;
    notifier_.reset(new ZarvoBasicThread("TopicNotifier",
                                         [state](const std::string&) { state->runNotifier(); }));
}

ZarvoTopicServiceImpl::~ZarvoTopicServiceImpl()
{
    {
        std::lock_guard<std::mutex> lock(state_->stopMutex);
        // Set before the notifier is woken: if the interrupt or the queue stop came first, the
        // notifier could test the flag too early and go on to another pop.
        state_->stopRequested_ = true;
    }
    notifier_->interrupt();
    state_->queue.stop();

    bool stopped = false;
    {
        std::unique_lock<std::mutex> lock(state_->stopMutex);
        // The predicate covers spurious wake-ups and a notifier that finished before this wait
        // began.
        stopped = state_->notifierStoppedChanged.wait_for(lock, kNotifierStopWait,
                                                          [this] { return state_->notifierStopped; });
    }
    if (!stopped) {
        ZLOG_WARN << "Could not stop topic notifier thread before service destruction, prepare to crash";
        return;
    }
    notifier_->join();
}

bool ZarvoTopicServiceImpl::subscribe(const std::string& topic, const ListenerPtr& listener)
{
    // A null listener is ignored, yet reported as success.
    if (!listener)
        return true;
    std::lock_guard<std::mutex> lock(state_->subscriptionMutex);
    state_->subscriptions[topic].insert(listener);
    return true;
}

bool ZarvoTopicServiceImpl::unsubscribe(const std::string& topic, const ListenerPtr& listener)
{
    // Waits for a delivery in progress. Removing an unknown topic or listener changes nothing and
    // also gives true.
    std::lock_guard<std::mutex> lock(state_->subscriptionMutex);
    const auto entry = state_->subscriptions.find(topic);
    if (entry == state_->subscriptions.end())
        return true;
    entry->second.erase(listener);
    if (entry->second.empty())
        state_->subscriptions.erase(entry);
    return true;
}

void ZarvoTopicServiceImpl::notify(const std::string& topic, const std::string& data)
{
    // Both strings are copied into the notification, so the caller's may go at once. The
    // subscription mutex is not taken here, which is why a listener may call notify during a
    // delivery.
    state_->queue.push(boost::make_shared<ZarvoNotification>(ZarvoNotification{topic, data}));
}

ZarvoTopicService::ZarvoTopicService() : impl_(new ZarvoTopicServiceImpl) {}

// Defined here because the unique_ptr needs the complete implementation type to delete it.
ZarvoTopicService::~ZarvoTopicService() = default;

bool ZarvoTopicService::subscribe(const std::string& topic, const ListenerPtr& listener)
{
    return impl_->subscribe(topic, listener);
}

bool ZarvoTopicService::unsubscribe(const std::string& topic, const ListenerPtr& listener)
{
    return impl_->unsubscribe(topic, listener);
}

void ZarvoTopicService::notify(const std::string& topic, const std::string& data)
{
    impl_->notify(topic, data);
}

} // namespace zarvo
