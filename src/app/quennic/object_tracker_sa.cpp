/*
 * Keeps one signed count per class name behind a single mutex, so that threads can change counts
 * while another one adds them up or prints them.
 */
#include "app/quennic/object_tracker_sa.h"

#include <iostream>

namespace zarvo {
namespace quennic {

void ObjectTrackerSA::incObjectCount(const std::string& className)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[className];
}

void ObjectTrackerSA::decObjectCount(const std::string& className)
{
    std::lock_guard<std::mutex> lock(mutex_);
    --counts_[className];
}

int ObjectTrackerSA::countObjects()
{
    std::lock_guard<std::mutex> lock(mutex_);
    int total = 0;
    // Negative counts lower the total: 3 and -1 give 2.
    for (const auto& entry : counts_)
        total += entry.second;
    return total;
}

void ObjectTrackerSA::printObjects()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : counts_)
    {
        std::cout << "Following objects is alive" << std::endl;
        if (entry.second > 0)
            std::cout << " object " << entry.first << ": " << entry.second << std::endl;
    }
}

} // namespace quennic
} // namespace zarvo
