// Finds the address of the local interface through which the host reaches a
// UDP endpoint: connects a UDP socket there, which lets the system choose the
// route and source address, and reads the socket's local address. When none
// is chosen at the connect, it sends up to three empty datagrams and looks
// again after each.
#pragma once

#include "util/keep_alive_object.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace zarvo {

class FindLocalIp : public std::enable_shared_from_this<FindLocalIp>
{
public:
    // (error, address): 0 of the system category and the address found, or
    // 18 "Canceled" of "Zarvo errors" and 0.0.0.0.
    using Callback = std::function<void(const boost::system::error_code&, const boost::asio::ip::address&)>;

    static std::shared_ptr<FindLocalIp> create();
    FindLocalIp();

    // The callback is posted once per search on the process-wide io service.
    void asyncGetLocalIp(const boost::asio::ip::udp::endpoint& target, Callback callback);
    void cancel();
    // Blocks until the search ends; 0.0.0.0 when it failed.
    static boost::asio::ip::address getLocalIpBlocking(const boost::asio::ip::udp::endpoint& target);

private:
    void init(const boost::asio::ip::udp::endpoint& target);
    void connected(const boost::system::error_code& error);
    void sendPacket();
    void packetSent();
    void timeout(const boost::system::error_code& error);
    void checkLocalIp();
    void ended(const boost::system::error_code& error);
    // Closes the socket once and posts the callback if still pending; mutex_ held.
    void endLocked(const boost::system::error_code& error);

    std::atomic<bool> ended_{false};
    std::atomic<int32_t> sent_{0};
    std::mutex mutex_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::steady_timer timer_;
    boost::asio::ip::udp::endpoint target_;
    boost::asio::ip::address localIp_{boost::asio::ip::address_v4::any()};
    Callback callback_;
};

} // namespace zarvo
