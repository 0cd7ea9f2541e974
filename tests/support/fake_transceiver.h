// An in-memory transceiver for framing tests. Two of them are joined in a
// pair: what one hands over arrives at the other, and receive handlers run
// on the process-wide io service, never inside the call that armed them.
// The test decides when and how a connect completes, and what sends answer.
#pragma once

#include "comm/framing/transceiver.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarvo {

class FakeTransceiver : public Transceiver, public boost::enable_shared_from_this<FakeTransceiver>
{
public:
    typedef std::vector<uint8_t> Bytes;

    struct Settings
    {
        Framing::connect_t type = Framing::UDP_P2P;
        bool tagSupported = true;
        int32_t keepAliveInterval = 0;
        int32_t keepAliveTimeOut = 0;
        bool reliable = false;
        boost::shared_ptr<RendezvousStats> rendezvousStats;
        // asyncConnect posts its success at once instead of waiting for completeConnect.
        bool connectAtOnce = false;
    };

    static boost::shared_ptr<FakeTransceiver> create(const std::string& name, const Settings& settings);
    // Each of the two delivers what the other hands over.
    static void join(const boost::shared_ptr<FakeTransceiver>& a, const boost::shared_ptr<FakeTransceiver>& b);

    Framing::connect_t connType() const override { return settings_.type; }
    bool isOpenConn() const override;
    bool isClosedConn() const override;
    int32_t keepAliveInterval() const override { return settings_.keepAliveInterval; }
    int32_t keepAliveTimeOut() const override { return settings_.keepAliveTimeOut; }
    bool isReliable() const override { return settings_.reliable; }
    boost::shared_ptr<RendezvousStats> rendezvousStats() override { return settings_.rendezvousStats; }
    int32_t trSendPacket(std::shared_ptr<Packet> packet) override;
    Framing::result_t canSendPacket() override;
    void asyncRecvPacket(unsigned char* buffer, uint64_t capacity, RecvHandler handler) override;
    // The oldest arrival that no receive took yet.
    boost::optional<unsigned long> recvWaitingPacket(unsigned char* buffer, uint64_t capacity) override;
    void asyncConnect(ConnectHandler handler) override;
    // A pending connect completes with "Zarvo errors" 2, a pending receive
    // with operation_aborted.
    void trClose() override;
    // Only noted: every packet is handed to the far end at once.
    void holdSends() override;
    void releaseSends() override;

    // The test's side.
    // Posts the pending connect's completion; false when none is pending.
    bool completeConnect(const boost::system::error_code& error);
    // Connect completions that have run to their end, those of a close included.
    int connectCompletionsRun() const;
    // What trSendPacket answers from now on (0 accepts).
    void setSendAnswer(int32_t answer);
    void setCanSend(Framing::result_t answer);
    // Sends bytes to the far end as they are, bypassing the send answer.
    void sendToPeer(const Bytes& bytes);
    // Arrivals wait from now on, until releaseArrivals hands them to the
    // receive together, as a burst that came while the receiver was busy.
    void holdArrivals();
    void releaseArrivals();
    // Completes the pending receive with the error, without closing.
    bool failReceive(const boost::system::error_code& error);
    // Takes the oldest arrived packet that no receive took, waiting up to `wait`.
    bool takeArrived(Bytes& out, std::chrono::milliseconds wait);
    // Every packet accepted by trSendPacket, as encoded bytes.
    std::vector<Bytes> handedOver() const;
    int closeCalls() const;
    // Whether the calling thread holds its sends.
    bool holdsSendsHere() const;

private:
    FakeTransceiver(const std::string& name, const Settings& settings);

    void receive(const Bytes& bytes);
    // Posts the pending connect handler with the error, under the lock.
    void postConnectCompletion(const boost::system::error_code& error);
    // Hands the oldest arrival to the pending receive, under the lock.
    void completeReceiveLocked();
    // Copies the oldest arrival, at most capacity bytes of it, and drops it.
    size_t takeOldestArrivalLocked(unsigned char* buffer, uint64_t capacity);
    void post(std::function<void()> work);

    const Settings settings_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    boost::weak_ptr<FakeTransceiver> peer_;
    ConnectHandler connectHandler_;
    RecvHandler recvHandler_;
    unsigned char* recvBuffer_ = nullptr;
    uint64_t recvCapacity_ = 0;
    std::deque<Bytes> inbox_;
    std::vector<Bytes> handedOver_;
    int32_t sendAnswer_ = SEND_ACCEPTED;
    Framing::result_t canSend_ = Framing::OK;
    int connectCompletionsRun_ = 0;
    bool arrivalsHeld_ = false;
    // One entry per hold not yet released.
    std::vector<std::thread::id> holders_;
    int closeCalls_ = 0;
    bool closed_ = false;
};

} // namespace zarvo
