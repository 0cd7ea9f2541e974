/*
 * Drives the mapping test from name resolution to the posted done callback. Each resolved address
 * gets a Binding Request, and the first usable answer fixes serverEndpoint_ and starts three
 * follow-ups on the same socket. The changed-port and changed-address handlers meet in
 * followUpReceived(), which can end the test through cancel(); the hairpin result plays no part in
 * that. State shared by the handlers and the getters is guarded by mutex_, which is not recursive,
 * so methods leave their locked scope before calling one that locks.
 */
#include "util/stun/stun_mapping.h"

#include "base/log.h"
#include "framework/clocktimer.h"
#include "util/async_resolve.h"
#include "util/stun/retransmitable_stun_request.h"
#include "util/zarvo_error.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/post.hpp>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {
namespace stun {

namespace {

using Handler = void (StunMapping::*)(const boost::system::error_code&, boost::optional<StunAnswer>);

} // namespace

// The test must live in a shared_ptr: its handlers hold shared_from_this(), which keeps it alive
// until they are released.
std::shared_ptr<StunMapping> StunMapping::create(std::shared_ptr<ManualTimerClock> clock)
{
    return std::make_shared<StunMapping>(std::move(clock));
}

StunMapping::StunMapping(std::shared_ptr<ManualTimerClock> clock)
    : clock_(std::move(clock)), resolver_(ZarvoIoServiceSingleton::instance()), socket_(StunSocket::create())
{
}

void StunMapping::doTest(const std::string& hostName, FoundServerCallback foundServer, DoneCallback done)
{
    {
        // Both callbacks are in place before the resolution starts, so no answer can arrive ahead
        // of them.
        std::lock_guard<std::mutex> lock(mutex_);
        foundServerCallback_ = std::move(foundServer);
        doneCallback_ = std::move(done);
    }
    resolveAddress(hostName);
}

void StunMapping::resolveAddress(const std::string& hostName)
{
    std::lock_guard<std::mutex> lock(mutex_);
    resolveStart_ = now();
    asyncResolve(
        resolver_, boost::asio::ip::udp::v4(), hostName, "3478", boost::asio::ip::udp::resolver::address_configured,
        [self = shared_from_this()](const boost::system::error_code&,
                                    const boost::asio::ip::udp::resolver::results_type& results) {
            {
                // The end is stamped whether or not the resolution succeeded, so resolveLatency()
                // stops growing in both cases. The error itself is not examined; servers come just
                // from the results.
                std::lock_guard<std::mutex> lock(self->mutex_);
                self->resolveEnd_ = self->now();
            }
            for (const auto& entry : results)
                self->addServer(entry.endpoint());
        });
}

void StunMapping::addServer(const UdpEndpoint& server)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Addresses that turn up after a usable answer or a cancel are neither recorded nor asked.
        if (cancelled_ || !StunUtils::isUnset(serverEndpoint_))
            return;
        // The insert doubles as the duplicate check: an endpoint listed twice gets one
        // transaction.
        if (!servers_.insert(server).second)
            return;
    }
    sendBindingRequest(server);
}

void StunMapping::sendBindingRequest(const UdpEndpoint& server)
{
    ZLOG_TRACE << "Sending stun packet to " << server;
    startTransactionUnlessCancelled(server, &StunMapping::dataReceived);
}

void StunMapping::startTransactionUnlessCancelled(const UdpEndpoint& to, Handler handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    startTransaction(to, handler);
}

void StunMapping::startTransaction(const UdpEndpoint& to, Handler handler)
{
    // Checked with mutex_ held, the same lock under which cancel() sets the flag and cancels the
    // socket, so no transaction can start after that.
    if (cancelled_)
        return;
    // The returned request is not kept here; cancel() reaches the transactions through socket_.
    RetransmitableStunRequest::create(
        socket_, to, StunMessageBindingRequest::create(false, false),
        [self = shared_from_this(), handler](const boost::system::error_code& error,
                                             boost::optional<StunAnswer> answer) {
            ((*self).*handler)(error, std::move(answer));
        },
        std::make_shared<DefaultRetransmissionPolicy>(), clock_);
}

void StunMapping::dataReceived(const boost::system::error_code& error, boost::optional<StunAnswer> answer)
{
    // One server's failure does not end the test, as another may still answer.
    if (error) {
        ZLOG_ERROR << "Data recv failed " << error.value() << " message " << error.message();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (cancelled_)
            return;
    }
    // Anything but a success response is dropped, so it cannot become the working server.
    if (answer && answer->second.type_ == StunMessage::bindingSuccessResponse)
        handleBindingResponseSuccess(answer->first, answer->second);
}

void StunMapping::handleBindingResponseSuccess(const UdpEndpoint& sender, const StunMessage& message)
{
    const auto mapped = StunUtils::getMappedAddress(message);
    const auto xorMapped = StunUtils::getXorMappedAddress(message);
    const auto changed = StunUtils::getChangedAddress(message);
    // The follow-ups need both parts: the mapped endpoint as the hairpin target, and the changed
    // endpoint for the other address and port.
    const bool usable = (mapped || xorMapped) && changed;
    // A NAT that rewrites addresses inside payloads alters the plain attribute but does not
    // recognise the XOR-ed one, so the two then disagree.
    const bool differing = mapped && xorMapped && *mapped != *xorMapped;
    {
        // The mapping is recorded before the follow-ups start: their answers
        // may end the test at once, and whoever hears of the end reads it.
        std::lock_guard<std::mutex> lock(mutex_);
        // The first usable answer wins; later ones leave the recorded mapping untouched.
        if (!StunUtils::isUnset(serverEndpoint_))
            return;
        if (mapped)
            mappedEndpoint_ = *mapped;
        // The XOR-ed address overrides the plain one, being the one such rewriting leaves intact.
        // An answer without a changed address still records its mapping, so mappedEndpoint_ can be
        // set while serverEndpoint_ is not.
        if (xorMapped)
            mappedEndpoint_ = *xorMapped;
        if (!usable)
            return;
        serverEndpoint_ = sender;
        genericNatAlg_ = genericNatAlg_ || differing;
    }
    if (differing)
        ZLOG_ERROR << "Mapped ep != xor mapped ep, probably due to generic nat alg.";
    foundWorkingStunServer(sender, *changed, xorMapped ? *xorMapped : *mapped);
}

void StunMapping::foundWorkingStunServer(const UdpEndpoint& server, const UdpEndpoint& changed,
                                         const UdpEndpoint& mapped)
{
    // A cancel() may have come in since the caller released the lock. It has then emptied the
    // callback, and startTransaction() sends nothing.
    std::lock_guard<std::mutex> lock(mutex_);
    if (foundServerCallback_) {
        foundServerCallback_(make_error_code(ZarvoErrc::success), server);
        // Cleared so that cancel() does not report to it a second time.
        foundServerCallback_ = nullptr;
    }
    // Sent to the socket's own public endpoint, so it comes back only if the NAT loops it.
    startTransaction(mapped, &StunMapping::hairpinReceived);
    // Taken before the request goes out, so the latency includes sending it.
    changedPortStart_ = now();
    startTransaction(UdpEndpoint(server.address(), changed.port()), &StunMapping::changedPortReceived);
    startTransaction(changed, &StunMapping::changedAddressReceived);
}

void StunMapping::hairpinReceived(const boost::system::error_code& error, boost::optional<StunAnswer>)
{
    ZLOG_TRACE << "StunClient::hairpinReceived";
    if (error)
        return;
    // The NAT may loop the request itself back: any datagram with the id counts.
    std::lock_guard<std::mutex> lock(mutex_);
    hairpin_ = true;
}

void StunMapping::changedPortReceived(const boost::system::error_code& error, boost::optional<StunAnswer> answer)
{
    ZLOG_TRACE << "StunClient::changedPortReceived";
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stamped on errors too, and before followUpReceived(), which may end the test and let the
        // done callback's owner read the latency.
        changedPortEnd_ = now();
    }
    followUpReceived(changedPortDone_, changedPortEndpoint_, error, answer);
}

void StunMapping::changedAddressReceived(const boost::system::error_code& error,
                                         boost::optional<StunAnswer> answer)
{
    ZLOG_TRACE << "StunClient::changedAddressReceived";
    followUpReceived(changedAddressDone_, changedAddressEndpoint_, error, answer);
}

// The references select one follow-up's flag and endpoint. If the port request fails, its flag is
// set and its endpoint stays unset; an answer to the address request then finds both flags set and
// completes the test. A failure returns before that check, so it does not complete the test
// itself.
void StunMapping::followUpReceived(bool& done, UdpEndpoint& observed, const boost::system::error_code& error,
                                   const boost::optional<StunAnswer>& answer)
{
    const bool answered = !error && answer;
    const auto mapped = answered ? StunUtils::getMappedAddress(answer->second) : boost::none;
    const auto xorMapped = answered ? StunUtils::getXorMappedAddress(answer->second) : boost::none;
    bool complete = false;
    {
        // Finished and recorded in one step: the other follow-up must not
        // complete the test while this one's endpoint is still missing.
        std::lock_guard<std::mutex> lock(mutex_);
        if (done)
            return;
        done = true;
        if (!answered)
            return;
        if (mapped)
            observed = *mapped;
        if (xorMapped)
            observed = *xorMapped;
        complete = changedPortDone_ && changedAddressDone_;
    }
    // Called outside the locked scope because cancel() takes mutex_ itself.
    if (complete)
        cancel();
}

void StunMapping::cancel()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_)
        return;
    // Set once and never reset, which limits the posts below to a single run.
    cancelled_ = true;
    boost::asio::io_context& ioService = ZarvoIoServiceSingleton::instance();
    // Posted rather than called, because mutex_ is held here and the callback may use the getters,
    // which lock it. A moved-from std::function has an unspecified state, hence the explicit
    // reset.
    if (doneCallback_) {
        boost::asio::post(ioService, std::move(doneCallback_));
        doneCallback_ = nullptr;
    }
    // Still set only if no working server was reported.
    if (foundServerCallback_) {
        boost::asio::post(ioService, [callback = std::move(foundServerCallback_)] {
            callback(make_error_code(ZarvoErrc::canceled), UdpEndpoint());
        });
        foundServerCallback_ = nullptr;
    }
    socket_->cancel();
    resolver_.cancel();
}

std::set<UdpEndpoint> StunMapping::getServerList() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so the caller can iterate while servers are being added.
    return servers_;
}

UdpEndpoint StunMapping::serverEndpoint() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return serverEndpoint_;
}

UdpEndpoint StunMapping::mappedEndpoint() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return mappedEndpoint_;
}

UdpEndpoint StunMapping::changedPortEndpoint() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Unset until the follow-up is answered with a mapped address.
    return changedPortEndpoint_;
}

UdpEndpoint StunMapping::changedAddressEndpoint() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return changedAddressEndpoint_;
}

bool StunMapping::hairpin() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return hairpin_;
}

bool StunMapping::genericNatAlg() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return genericNatAlg_;
}

StunMapping::Clock::duration StunMapping::resolveLatency() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return elapsed(resolveStart_, resolveEnd_);
}

StunMapping::Clock::duration StunMapping::changedPortLatency() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Before the follow-up starts this counts from construction, when changedPortStart_ gets its
    // initial value.
    return elapsed(changedPortStart_, changedPortEnd_);
}

StunMapping::Clock::time_point StunMapping::now() const
{
    // Also runs in the default initialisers of resolveStart_ and changedPortStart_, so clock_ must
    // stay declared before them.
    return ClockTimer::timeOn(clock_.get());
}

StunMapping::Clock::duration StunMapping::elapsed(Clock::time_point start,
                                                 const boost::optional<Clock::time_point>& end) const
{
    // With a start at 100 ms and an end at 130 ms this gives 30 ms; without an end it grows on
    // each call.
    return end.value_or(now()) - start;
}

} // namespace stun
} // namespace zarvo
