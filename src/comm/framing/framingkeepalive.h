// FramingKeepAlive: keeps one packet framing alive and notices a silent peer.
// A heartbeat sends a keep-alive message when the framing has not both sent
// and received something since the previous beat; an inactivity timer, which
// every received packet restarts, closes the framing when it expires. A
// received packet only moves the inactivity deadline: the timer, once it
// fires, waits again for what is left, so the receive path never cancels it.
//
// The keep-alive holds only a weak reference to its framing; the framing
// holds the keep-alive. Both timers run where the framing's receives run: on
// the connection's own thread where it has one, else on the process-wide io
// service, as do the receives of every session there: an expiry that ran
// late because the workers were busy counts as silence only once the receive
// path had its turn (judgeExpiry).
#pragma once

#include "comm/framing/framing.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace zarvo {

class PacketFraming;

class FramingKeepAlive : public boost::enable_shared_from_this<FramingKeepAlive>
{
public:
    // The message: the control command KEEP_ALIVE, then the message's counter.
    static constexpr size_t messageLength = 8;
    static constexpr uint32_t keepAliveCommand = 0;

    // Nothing runs until startKeepAlive. Its timers run on service, which it
    // keeps while they exist.
    static boost::shared_ptr<FramingKeepAlive> create(const std::string& name,
                                                      const boost::weak_ptr<PacketFraming>& owner,
                                                      const std::shared_ptr<ZarvoIoService>& service);
    virtual ~FramingKeepAlive();
    FramingKeepAlive(const FramingKeepAlive&) = delete;
    FramingKeepAlive& operator=(const FramingKeepAlive&) = delete;

    // Each calls the owner's operation of the same name while the owner lives.
    virtual void onKeepAliveHeartBeat();
    virtual void onKeepAliveTimeOut();

    // An interval or time-out of 0 disables the keep-alive.
    void startKeepAlive(uint32_t interval, uint32_t timeout);
    // For every packet the framing hands to its transceiver.
    void registerSending();
    // For every packet that decrypts: restarts the inactivity timer.
    void registerReceiving();
    // Cancels both timers; the heartbeat is not armed again. Any thread.
    void stop();

    bool enabledKeepAlive() const;
    bool activeKeepAlive() const;
    // When the inactivity timer ends the framing unless a packet arrives first.
    std::chrono::steady_clock::time_point inactivityDeadline() const;

    // What an inactivity expiry past the deadline concludes: the peer is
    // silent, or the expiry came too late to tell and is judged again then.
    struct InactivityCheck
    {
        bool silent;
        std::chrono::steady_clock::time_point judgeAgainAt;
    };
    // An expiry due at `due` and run at `now`, with no packet since the deadline.
    static InactivityCheck judgeExpiry(std::chrono::steady_clock::time_point now,
                                       std::chrono::steady_clock::time_point due, uint32_t timeoutMs);

private:
    FramingKeepAlive(const std::string& name, const boost::weak_ptr<PacketFraming>& owner,
                     const std::shared_ptr<ZarvoIoService>& service);

    void armHeartbeat(uint32_t milliseconds);
    // Both with timersMutex_ held.
    void restartInactivity(uint32_t milliseconds);
    void waitForInactivity(std::chrono::steady_clock::time_point until);
    void onHeartbeat(const boost::system::error_code& error);
    void onInactivity(const boost::system::error_code& error, uint64_t arming);
    Framing::result_t sendKeepAlive();

    std::string name_;
    // Before the timers, which it outlives.
    std::shared_ptr<ZarvoIoService> service_;
    boost::asio::steady_timer timeoutTimer_;
    boost::asio::steady_timer heartbeatTimer_;
    std::atomic<uint32_t> interval_{0};
    std::atomic<uint32_t> timeout_{0};
    uint32_t counter_ = 0;
    std::atomic<bool> active_{true};
    std::atomic<bool> sent_{true};
    std::atomic<bool> received_{true};
    boost::weak_ptr<PacketFraming> owner_;
    std::atomic<bool> stopped_{false};
    // Guards both timers, the inactivity deadline, whether its wait is
    // pending and the arming count: stop() and the framing's receive path may
    // touch them while a handler re-arms a timer.
    mutable std::mutex timersMutex_;
    std::chrono::steady_clock::time_point inactivityDeadline_;
    bool inactivityPending_ = false;
    // An expiry that was already queued when the timer was stopped must not
    // count: only the handler of the latest wait acts.
    uint64_t inactivityArming_ = 0;
};

} // namespace zarvo
