#include "app/client/api/dns_heater.h"

#include "base/log.h"
#include "util/async_resolve.h"
#include "util/util.h"
#include "util/zarvo_io_service.h"

#include <boost/algorithm/string/join.hpp>

ZARVO_LOG_MODULE(APP);

namespace zarvo {

namespace {

// One lookup a second keeps the warm-up from competing with real traffic.
// On the steady clock: a change of the system's time neither stalls the
// lookups nor sends them all at once.
constexpr std::chrono::seconds lookupInterval(1);
// The controller's UDP port: the lookup asks for what a connect will ask for.
const char* const lookupService = "5566";

} // namespace

DnsHeater::DnsHeater(const std::string& hints)
{
    std::vector<std::string> hosts;
    tokenize(hints, " ,;:", hosts);
    // The web-UI history's most recent hosts join the list with the web UI.
    hosts_.assign(hosts.begin(), hosts.end());
    ZLOG_TRACE << "DNS heater hosts after api input: " << boost::algorithm::join(hosts, ", ");
}

void DnsHeater::run()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ZLOG_INFO << "Pre-caching " << hosts_.size() << " DNS entries";
    if (stopped_) {
        ZLOG_TRACE << "Early cancel";
        return;
    }
    boost::asio::io_context& io = ZarvoIoServiceSingleton::instance();
    timer_.emplace(io, lookupInterval);
    resolver_.emplace(io);
    waitForNext();
}

void DnsHeater::stop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    if (resolver_)
        resolver_->cancel();
    if (timer_)
        timer_->cancel();
}

void DnsHeater::waitForNext()
{
    timer_->async_wait(
        [self = shared_from_this()](const boost::system::error_code& error) { self->startDnsLookup(error); });
}

void DnsHeater::startDnsLookup(const boost::system::error_code& error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) {
        ZLOG_TRACE << "Cancel requested";
        return;
    }
    if (error) {
        ZLOG_TRACE << "An error occurred: " << error.category().name() << ":" << error.value();
        return;
    }
    if (hosts_.empty()) {
        ZLOG_INFO << "Done pre-caching";
        return;
    }
    const std::string host = hosts_.front();
    hosts_.pop_front();
    ZLOG_TRACE << "Starting dns lookup of host " << host;
    ZLOG_TRACE << "Resolving " << host << " to populate DNS cache";
    // Any family, but only the families this machine has an address of.
    asyncResolve(*resolver_, host, lookupService, boost::asio::ip::resolver_base::address_configured,
                 [self = shared_from_this()](const boost::system::error_code& error,
                                             const boost::asio::ip::udp::resolver::results_type& results) {
                     self->onResolve(error, results);
                 });
}

void DnsHeater::onResolve(const boost::system::error_code& error, const boost::asio::ip::udp::resolver::results_type&)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ZLOG_TRACE << "Resolve complete, ec is " << error.category().name() << ":" << error.value() << ", scheduling next";
    // Past the previous expiry, not from now: a quick lookup keeps the one-second rhythm.
    timer_->expires_at(timer_->expires_at() + lookupInterval);
    waitForNext();
}

} // namespace zarvo
