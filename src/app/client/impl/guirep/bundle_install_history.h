// When each GUI bundle was last installed from a fetch, for the whole
// process, so that a bundle is not fetched again within
// htmlDeviceDriverCacheTimeout seconds. Reached through
// Singleton<BundleInstallHistory>; entries are never forgotten.
#pragma once

#include "app/client/impl/guirep/bundle_descriptor.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace zarvo {

class BundleInstallHistory
{
public:
    // UTC seconds since 1970.
    typedef std::function<time_t()> Clock;

    // On the system clock.
    BundleInstallHistory();
    explicit BundleInstallHistory(Clock clock);

    // False for a descriptor without history key: it is never installed
    // where the history is asked.
    bool shouldInstall(const BundleDescriptorPtr& descriptor);
    // False only when the descriptor yields no key.
    bool updateTimeStamp(const BundleDescriptorPtr& descriptor);

private:
    static bool historyKey(const BundleDescriptorPtr& descriptor, std::string& key);
    time_t now() const;

    Clock clock_;
    std::mutex mutex_;
    std::map<std::string, time_t> lastInstalled_;
};

} // namespace zarvo
