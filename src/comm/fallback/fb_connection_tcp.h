// FallbackConnectionTCP: a relay connection over TCP. It connects to the
// gateway's TCP endpoint, runs the relay handshake and then carries whole
// packets over a PacketConnectionTCP. It sits in its relay manager's set from
// creation until it stops, and in the relay registry from creation until its
// deleter runs. Every completion holds a reference to the connection and runs
// on the relay manager's io service.
#pragma once

#include "comm/fallback/fb_connection_base.h"
#include "comm/fallback/packet_connection_tcp.h"
#include "util/object_tracker.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace zarvo {

class FallbackConnectionManager;
class ZarvoIoService;

class FallbackConnectionTCP : public FallbackConnection, public boost::enable_shared_from_this<FallbackConnectionTCP>
{
public:
    enum State : int { FB_INIT = 0, FB_CONNECTING = 1, FB_HANDSHAKE = 2, FB_DATA = 3, FB_CLOSED = 4 };

    // Registers the new connection and enters it into the manager's set.
    static boost::shared_ptr<FallbackConnectionTCP> create(const std::shared_ptr<ZarvoIoService>& ioService,
                                                           const FallbackConnectionContext::Ptr& context,
                                                           const boost::shared_ptr<FallbackConnectionManager>& manager);

    void asyncConnect(ConnectHandler handler) override;
    // A second send while one is outstanding completes with "Zarvo errors" 6.
    void asyncSendPacket(const uint8_t* data, std::size_t length, SendHandler handler) override;
    void asyncRecvPacket(uint8_t* buffer, std::size_t capacity, RecvHandler handler) override;
    // Leaves the manager's set, which closes it if it was there.
    bool stop() override;
    bool close() override;
    bool isOpen() const override { return state_ == FB_DATA; }
    bool isClosed() const override { return state_ == FB_CLOSED; }
    bool isReliable() const override { return context_->isReliable(isOpen()); }
    bool isMicroTcpFallback() const override { return context_->isMicroTcpFallback(); }
    bool requiresKeepAlive() const override { return context_->requiresKeepAlive(); }
    NSI nsi() const override { return context_->nsi; }
    std::string name() const override { return name_; }
    Endpoint endpoint() const override { return remote_; }
    Endpoint local() const override { return local_; }
    std::string stateString() const override;
    ConnectionStats getConnectionStats() const override { return stream_.stats(); }

    virtual void packetSent(const boost::system::error_code& error, const SendHandler& handler);

private:
    // Drops the io service last, after the socket that uses it; the last
    // holder stops it, never by joining a worker from that worker.
    struct IoServiceHold
    {
        std::shared_ptr<ZarvoIoService> service;
        ~IoServiceHold();
    };
    typedef std::shared_ptr<std::vector<uint8_t>> Bytes;

    FallbackConnectionTCP(const std::shared_ptr<ZarvoIoService>& ioService, const FallbackConnectionContext::Ptr& context,
                          const boost::shared_ptr<FallbackConnectionManager>& manager);
    ~FallbackConnectionTCP() override;
    static void selfDestruct(FallbackConnectionTCP* connection);

    void handleConnect(const boost::system::error_code& error, const ConnectHandler& handler);
    void handleWriteHandshake(const boost::system::error_code& error, const ConnectHandler& handler);
    void handleReadHandshake(const boost::system::error_code& error, std::size_t length, const Bytes& buffer,
                             const ConnectHandler& handler);
    void fail(const boost::system::error_code& error, const ConnectHandler& handler);

    IoServiceHold ioService_;
    boost::shared_ptr<FallbackConnectionManager> manager_;
    ObjectTracker tracker_;
    PacketConnectionTCP stream_;
    Endpoint remote_;
    Endpoint local_;
    std::mutex mutex_;
    bool sending_ = false;
    // The outstanding send's handler, from the send until its completion.
    SendHandler sendHandler_;
    std::string name_;
    FallbackConnectionContext::Ptr context_;
    std::atomic<int> state_{FB_INIT};
};

} // namespace zarvo
