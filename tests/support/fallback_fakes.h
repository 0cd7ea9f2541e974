// A scripted relay connection for tests of the code that drives relays: the
// test decides when the connect completes and which packets arrive, and every
// completion is posted to the given io context, as a real relay does.
#pragma once

#include "comm/fallback/fb_connection_base.h"

#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace zarvo {

class FakeFallbackConnection : public FallbackConnection, public boost::enable_shared_from_this<FakeFallbackConnection>
{
public:
    static boost::shared_ptr<FakeFallbackConnection> create(boost::asio::io_context& io, const std::string& name);

    void asyncConnect(ConnectHandler handler) override;
    void asyncSendPacket(const uint8_t* data, std::size_t length, SendHandler handler) override;
    void asyncRecvPacket(uint8_t* buffer, std::size_t capacity, RecvHandler handler) override;
    // Completes a pending connect, receive and held sends with "Zarvo errors" 2.
    bool stop() override;
    bool close() override
    {
        ++closeCalls_;
        return stop();
    }
    bool isOpen() const override;
    bool isClosed() const override;
    bool isReliable() const override { return isOpen(); }
    bool isMicroTcpFallback() const override { return micro_; }
    bool requiresKeepAlive() const override { return keepAlive_; }
    NSI nsi() const override { return NSI(); }
    std::string name() const override { return name_; }
    Endpoint endpoint() const override { return Endpoint(); }
    Endpoint local() const override { return Endpoint(); }
    std::string stateString() const override;
    ConnectionStats getConnectionStats() const override;

    // Posts the pending connect's completion; success opens the connection.
    void completeConnect(const boost::system::error_code& error);
    // Hands one packet to the pending receive, or keeps it for the next one.
    void deliver(const std::vector<uint8_t>& packet);
    std::vector<std::vector<uint8_t>> sent() const;
    int closeCalls() const { return closeCalls_; }
    // Counters as a long-lived connection shows them.
    void setStats(const ConnectionStats& stats);
    // Before the connect: what the relay says it leads to.
    void setKind(bool micro, bool keepAlive);
    // From now on each send waits for completeSend instead of succeeding at once.
    void holdSends();
    // Posts the oldest held send's completion; false when none is held.
    bool completeSend(const boost::system::error_code& error);
    // Sends whose completion has not been posted yet.
    size_t heldSends() const;

private:
    FakeFallbackConnection(boost::asio::io_context& io, std::string name);
    // Runs with the mutex held.
    void deliverPending();

    boost::asio::io_context& io_;
    const std::string name_;
    mutable std::mutex mutex_;
    bool open_ = false;
    bool closed_ = false;
    ConnectHandler connectHandler_;
    RecvHandler recvHandler_;
    uint8_t* recvBuffer_ = nullptr;
    std::size_t recvCapacity_ = 0;
    std::vector<std::vector<uint8_t>> arrived_;
    std::vector<std::vector<uint8_t>> sent_;
    ConnectionStats stats_;
    std::atomic<int> closeCalls_{0};
    std::atomic<bool> micro_{true};
    std::atomic<bool> keepAlive_{true};
    bool holdSends_ = false;
    std::vector<SendHandler> heldSends_;
};

} // namespace zarvo
