// The device hosts this user has reached, oldest first, at most 100, kept in
// "history.txt" in "data" of the user data directory. Fed by every connect
// to a device (the topic "TOPIC_CONNECTED_TO_REMOTE") and by the web UI. Every
// operation reads the file anew; none reports an error.
#pragma once

#include "base/singleton.h"

#include <boost/shared_ptr.hpp>

#include <list>
#include <string>

namespace zarvo {

class MagicHistoryImpl;

class MagicHistory : public Singleton<MagicHistory>
{
public:
    // Subscribes to the connect topic.
    MagicHistory();
    // Unsubscribes; a failure to do so ends the process.
    virtual ~MagicHistory();

    // The host becomes the most recent entry. A host with a line break
    // would forge entries and is ignored.
    void visitHost(const std::string& host);
    // Replaces hosts with every host of the file, oldest first.
    void allHosts(std::list<std::string>& hosts);
    // Appends the n most recent hosts, most recent first.
    void lastHosts(std::list<std::string>& hosts, size_t n);
    // Only makes sure that the history, and so its subscription, exists.
    void listenForConnects();
    // Overwrites the file with the hosts, one per line.
    void writeHosts(const std::list<std::string>& hosts);

private:
    boost::shared_ptr<MagicHistoryImpl> impl_;
};

} // namespace zarvo
