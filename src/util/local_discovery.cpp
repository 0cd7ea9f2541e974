/*
 * Runs LAN searches on the process-wide io service in two ways. The blocking one searches for "*"
 * and reduces the records to their ids; the background one searches for a single id and turns the
 * set it gets into an error code and a record. That result then reaches the caller's callback as
 * separately posted work.
 */
#include "util/local_discovery.h"

#include "base/configuration.h"
#include "base/log.h"
#include "util/zarvo_error.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/post.hpp>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

bool LocalDiscovery::findAll(std::set<std::string>& deviceIds)
{
    deviceIds.clear();
    DiscoveryUtility::PeerSet found;
    const bool any = DiscoveryUtility::create(ZarvoIoServiceSingleton::instance(),
                                              Configuration::instance->uDevicePort(false), "*")
                         ->find(found);
    for (const LocalDiscoveredPeer& peer : found)
        deviceIds.insert(peer.deviceId);
    return any;
}

LocalDiscoverOne::LocalDiscoverOne(const std::string& deviceId, uint16_t port, Callback callback)
    : discovery_(DiscoveryUtility::create(ZarvoIoServiceSingleton::instance(), port, deviceId))
{
    // Captures the callback by value and not this object, so the handler needs nothing from a
    // LocalDiscoverOne that may already be gone.
    discovery_->start([callback](DiscoveryUtility::PeerSet& found) {
        // Worked out before posting, because found is only a reference; the posted work carries
        // its own copy of the record.
        auto result = outcome(found);
        boost::asio::post(ZarvoIoServiceSingleton::instance(),
                          [callback, result] { callback(result.first, result.second); });
    });
}

LocalDiscoverOne::~LocalDiscoverOne()
{
    abort();
}

void LocalDiscoverOne::abort()
{
    discovery_->cancel();
}

std::pair<boost::system::error_code, LocalDiscoveredPeer> LocalDiscoverOne::outcome(
    const DiscoveryUtility::PeerSet& found)
{
    if (found.empty())
        return {make_error_code(ZarvoErrc::deviceNotFound), LocalDiscoveredPeer()};
    return {boost::system::error_code(), *found.begin()};
}

} // namespace zarvo
