/*
 * Checks whether a host answers on the probe port, using a chain of asynchronous steps: resolve,
 * connect, then read the first bytes. Each handler holds a shared pointer to the probe, which
 * keeps it alive until the handler has run. Before a new step starts, cancelled_ is checked under
 * mutex_, so nothing new begins after stop(). Outcomes go through settle(), which stores the
 * answer and wakes the threads in waitUntilDoneOrTimeout().
 */
#include "app/common/connection/reachability_probe.h"

#include "base/configuration.h"
#include "base/log.h"
#include "util/async_resolve.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/connect.hpp>

#include <chrono>

ZARVO_LOG_MODULE(CONNECTION);

namespace zarvo {

namespace {

// Gives category and number, for example "system:0" when there was no error.
std::string errorText(const boost::system::error_code& error)
{
    return std::string(error.category().name()) + ":" + std::to_string(error.value());
}

} // namespace

ReachabilityProbeImpl::ReachabilityProbeImpl(const std::string& host)
    : host_(host), resolver_(ZarvoIoServiceSingleton::instance()), socket_(ZarvoIoServiceSingleton::instance()),
      done_(false), succeeded_(false), cancelled_(false), readBuffer_(), bytesRead_(0)
{
}

void ReachabilityProbeImpl::start()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) {
        ZLOG_TRACE << "Probe was cancelled before start";
        return;
    }
    if (Configuration::instance->disableReachabilityProbe(false)) {
        ZLOG_TRACE << "Reachability check disabled, returning positive default answer";
        // This settles with mutex_ held, so settledMutex_ is taken inside mutex_. No code may take
        // the two in the opposite order.
        endWithSuccess();
    } else {
        auto self = shared_from_this();
        asyncResolve(resolver_, boost::asio::ip::tcp::v4(), host_,
                     std::to_string(Configuration::instance->probeServicePort(false)),
                     boost::asio::ip::tcp::resolver::address_configured,
                     [self](const boost::system::error_code& error,
                            boost::asio::ip::tcp::resolver::results_type results) {
                         self->onResolve(error, results);
                     });
    }
    // Time limits count from here, so name resolution uses up part of them. Until this is set, the
    // default value not_a_date_time marks a probe that was never started.
    startTime_ = boost::posix_time::microsec_clock::universal_time();
}

void ReachabilityProbeImpl::onResolve(const boost::system::error_code& error,
                                      boost::asio::ip::tcp::resolver::results_type results)
{
    ZLOG_TRACE << "onResolve - ec=" << errorText(error);
    // An empty result has to end here, because the connect below dereferences the first entry.
    if (error || results.empty()) {
        endWithFailure();
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // No settling is needed on this path, since stop() has already done it. Without the check a
    // connect could start after stop() had found no open socket to cancel.
    if (cancelled_)
        return;
    auto self = shared_from_this();
    // Only the first address is tried; if it fails, the probe fails.
    socket_.async_connect(results.begin()->endpoint(),
                          [self](const boost::system::error_code& error) { self->onConnect(error); });
}

void ReachabilityProbeImpl::onConnect(const boost::system::error_code& error)
{
    ZLOG_TRACE << "onConnect - ec=" << errorText(error);
    if (error) {
        endWithFailure();
        return;
    }
    // A completed connect isn't yet a success; the service must also send something.
    startRead();
}

void ReachabilityProbeImpl::startRead()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_)
        return;
    auto self = shared_from_this();
    // Completes as soon as some bytes have arrived, at most the 16 that fit; one byte is enough.
    socket_.async_read_some(boost::asio::buffer(readBuffer_),
                            [self](const boost::system::error_code& error, size_t count) {
                                self->handleRead(error, count);
                            });
}

void ReachabilityProbeImpl::handleRead(const boost::system::error_code& error, size_t count)
{
    ZLOG_TRACE << "handleRead - ec=" << errorText(error);
    if (error) {
        // Not an answer: the probe stays running until a cancel or the waiter's limit.
        ZLOG_DEBUG << "Error during read, probably due to shutdown in progress: " << errorText(error);
        return;
    }
    ZLOG_TRACE << "Got " << count << " bytes: " << std::string(readBuffer_.data(), count);
    bytesRead_ += count;
    endWithSuccess();
}

void ReachabilityProbeImpl::settle(bool succeeded)
{
    // The answer must be stored before done_. In the other order a waiter could see done_ set and
    // return an outdated answer.
    succeeded_ = succeeded;
    done_ = true;
    // Taking the waiters' mutex orders this after any waiter's check of done,
    // so a waiter that has just found it unset is already waiting.
    { std::lock_guard<std::mutex> lock(settledMutex_); }
    settled_.notify_all();
}

void ReachabilityProbeImpl::endWithFailure()
{
    settle(false);
    ZLOG_DEBUG << "Failure probing reachability of " << host_;
}

void ReachabilityProbeImpl::endWithSuccess()
{
    settle(true);
    ZLOG_DEBUG << "Successfully probed reachability of " << host_;
}

bool ReachabilityProbeImpl::waitUntilDoneOrTimeout(long milliseconds)
{
    if (done_)
        return succeeded_;
    boost::posix_time::ptime started;
    {
        // The lock covers only this block, so mutex_ is free again before the wait; otherwise
        // handlers and stop() would be blocked for the whole time limit.
        std::lock_guard<std::mutex> lock(mutex_);
        if (cancelled_)
            return succeeded_;
        started = startTime_;
    }
    // A probe that was never started has nothing to wait for.
    if (started.is_not_a_date_time())
        return succeeded_;
    // Only the rest of the limit is waited for: with a limit of 2000 and 500 ms passed, 1500 ms
    // remain, and with 2500 ms passed the method returns at once.
    const long passed = (boost::posix_time::microsec_clock::universal_time() - started).total_milliseconds();
    if (passed > milliseconds)
        return succeeded_;
    // A cancel settles the probe too, so done is the one thing to wait for.
    std::unique_lock<std::mutex> lock(settledMutex_);
    // The predicate covers spurious wakeups and a probe that settled just before the wait. Running
    // out of time doesn't cancel the probe, so it can still settle later.
    settled_.wait_for(lock, std::chrono::milliseconds(milliseconds - passed), [this] { return done_.load(); });
    if (!done_)
        ZLOG_DEBUG << "Failure probing reachability of " << host_ << " within time limit";
    return succeeded_;
}

void ReachabilityProbeImpl::stop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_)
        ZLOG_TRACE << "Probe::stop()";
    else
        ZLOG_TRACE << "Probe cancelled before completion, client probably succeeded in task running in parallel";
    // Cancelling makes outstanding handlers run with an error, which releases their references to
    // the probe. The error_code overloads keep a failed shutdown or cancel from throwing, which
    // matters because the destructor of the handle calls this.
    resolver_.cancel();
    if (socket_.is_open()) {
        boost::system::error_code ignored;
        socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.cancel(ignored);
    }
    cancelled_ = true;
    // This replaces an earlier success too, so the result has to be read before cancelling.
    settle(false);
}

std::shared_ptr<ReachabilityProbe> ReachabilityProbe::create(const std::string& host)
{
    // The constructor is private, so std::make_shared can't be used here.
    return std::shared_ptr<ReachabilityProbe>(new ReachabilityProbe(host));
}

ReachabilityProbe::ReachabilityProbe(const std::string& host)
    : impl_(std::make_shared<ReachabilityProbeImpl>(host))
{
}

ReachabilityProbe::~ReachabilityProbe()
{
    ZLOG_TRACE << "~dtor~";
    // Dropping impl_ alone wouldn't end the probe, because pending handlers hold references of
    // their own.
    impl_->stop();
}

} // namespace zarvo
