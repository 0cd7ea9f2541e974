// Checks whether the NAT keeps its mapping after an unsolicited datagram from
// the STUN server's other address and port: a first request to the server, a
// second asking for an answer from the other address and port, and after a
// pause of twice the first round trip a third to the other address. Another
// mapped endpoint in the third answer means a defect firewall. Its waits and
// the round trip pass on the steady clock or, in tests, on a manual clock.
#pragma once

#include "framework/clocktimer.h"
#include "util/stun/retransmitable_stun_request.h"

#include <chrono>
#include <memory>
#include <mutex>

namespace zarvo {
namespace stun {

class StunDefectFirewall : public std::enable_shared_from_this<StunDefectFirewall>
{
public:
    using Callback = std::function<void(const boost::system::error_code&)>;

    static std::shared_ptr<StunDefectFirewall> create(std::shared_ptr<ManualTimerClock> clock = nullptr);
    // Waits and measures on the steady clock unless a manual clock is given.
    explicit StunDefectFirewall(boost::asio::io_context& ioService, std::shared_ptr<ManualTimerClock> clock = nullptr);
    StunDefectFirewall(const StunDefectFirewall&) = delete;
    StunDefectFirewall& operator=(const StunDefectFirewall&) = delete;

    void init();
    // The callback is posted once, always with operation_canceled, when the
    // test completes, fails or is cancelled.
    void doTest(const UdpEndpoint& server, Callback callback);
    // Empty when the test cannot tell or the mapping is symmetric.
    boost::optional<bool> isDefectFirewall(bool symmetricMapping) const;
    void cancel();

private:
    void sendFirstPacket();
    void firstPacketReceived(const boost::system::error_code& error, boost::optional<StunAnswer> answer);
    void sendSecondPacket();
    void sendThirdPacket();
    void thirdPacketReceived(const boost::system::error_code& error, boost::optional<StunAnswer> answer);
    void startRequest(bool changeBoth, const UdpEndpoint& to, std::shared_ptr<RetransmissionPolicy> policy,
                      void (StunDefectFirewall::*handler)(const boost::system::error_code&,
                                                          boost::optional<StunAnswer>));
    // Twice the first round trip, in whole milliseconds. mutex_ held, once
    // the second request has gone.
    std::chrono::milliseconds pause() const;

    boost::asio::io_context& ioService_;
    const std::shared_ptr<ManualTimerClock> clock_;
    // The pause before the third request.
    ClockTimer timer_;
    std::shared_ptr<StunSocket> socket_;
    Callback callback_;
    bool cancelled_ = false;
    UdpEndpoint serverEndpoint_;
    UdpEndpoint changedEndpoint_;
    UdpEndpoint firstMappedEndpoint_;
    UdpEndpoint thirdMappedEndpoint_;
    mutable std::mutex mutex_;
    ManualTimerClock::time_point start_ = timer_.now();
    ManualTimerClock::time_point stop_ = start_;
};

} // namespace stun
} // namespace zarvo
