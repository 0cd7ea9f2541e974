/*
 * Decides by key and time stamp whether a bundle is due for another fetch. shouldInstall only
 * asks; the stamp moves when updateTimeStamp is called, so two callers can both be told true
 * before either records its install. The mutex guards the map alone: key, time-out and clock are
 * read before it is taken.
 */
#include "app/client/impl/guirep/bundle_install_history.h"

#include "base/configuration.h"

#include <stdexcept>

namespace zarvo {

BundleInstallHistory::BundleInstallHistory() : BundleInstallHistory([] { return std::time(nullptr); }) {}

BundleInstallHistory::BundleInstallHistory(Clock clock) : clock_(std::move(clock)) {}

bool BundleInstallHistory::historyKey(const BundleDescriptorPtr& descriptor, std::string& key)
{
    return descriptor->getBundleSubDir("", key);
}

time_t BundleInstallHistory::now() const
{
    const time_t seconds = clock_();
    // -1 is how std::time signals failure; as a stamp it would make a bundle look installed in
    // 1969.
    if (seconds == static_cast<time_t>(-1))
        throw std::runtime_error("could not convert calendar time to UTC time");
    return seconds;
}

bool BundleInstallHistory::shouldInstall(const BundleDescriptorPtr& descriptor)
{
    std::string key;
    if (!historyKey(descriptor, key))
        return false;
    const int64_t timeout = Configuration::instance->htmlDeviceDriverCacheTimeout(false);
    const time_t current = now();
    std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = lastInstalled_.find(key);
    if (entry == lastInstalled_.end())
        return true;
    // Whole-second stamps compared in microseconds: 60 s ago is not more
    // than a 60 s time-out, 61 s ago is.
    const int64_t elapsedMicros = (static_cast<int64_t>(current) - entry->second) * 1000000;
    // A clock set back makes the elapsed time negative, so with a time-out of 0 or more the bundle
    // is not due.
    return timeout * 1000000 < elapsedMicros;
}

bool BundleInstallHistory::updateTimeStamp(const BundleDescriptorPtr& descriptor)
{
    std::string key;
    if (!historyKey(descriptor, key))
        return false;
    const time_t current = now();
    std::lock_guard<std::mutex> lock(mutex_);
    lastInstalled_[key] = current;
    return true;
}

} // namespace zarvo
