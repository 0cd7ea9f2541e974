// LAN device discovery: sends a request from a UDP socket bound to each IPv4
// interface address to the broadcast address on the devices' port, repeats
// it, and collects the answers as one record per device id. The search ends
// after a fixed time for all devices ("*"), or at the first answer for the
// searched id in a one-device search.
#pragma once

#include "util/local_discovered_peer.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/optional.hpp>

#include <array>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace zarvo {

// One discovery socket with its receive buffer.
class SocketOwner : public std::enable_shared_from_this<SocketOwner>
{
public:
    // At most this much of an answer is read.
    static constexpr size_t bufferSize = 1500;

    explicit SocketOwner(boost::asio::io_context& ioService) : socket_(ioService) {}
    // Cancels what is pending and shuts the socket down; the destructor closes it.
    void destroy();

    boost::asio::ip::udp::socket socket_;
    std::array<uint8_t, bufferSize> buffer_{};
    boost::asio::ip::udp::endpoint source_;
    // The address the socket is bound to, kept so that no handler asks the socket.
    boost::asio::ip::address_v4 localAddress_;
};

class DiscoveryUtility : public std::enable_shared_from_this<DiscoveryUtility>
{
public:
    using PeerSet = std::set<LocalDiscoveredPeer>;
    // Called once, with the utility's lock held: it must not call back into the utility.
    using Callback = std::function<void(PeerSet&)>;

    // "*" searches for all devices.
    static std::shared_ptr<DiscoveryUtility> create(boost::asio::io_context& ioService, uint16_t port,
                                                    const std::string& deviceId);
    DiscoveryUtility(boost::asio::io_context& ioService, uint16_t port, const std::string& deviceId);
    DiscoveryUtility(const DiscoveryUtility&) = delete;
    DiscoveryUtility& operator=(const DiscoveryUtility&) = delete;

    void start(Callback callback);
    // Ends the search now with what was found so far.
    void cancel();
    // Blocks until the search ends; false at once for port 0. Must not run on
    // the only worker of the io service.
    bool find(PeerSet& peers);
    size_t numberOfSockets() const;

    // The request: 1, 0, 0 as 32-bit words, then the id cut to 255 bytes and a NUL.
    static std::vector<uint8_t> buildRequest(const std::string& deviceId);
    // A well-formed answer as a record; `logId` starts every log line.
    static boost::optional<LocalDiscoveredPeer> parseAnswer(const uint8_t* bytes, size_t size,
                                                            const boost::asio::ip::udp::endpoint& source,
                                                            const boost::asio::ip::address& localAddress,
                                                            const std::string& logId);

private:
    void found(PeerSet& peers);
    void foundOne();
    bool createSockets();
    void sendToAll();
    void startTimeout();
    void startResendTimeout();
    void handleResendTimeout(const boost::system::error_code& error);
    void initRecv(const std::shared_ptr<SocketOwner>& owner);
    void receivedPacket(const boost::system::error_code& error, size_t size,
                        const std::shared_ptr<SocketOwner>& owner);
    // True when the answer is accepted.
    bool handleReceivedPacket(size_t size, const SocketOwner& owner);
    void doCallback();
    void closeSockets();
    void postCancel();

    boost::asio::io_context& ioService_;
    std::string deviceId_;
    std::vector<std::shared_ptr<SocketOwner>> sockets_;
    int32_t count_ = 0;
    uint16_t port_;
    PeerSet found_;
    std::vector<uint8_t> request_;
    mutable std::mutex mutex_;
    bool findAll_;
    bool done_ = false;
    boost::asio::deadline_timer timer_;
    boost::asio::deadline_timer resendTimer_;
    int32_t sent_ = 0;
    Callback callback_;
    std::promise<PeerSet> promise_;
};

} // namespace zarvo
