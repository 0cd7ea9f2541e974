// The command-line client's object-count tracker: counts live objects per
// class name, fed by the library's tracked objects on any thread.
#pragma once

#include "util/object_tracker.h"

#include <map>
#include <mutex>
#include <string>

namespace zarvo {
namespace quennic {

class ObjectTrackerSA : public ObjectTrackerHandler
{
public:
    void incObjectCount(const std::string& className) override;
    // A name not yet counted starts at 0, so a first decrement stores -1.
    void decObjectCount(const std::string& className) override;

    int countObjects();
    // A header line for every name; a count line only for counts above 0.
    void printObjects();

private:
    std::mutex mutex_;
    std::map<std::string, int> counts_;
};

} // namespace quennic
} // namespace zarvo
