// The connect history's file work and its listener of the connect topic.
// One mutex makes each visit (read, trim, rewrite) and each reading atomic
// within the process.
#pragma once

#include "util/topic/zarvo_topic_service.h"

#include <boost/shared_ptr.hpp>

#include <list>
#include <mutex>
#include <string>

namespace zarvo {

class MagicHistoryImpl : public IZarvoTopicListener
{
public:
    // Made and subscribed to TOPIC_CONNECTED_TO_REMOTE.
    static boost::shared_ptr<MagicHistoryImpl> create();

    // Runs on the topic notifier, under the topic service's lock: file work
    // only, and never a call back into the topic service.
    void receiveNotification(const std::string& topic, const std::string& value) override;

    void visitHost(const std::string& host);
    void allHosts(std::list<std::string>& hosts);
    void lastHosts(std::list<std::string>& hosts, size_t n);
    // Takes no lock.
    void writeHosts(const std::list<std::string>& hosts);
    // The hosts of the file, trimmed, without repeats and without excluded;
    // takes no lock.
    void allHostsExcept(std::list<std::string>& hosts, const std::string& excluded);
    // False without a user data directory or when "data" cannot be made.
    static bool historyFileName(std::string& path);

private:
    MagicHistoryImpl() = default;

    std::mutex mutex_;
};

} // namespace zarvo
