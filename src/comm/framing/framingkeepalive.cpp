#include "comm/framing/framingkeepalive.h"

#include "base/log.h"
#include "comm/framing/framingpacket.h"
#include "util/buffer.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/error.hpp>

#include <algorithm>

ZARVO_LOG_MODULE(FRAMING);

namespace zarvo {

namespace {

// The first inactivity limit gives a peer that has just been chosen at least
// this long to send its first packet.
constexpr uint32_t firstInactivityFloorMs = 10000;
// The first beat comes soon after the start; it only clears the flags.
constexpr uint32_t firstHeartbeatMs = 100;
// An inactivity expiry that runs later than this after it was due found the
// io workers busy: timer jitter on a machine with a free worker stays far
// below it.
constexpr std::chrono::milliseconds lateExpiryTolerance(50);

void logDisabled(const std::string& name)
{
    ZLOG_INFO << name << " Start Packet Framing with KeepAlive sending/checking disabled";
}

} // namespace

boost::shared_ptr<FramingKeepAlive> FramingKeepAlive::create(const std::string& name,
                                                             const boost::weak_ptr<PacketFraming>& owner,
                                                             const std::shared_ptr<ZarvoIoService>& service)
{
    return boost::shared_ptr<FramingKeepAlive>(new FramingKeepAlive(name, owner, service));
}

FramingKeepAlive::FramingKeepAlive(const std::string& name, const boost::weak_ptr<PacketFraming>& owner,
                                   const std::shared_ptr<ZarvoIoService>& service)
    : name_(name),
      service_(service),
      timeoutTimer_(service->getIoService()),
      heartbeatTimer_(service->getIoService()),
      owner_(owner)
{
}

FramingKeepAlive::~FramingKeepAlive() = default;

void FramingKeepAlive::onKeepAliveHeartBeat()
{
    if (boost::shared_ptr<PacketFraming> owner = owner_.lock())
        owner->onKeepAliveHeartBeat();
}

void FramingKeepAlive::onKeepAliveTimeOut()
{
    if (boost::shared_ptr<PacketFraming> owner = owner_.lock())
        owner->onKeepAliveTimeOut();
}

void FramingKeepAlive::startKeepAlive(uint32_t interval, uint32_t timeout)
{
    if (interval == 0) {
        logDisabled(name_);
        return;
    }
    // Below twice the interval one lost message ends the connection; above
    // ten times a dead peer goes unnoticed for too long.
    if (uint64_t(2) * interval >= timeout || uint64_t(10) * interval < timeout) {
        ZLOG_WARN << name_ << " keepAliveTimeOut and keepAliveInterval values may create connection problems"
                  << timeout << " " << interval;
    }
    if (timeout == 0) {
        logDisabled(name_);
        return;
    }
    interval_ = interval;
    timeout_ = timeout;
    {
        std::lock_guard<std::mutex> lock(timersMutex_);
        restartInactivity(std::max(timeout, firstInactivityFloorMs));
    }
    armHeartbeat(firstHeartbeatMs);
    ZLOG_INFO << name_ << " Start Packet Framing with KeepAlive-interval/timeout " << interval << "/"
              << timeout << " msecs";
}

void FramingKeepAlive::registerSending() { sent_ = true; }

void FramingKeepAlive::registerReceiving()
{
    const uint32_t timeout = timeout_;
    if (timeout != 0) {
        {
            std::lock_guard<std::mutex> lock(timersMutex_);
            restartInactivity(timeout);
        }
        ZLOG_AT(LogMask::user3) << name_ << " RECV TIME ??, msecs passed " << timeout;
    }
    received_ = true;
}

void FramingKeepAlive::stop()
{
    std::lock_guard<std::mutex> lock(timersMutex_);
    stopped_ = true;
    ++inactivityArming_;
    inactivityPending_ = false;
    boost::system::error_code ignored;
    heartbeatTimer_.cancel(ignored);
    timeoutTimer_.cancel(ignored);
}

bool FramingKeepAlive::enabledKeepAlive() const { return interval_ != 0; }

bool FramingKeepAlive::activeKeepAlive() const { return interval_ != 0 && active_; }

std::chrono::steady_clock::time_point FramingKeepAlive::inactivityDeadline() const
{
    std::lock_guard<std::mutex> lock(timersMutex_);
    return inactivityDeadline_;
}

void FramingKeepAlive::armHeartbeat(uint32_t milliseconds)
{
    std::lock_guard<std::mutex> lock(timersMutex_);
    if (stopped_)
        return;
    heartbeatTimer_.expires_after(std::chrono::milliseconds(milliseconds));
    heartbeatTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        self->onHeartbeat(error);
    });
}

void FramingKeepAlive::restartInactivity(uint32_t milliseconds)
{
    inactivityDeadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // A pending wait that ends no later finds the new deadline then and waits
    // again: re-arming it for every packet would cost a cancelled handler each
    // time. Only a deadline before it (the first packet under the start's
    // floor) re-arms it.
    if (!inactivityPending_ || inactivityDeadline_ < timeoutTimer_.expiry())
        waitForInactivity(inactivityDeadline_);
}

void FramingKeepAlive::waitForInactivity(std::chrono::steady_clock::time_point until)
{
    inactivityPending_ = true;
    const uint64_t arming = ++inactivityArming_;
    timeoutTimer_.expires_at(until);
    timeoutTimer_.async_wait([self = shared_from_this(), arming](const boost::system::error_code& error) {
        self->onInactivity(error, arming);
    });
}

void FramingKeepAlive::onHeartbeat(const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted || stopped_)
        return;
    // Traffic both ways since the last beat proves the peer alive already.
    const Framing::result_t result = sent_ && received_ ? Framing::OK : sendKeepAlive();
    sent_ = false;
    received_ = false;
    onKeepAliveHeartBeat();
    if (result != Framing::OK && result != Framing::SEND_BUSY)
        return;
    const uint32_t interval = interval_;
    if (interval != 0)
        armHeartbeat(interval);
}

void FramingKeepAlive::onInactivity(const boost::system::error_code& error, uint64_t arming)
{
    if (error == boost::asio::error::operation_aborted)
        return;
    {
        std::lock_guard<std::mutex> lock(timersMutex_);
        if (arming != inactivityArming_)
            return;
        const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
        if (now < inactivityDeadline_) {
            waitForInactivity(inactivityDeadline_);
            return;
        }
        const InactivityCheck check = judgeExpiry(now, timeoutTimer_.expiry(), timeout_);
        if (!check.silent) {
            waitForInactivity(check.judgeAgainAt);
            return;
        }
        inactivityPending_ = false;
    }
    active_ = false;
    ZLOG_TRACE << name_ << " Packet Framing no longer active due to inactivity";
    onKeepAliveTimeOut();
}

// The io workers run every session's receives and timers alike. When they
// were all busy past the deadline, the packets that arrived meanwhile wait
// in the socket or behind this handler, and the handler that would take
// them runs beside this one: its lateness is no silence of the peer. Such
// an expiry gives the receive path as long as the workers were held, at
// least the tolerance and at most the time-out, and then judges again.
FramingKeepAlive::InactivityCheck FramingKeepAlive::judgeExpiry(std::chrono::steady_clock::time_point now,
                                                                std::chrono::steady_clock::time_point due,
                                                                uint32_t timeoutMs)
{
    const std::chrono::steady_clock::duration lateness = now - due;
    if (lateness <= lateExpiryTolerance)
        return {true, now};
    const std::chrono::steady_clock::duration catchUp =
        std::min<std::chrono::steady_clock::duration>(lateness, std::chrono::milliseconds(timeoutMs));
    return {false, now + std::max<std::chrono::steady_clock::duration>(catchUp, lateExpiryTolerance)};
}

Framing::result_t FramingKeepAlive::sendKeepAlive()
{
    ++counter_;
    uint8_t bytes[messageLength] = {};
    OBuffer message(bytes, sizeof bytes);
    message.write(keepAliveCommand);
    message.write(counter_);
    boost::shared_ptr<PacketFraming> owner = owner_.lock();
    if (!owner) {
        stop();
        return Framing::SEND_FAIL;
    }
    return owner->sendKeepAliveCommand(message);
}

} // namespace zarvo
