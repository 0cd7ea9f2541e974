// A topic listener that keeps the data of every notification it gets, for
// tests that check what was published, and in which order.
#pragma once

#include "util/topic/zarvo_topic_service.h"

#include <mutex>
#include <string>
#include <vector>

namespace zarvo {

class TopicCounter : public IZarvoTopicListener
{
public:
    void receiveNotification(const std::string&, const std::string& data) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        data_.push_back(data);
    }
    std::vector<std::string> data() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return data_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> data_;
};

} // namespace zarvo
