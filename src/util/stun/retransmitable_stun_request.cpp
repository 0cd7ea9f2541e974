/*
 * Sends a STUN request and repeats it until an answer, an error, a cancel or the policy's limit
 * ends it. init() sends the first copy and arms the timer; each expiry asks the policy whether to
 * send again, and responseReceived(), cancel() or the last expiry passes the outcome to finish().
 * The mutex covers the handler, the policy's count and stopped_, which keeps a late expiry from
 * sending once more.
 */
#include "util/stun/retransmitable_stun_request.h"

#include "base/log.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/post.hpp>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {
namespace stun {

std::shared_ptr<RetransmitableStunRequest> RetransmitableStunRequest::create(
    const std::shared_ptr<StunSocket>& socket, const UdpEndpoint& endpoint, const StunMessage& message,
    ResponseHandler handler, const std::shared_ptr<RetransmissionPolicy>& policy, std::shared_ptr<ManualTimerClock> clock)
{
    auto request =
        std::make_shared<RetransmitableStunRequest>(ZarvoIoServiceSingleton::instance(), policy, std::move(clock));
    // The helpers of init() call shared_from_this(), which works only once a shared_ptr owns the
    // object, so this cannot move into the constructor.
    request->init(socket, endpoint, message, std::move(handler));
    return request;
}

RetransmitableStunRequest::RetransmitableStunRequest(boost::asio::io_context& ioService,
                                                     std::shared_ptr<RetransmissionPolicy> policy,
                                                     std::shared_ptr<ManualTimerClock> clock)
    : timer_(ioService, std::move(clock)), ioService_(ioService), policy_(std::move(policy))
{
}

void RetransmitableStunRequest::init(const std::shared_ptr<StunSocket>& socket, const UdpEndpoint& endpoint,
                                     const StunMessage& message, ResponseHandler handler)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        socket_ = socket;
        endpoint_ = endpoint;
        message_ = message;
        handler_ = std::move(handler);
    }
    // Send before arming: the wait is computed from the count that transmitRequest() raises. With
    // DefaultRetransmissionPolicy the first send makes the count 1 and the wait 100 * 1 + 100 =
    // 200 ms; the second makes it 2 and the wait 300 ms.
    transmitRequest();
    armTimer();
}

void RetransmitableStunRequest::transmitRequest()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_)
        return;
    socket_->asyncSendRequest(message_, endpoint_,
                              [self = shared_from_this()](const boost::system::error_code& error,
                                                          boost::optional<StunAnswer> answer) {
                                  self->responseReceived(error, std::move(answer));
                              });
    policy_->transmitPacket();
}

void RetransmitableStunRequest::armTimer()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_)
        return;
    // The expiry runs on the io service, outside mutex_.
    timer_.asyncWaitFor(std::chrono::milliseconds(policy_->getRetransmissionTimeout()),
                        [self = shared_from_this()](const boost::system::error_code& error) {
                            self->timerExpired(error);
                        });
}

void RetransmitableStunRequest::cancelTimer()
{
    timer_.cancel();
}

void RetransmitableStunRequest::timerExpired(const boost::system::error_code& error)
{
    // A cancelled wait reports an error. An expiry that was already queued may report none, and
    // the stopped_ check below catches it.
    if (error)
        return;
    bool again = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_)
            return;
        again = policy_->shouldRetransmit();
        if (!again) {
            cancelTimer();
            finish(boost::system::errc::make_error_code(boost::system::errc::timed_out), boost::none);
        }
    }
    // Both calls lock mutex_ themselves, so it is released first. Each checks stopped_ again,
    // since an answer or a cancel may come in between.
    if (again) {
        transmitRequest();
        armTimer();
    }
}

void RetransmitableStunRequest::responseReceived(const boost::system::error_code& error,
                                                 boost::optional<StunAnswer> answer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    cancelTimer();
    finish(error, std::move(answer));
}

void RetransmitableStunRequest::cancel()
{
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    cancelTimer();
    socket_->cancelRequest(message_.transactionId_);
    finish(StunUtils::cancelled(), boost::none);
}

void RetransmitableStunRequest::finish(const boost::system::error_code& error, boost::optional<StunAnswer> answer)
{
    // Empty once an outcome has been posted: an answer after the time-out, or a cancel() after an
    // answer, ends here without a second call.
    if (!handler_)
        return;
    boost::asio::post(ioService_, [handler = std::move(handler_), error, answer = std::move(answer)] {
        handler(error, answer);
    });
    handler_ = nullptr;
}

} // namespace stun
} // namespace zarvo
