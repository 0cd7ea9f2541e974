/*
 * Checks whether an unrequested reply from another address disturbs an existing NAT mapping. Three
 * binding requests leave from one socket: the first records the mapped endpoint, the second asks
 * the server to answer from its other address and port, and the third goes to that other endpoint
 * and records the mapping again. isDefectFirewall() compares the two records. Each step starts
 * from the completion or timer of the one before, and every path ends in cancel(), which posts the
 * callback.
 */
#include "util/stun/stun_defect_firewall.h"

#include "base/log.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/post.hpp>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {
namespace stun {

std::shared_ptr<StunDefectFirewall> StunDefectFirewall::create(std::shared_ptr<ManualTimerClock> clock)
{
    auto test = std::make_shared<StunDefectFirewall>(ZarvoIoServiceSingleton::instance(), std::move(clock));
    test->init();
    return test;
}

// clock_ is kept because startRequest() hands it on, so resends and the pause run on the same
// clock. It has to be declared before timer_, which is built from it.
StunDefectFirewall::StunDefectFirewall(boost::asio::io_context& ioService, std::shared_ptr<ManualTimerClock> clock)
    : ioService_(ioService), clock_(std::move(clock)), timer_(ioService, clock_)
{
}

void StunDefectFirewall::init()
{
    socket_ = StunSocket::create();
}

void StunDefectFirewall::doTest(const UdpEndpoint& server, Callback callback)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        callback_ = std::move(callback);
        serverEndpoint_ = server;
    }
    sendFirstPacket();
}

void StunDefectFirewall::startRequest(bool changeBoth, const UdpEndpoint& to,
                                      std::shared_ptr<RetransmissionPolicy> policy,
                                      void (StunDefectFirewall::*handler)(const boost::system::error_code&,
                                                                          boost::optional<StunAnswer>))
{
    // Callers hold mutex_ here. That works because the request posts its handler instead of
    // calling it, and the handlers lock mutex_ on their own.
    RetransmitableStunRequest::create(
        socket_, to, StunMessageBindingRequest::create(changeBoth, changeBoth),
        [self = shared_from_this(), handler](const boost::system::error_code& error,
                                             boost::optional<StunAnswer> answer) {
            if (handler)
                ((*self).*handler)(error, std::move(answer));
        },
        policy, clock_);
}

void StunDefectFirewall::sendFirstPacket()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_)
        return;
    start_ = timer_.now();
    startRequest(false, serverEndpoint_, std::make_shared<DefaultRetransmissionPolicy>(),
                 &StunDefectFirewall::firstPacketReceived);
}

void StunDefectFirewall::firstPacketReceived(const boost::system::error_code& error,
                                             boost::optional<StunAnswer> answer)
{
    if (error || !answer) {
        ZLOG_ERROR << "could not get response from stunserver.";
        // cancel() locks mutex_, so it is called without the lock held, here and in the other
        // completions.
        cancel();
        return;
    }
    const auto mapped = StunUtils::getMappedAddress(answer->second);
    const auto changed = StunUtils::getChangedAddress(answer->second);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (mapped)
            firstMappedEndpoint_ = *mapped;
        if (changed)
            changedEndpoint_ = *changed;
    }
    if (!changed) {
        // Nowhere to send the third request: the verdict stays empty.
        cancel();
        return;
    }
    sendSecondPacket();
}

void StunDefectFirewall::sendSecondPacket()
{
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = timer_.now();
    if (cancelled_)
        return;
    // The server answers from its other address and port; whether that gets
    // through is not looked at, only what it does to the mapping.
    startRequest(true, serverEndpoint_, std::make_shared<FastRetransmissionPolicy>(), nullptr);
    timer_.asyncWaitFor(pause(), [self = shared_from_this()](const boost::system::error_code& error) {
        if (!error)
            self->sendThirdPacket();
    });
}

// Twice the time from the first send to its answer, resends included: an answer after 80 ms gives
// 160 ms, but one after 280 ms, following a resend at 200 ms, gives 560 ms. Reads start_ and
// stop_, so mutex_ must be held.
std::chrono::milliseconds StunDefectFirewall::pause() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(stop_ - start_) * 2;
}

void StunDefectFirewall::sendThirdPacket()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Catches an expiry that was already queued, and so carried no error, when the test was
    // cancelled.
    if (cancelled_)
        return;
    startRequest(false, changedEndpoint_, std::make_shared<DefaultRetransmissionPolicy>(),
                 &StunDefectFirewall::thirdPacketReceived);
}

void StunDefectFirewall::thirdPacketReceived(const boost::system::error_code& error,
                                             boost::optional<StunAnswer> answer)
{
    if (error || !answer) {
        ZLOG_ERROR << "Could not get a response from the stunserver.";
    } else if (const auto mapped = StunUtils::getMappedAddress(answer->second)) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Without an answer or a mapped address this endpoint stays unset, and the verdict stays
        // empty.
        thirdMappedEndpoint_ = *mapped;
    }
    cancel();
}

void StunDefectFirewall::cancel()
{
    socket_->cancel();
    std::lock_guard<std::mutex> lock(mutex_);
    timer_.cancel();
    if (!callback_)
        return;
    cancelled_ = true;
    // The normal end comes through here too, so the callback receives the cancelled code after a
    // complete test as well; the outcome has to be read from isDefectFirewall().
    boost::asio::post(ioService_, [callback = std::move(callback_)] { callback(StunUtils::cancelled()); });
    callback_ = nullptr;
}

boost::optional<bool> StunDefectFirewall::isDefectFirewall(bool symmetricMapping) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (StunUtils::isUnset(firstMappedEndpoint_) || StunUtils::isUnset(thirdMappedEndpoint_) || symmetricMapping)
        return boost::none;
    // First port 40000 and third port 40001 at the same address give true; equal endpoints give
    // false. A symmetric mapping is excluded above because it changes with the destination anyway,
    // so a difference would prove nothing.
    return firstMappedEndpoint_ != thirdMappedEndpoint_;
}

} // namespace stun
} // namespace zarvo
