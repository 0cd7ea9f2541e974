// Front ends of LAN discovery: the ids of all devices on the LAN (blocking),
// and one device looked up in the background with a callback.
#pragma once

#include "util/discovery_utility.h"

#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <set>
#include <string>

namespace zarvo {

class LocalDiscovery
{
public:
    // Blocks for one all-devices search; true when a device answered. Must not
    // run on the only worker of the process-wide io service.
    static bool findAll(std::set<std::string>& deviceIds);
};

class LocalDiscoverOne
{
public:
    // (0 and the record) or (16 "Device not found" and a default record).
    using Callback = std::function<void(const boost::system::error_code&, LocalDiscoveredPeer)>;

    // Starts the search; the callback is posted once, never run in here or in abort.
    LocalDiscoverOne(const std::string& deviceId, uint16_t port, Callback callback);
    ~LocalDiscoverOne();
    LocalDiscoverOne(const LocalDiscoverOne&) = delete;
    LocalDiscoverOne& operator=(const LocalDiscoverOne&) = delete;

    // Ends the search with what was found so far.
    void abort();

    // The record with the smallest id, or "Device not found" for none.
    static std::pair<boost::system::error_code, LocalDiscoveredPeer> outcome(const DiscoveryUtility::PeerSet& found);

private:
    std::shared_ptr<DiscoveryUtility> discovery_;
};

} // namespace zarvo
