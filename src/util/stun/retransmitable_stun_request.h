// One STUN request, resent on a timer until an answer arrives or its policy
// gives up. Its handler runs exactly once, always posted to the io service.
// The resend waits pass on the steady clock or, in tests, on a manual clock.
#pragma once

#include "framework/clocktimer.h"
#include "util/stun/retransmission_policy.h"
#include "util/stun/stun_socket.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace zarvo {
namespace stun {

class RetransmitableStunRequest : public std::enable_shared_from_this<RetransmitableStunRequest>
{
public:
    // Sends the first copy at once. The caller may drop the returned pointer:
    // the socket's registration and the timer keep the request alive.
    static std::shared_ptr<RetransmitableStunRequest> create(const std::shared_ptr<StunSocket>& socket,
                                                             const UdpEndpoint& endpoint,
                                                             const StunMessage& message,
                                                             ResponseHandler handler,
                                                             const std::shared_ptr<RetransmissionPolicy>& policy,
                                                             std::shared_ptr<ManualTimerClock> clock = nullptr);

    // Waits on the steady clock unless a manual clock is given.
    RetransmitableStunRequest(boost::asio::io_context& ioService, std::shared_ptr<RetransmissionPolicy> policy,
                              std::shared_ptr<ManualTimerClock> clock = nullptr);

    void init(const std::shared_ptr<StunSocket>& socket, const UdpEndpoint& endpoint, const StunMessage& message,
              ResponseHandler handler);
    void cancel();

private:
    void transmitRequest();
    void armTimer();
    // Called with mutex_ held.
    void cancelTimer();
    void responseReceived(const boost::system::error_code& error, boost::optional<StunAnswer> answer);
    void timerExpired(const boost::system::error_code& error);
    // Posts the handler once; later calls find it empty. Called with mutex_ held.
    void finish(const boost::system::error_code& error, boost::optional<StunAnswer> answer);

    ClockTimer timer_;
    StunMessage message_;
    ResponseHandler handler_;
    std::mutex mutex_;
    bool stopped_ = false;
    boost::asio::io_context& ioService_;
    UdpEndpoint endpoint_{boost::asio::ip::address_v4::any(), 0};
    std::shared_ptr<StunSocket> socket_;
    std::shared_ptr<RetransmissionPolicy> policy_;
};

} // namespace stun
} // namespace zarvo
