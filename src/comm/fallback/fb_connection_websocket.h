// FallbackConnectionWebsocket: a relay connection over one websocket client
// connection. After the websocket opens it runs the relay handshake (always
// GW_CONN_U) and then carries one packet per websocket message each way.
// Completions run on the process-wide io service. Not entered in the relay
// set nor in the registry: it ends through stop.
#pragma once

#include "comm/fallback/fb_connection_base.h"
#include "util/object_tracker.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <array>
#include <atomic>

namespace zarvo {

class WebsocketClientConnection;

class FallbackConnectionWebsocket : public FallbackConnection,
                                    public boost::enable_shared_from_this<FallbackConnectionWebsocket>
{
public:
    enum State : int32_t { FB_INIT = 0, FB_CONNECTING = 1, FB_HANDSHAKE = 2, FB_DATA = 3, FB_CLOSED = 4, FB_FAILED = 5 };

    // Room for the gateway's answer: any packet, plus slack.
    static constexpr std::size_t handshakeBufferSize = 65536 + 20;

    static boost::shared_ptr<FallbackConnectionWebsocket> create(const FallbackConnectionContext::Ptr& context,
                                                                 const boost::shared_ptr<WebsocketClientConnection>& websocket);

    void asyncConnect(ConnectHandler handler) override;
    // Outside the data phase: "Zarvo errors" 7, posted, the websocket untouched.
    void asyncSendPacket(const uint8_t* data, std::size_t length, SendHandler handler) override;
    void asyncRecvPacket(uint8_t* buffer, std::size_t capacity, RecvHandler handler) override;
    // Closes the websocket (1000 "ok").
    bool stop() override;
    // Only reports whether the state is FB_CLOSED.
    bool close() override { return state_ == FB_CLOSED; }
    bool isOpen() const override { return state_ == FB_DATA; }
    bool isClosed() const override { return false; }
    bool isReliable() const override { return context_->isReliable(isOpen()); }
    bool isMicroTcpFallback() const override { return context_->isMicroTcpFallback(); }
    bool requiresKeepAlive() const override { return context_->requiresKeepAlive(); }
    NSI nsi() const override { return NSI(); }
    std::string name() const override { return "websocket"; }
    Endpoint endpoint() const override { return Endpoint(); }
    Endpoint local() const override { return Endpoint(); }
    std::string stateString() const override { return ""; }
    ConnectionStats getConnectionStats() const override;

    int32_t state() const { return state_; }

private:
    FallbackConnectionWebsocket(const FallbackConnectionContext::Ptr& context,
                                const boost::shared_ptr<WebsocketClientConnection>& websocket);
    void handleConnected(const boost::system::error_code& error, const ConnectHandler& handler);
    void handleWriteHandshake(const boost::system::error_code& error, const ConnectHandler& handler);
    void handleReadHandshake(const boost::system::error_code& error, std::size_t length, const ConnectHandler& handler);
    void fail(const boost::system::error_code& error, const ConnectHandler& handler);

    std::atomic<int32_t> state_{FB_INIT};
    ObjectTracker tracker_;
    std::array<uint8_t, handshakeBufferSize> handshakeBuffer_;
    boost::shared_ptr<WebsocketClientConnection> websocket_;
    const std::string name_;
    FallbackConnectionContext::Ptr context_;
};

} // namespace zarvo
