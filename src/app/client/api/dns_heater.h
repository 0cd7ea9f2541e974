// Resolves a list of device host names in the background, one a second, so
// that the system's DNS cache holds them before the client connects. The
// answers are not used. Lives on the process-wide io service; its handlers
// keep it alive until the chain has ended.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/udp.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zarvo {

class DnsHeater : public std::enable_shared_from_this<DnsHeater>
{
public:
    // hints: host names separated by any of " ,;:".
    explicit DnsHeater(const std::string& hints);

    void run();
    // Ends the chain: at once while it waits, after the outstanding lookup otherwise.
    void stop();

private:
    void startDnsLookup(const boost::system::error_code& error);
    void onResolve(const boost::system::error_code& error, const boost::asio::ip::udp::resolver::results_type& results);
    void waitForNext();

    std::deque<std::string> hosts_;
    std::optional<boost::asio::steady_timer> timer_;
    std::optional<boost::asio::ip::udp::resolver> resolver_;
    bool stopped_ = false;
    mutable std::mutex mutex_;
};

} // namespace zarvo
