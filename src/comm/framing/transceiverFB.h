// TransceiverFB: carries a packet framing's packets over relay connections.
// All relay connections start at once; the first that connects becomes the
// transport and the others are stopped. Sends go through a bounded queue,
// one packet in flight at a time; receives pass straight through.
//
// Owned through boost::shared_ptr whose deleter closes first. Its locks are
// never held together; the connect lock is held while the relay
// connections' asyncConnect and stop run, so they must post their handlers.
#pragma once

#include "comm/fallback/fb_connection_base.h"
#include "comm/framing/transceiver.h"
#include "util/object_tracker.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace zarvo {

class TransceiverFB : public Transceiver, public boost::enable_shared_from_this<TransceiverFB>
{
public:
    typedef std::set<boost::shared_ptr<FallbackConnection>> FallbackSet;

    enum state_t : int32_t { NEW = 0, CONNECTING = 1, CONNECTED = 2, CLOSED = 3 };
    // Packets that may wait behind the one in flight.
    static constexpr size_t maxQueued = 11;

    // The set must not be empty.
    static boost::shared_ptr<TransceiverFB> create(const std::string& name, FallbackSet relays, bool tagSupported);
    ~TransceiverFB() override;

    Framing::connect_t connType() const override;
    bool isOpenConn() const override { return state_ != CLOSED; }
    bool isClosedConn() const override { return state_ == CLOSED; }
    int32_t keepAliveInterval() const override;
    int32_t keepAliveTimeOut() const override;
    bool isReliable() const override;
    int32_t trSendPacket(std::shared_ptr<Packet> packet) override;
    Framing::result_t canSendPacket() override;
    // Passed to the chosen relay; "Zarvo errors" 2 before one is chosen.
    void asyncRecvPacket(unsigned char* buffer, uint64_t capacity, RecvHandler handler) override;
    void asyncConnect(ConnectHandler handler) override;
    void trClose() override;

private:
    TransceiverFB(const std::string& name, FallbackSet relays, bool tagSupported);
    static void deleter(TransceiverFB* transceiver);

    void connected(const boost::system::error_code& error, const boost::shared_ptr<FallbackConnection>& relay);
    // Posts the stored connect handler with the error, once; under the connect lock.
    void postConnectHandlerLocked(const boost::system::error_code& error);
    // Stops every relay connection still connecting; under the connect lock.
    void closeRestOpenFBs();
    boost::shared_ptr<FallbackConnection> chosen() const;
    void startSend();
    void packetSent(const boost::system::error_code& error, const std::shared_ptr<Packet>& packet);

    std::atomic<int32_t> state_{NEW};
    ObjectTracker tracker_{"zarvo::TransceiverFB"};
    FallbackSet relays_;
    boost::shared_ptr<FallbackConnection> chosen_;
    mutable std::mutex connectMutex_;
    std::mutex closeMutex_;
    bool closing_ = false;
    std::mutex sendMutex_;
    std::deque<std::shared_ptr<Packet>> queue_;
    bool sending_ = false;
    ConnectHandler connectHandler_;
};

} // namespace zarvo
