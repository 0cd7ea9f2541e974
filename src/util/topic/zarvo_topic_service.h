// The in-process publish and subscribe service: notify() queues a topic and a
// data text, and the notifier thread "TopicNotifier" later delivers it, in
// publication order, to every listener subscribed to the topic.
#pragma once

#include "base/singleton.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <memory>
#include <string>

namespace zarvo {

// Published with the device host once a connection to it is established.
constexpr char TOPIC_CONNECTED_TO_REMOTE[] = "TOPIC_CONNECTED_TO_REMOTE";

// A listener is called on the notifier thread with the subscriptions locked:
// it may notify, but must not subscribe or unsubscribe from inside the call.
class IZarvoTopicListener : public boost::enable_shared_from_this<IZarvoTopicListener>
{
public:
    virtual void receiveNotification(const std::string& topic, const std::string& data) = 0;
    virtual ~IZarvoTopicListener() = default;
};

// One published notification.
struct ZarvoNotification
{
    std::string topic;
    std::string data;
};

class ZarvoTopicServiceImpl;

class ZarvoTopicService : public Singleton<ZarvoTopicService>
{
public:
    ZarvoTopicService();
    virtual ~ZarvoTopicService();

    // Holds the listener until it is unsubscribed; once per topic. True.
    bool subscribe(const std::string& topic, const boost::shared_ptr<IZarvoTopicListener>& listener);
    // Removes the topic's entry with its last listener. True.
    bool unsubscribe(const std::string& topic, const boost::shared_ptr<IZarvoTopicListener>& listener);
    // Queues the notification and returns at once; any thread may call it.
    void notify(const std::string& topic, const std::string& data);

private:
    std::unique_ptr<ZarvoTopicServiceImpl> impl_;
};

} // namespace zarvo
