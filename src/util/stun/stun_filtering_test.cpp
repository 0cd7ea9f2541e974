/*
 * Runs two Binding Requests at once over one socket, and each handler records success or failure
 * in its own flag under mutex_. getFilteringType() turns the two answered flags into a verdict
 * whenever it is asked. The object must already be owned by a shared_ptr when doTest() runs,
 * because each handler keeps it alive.
 */
#include "util/stun/stun_filtering_test.h"

#include "base/log.h"

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {
namespace stun {

StunFilteringTest::StunFilteringTest() : socket_(StunSocket::create()) {}

void StunFilteringTest::doTest(const UdpEndpoint& server)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (changeAddressRequest_) {
        ZLOG_TRACE << "Filtering test already started, ignoring the server " << server;
        return;
    }
    // Set before the requests are made, since startRequest() reads it.
    serverEndpoint_ = server;
    changeAddressRequest_ = startRequest(false, true, changeAddressAnswered_, changeAddressFailed_);
    changePortRequest_ = startRequest(true, false, changePortAnswered_, changePortFailed_);
}

std::shared_ptr<RetransmitableStunRequest> StunFilteringTest::startRequest(bool changePort, bool changeIp,
                                                                           bool& answered, bool& failed)
{
    // Any datagram with the request's id counts, whatever its type or sender.
    return RetransmitableStunRequest::create(
        socket_, serverEndpoint_, StunMessageBindingRequest::create(changePort, changeIp),
        [self = shared_from_this(), &answered, &failed](const boost::system::error_code& error,
                                                        boost::optional<StunAnswer>) {
            // Not recursive: doTest() holds this mutex while creating the requests, so the handler
            // must run after it returns.
            std::lock_guard<std::mutex> lock(self->mutex_);
            (error ? failed : answered) = true;
        },
        std::make_shared<DefaultRetransmissionPolicy>());
}

StunFilteringType StunFilteringTest::getFilteringType() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The address answer decides first: with both answers in, the result is INDEPENDENT, and with
    // the port answer alone ADDRESS_DEPENDENT.
    if (changeAddressAnswered_)
        return StunFilteringType::INDEPENDENT;
    if (changePortAnswered_)
        return StunFilteringType::ADDRESS_DEPENDENT;
    return StunFilteringType::PORT_DEPENDENT;
}

void StunFilteringTest::cancel()
{
    socket_->cancel();
}

} // namespace stun
} // namespace zarvo
