// ReachabilityProbe: tells a machine without usable internet access apart from
// a device that cannot be reached. It opens a TCP connection to a host on the
// probe service port and succeeds once the service sends anything. The caller
// starts it and either waits for it with a time limit or reads the result
// when its own operation has failed. Destroying the handle cancels the probe.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace zarvo {

// Shared with its pending handlers, so it outlives the handle until the last
// handler has run.
class ReachabilityProbeImpl : public std::enable_shared_from_this<ReachabilityProbeImpl>
{
public:
    explicit ReachabilityProbeImpl(const std::string& host);

    void start();
    // Cancels whatever runs; the probe ends done and not succeeded.
    void stop();
    bool waitUntilDoneOrTimeout(long milliseconds);
    // A reader that sees done also sees the answer stored before it.
    bool done() const { return done_.load(); }
    bool succeeded() const { return succeeded_.load(); }

private:
    void onResolve(const boost::system::error_code& error, boost::asio::ip::tcp::resolver::results_type results);
    void onConnect(const boost::system::error_code& error);
    void startRead();
    void handleRead(const boost::system::error_code& error, size_t count);
    void endWithFailure();
    void endWithSuccess();
    void settle(bool succeeded);

    const std::string host_;
    boost::asio::ip::tcp::resolver resolver_;
    boost::asio::ip::tcp::socket socket_;
    std::atomic<bool> done_;
    std::atomic<bool> succeeded_;
    bool cancelled_;
    boost::posix_time::ptime startTime_;
    // Orders the start of each asynchronous step against a cancel.
    mutable std::mutex mutex_;
    // Wakes waiters once done is set; its own mutex, because the probe may
    // settle with mutex_ held (start, stop) or without it (the handlers).
    std::mutex settledMutex_;
    std::condition_variable settled_;
    std::array<char, 16> readBuffer_;
    uint64_t bytesRead_;
};

class ReachabilityProbe
{
public:
    static std::shared_ptr<ReachabilityProbe> create(const std::string& host);
    ~ReachabilityProbe();
    ReachabilityProbe(const ReachabilityProbe&) = delete;
    ReachabilityProbe& operator=(const ReachabilityProbe&) = delete;

    // Returns at once.
    void start() { impl_->start(); }
    bool done() const { return impl_->done(); }
    bool succeeded() const { return impl_->succeeded(); }
    // Waits until the probe is done or cancelled, or until the milliseconds
    // have passed since start; returns succeeded.
    bool waitUntilDoneOrTimeout(long milliseconds) { return impl_->waitUntilDoneOrTimeout(milliseconds); }
    void cancel() { impl_->stop(); }

private:
    explicit ReachabilityProbe(const std::string& host);

    std::shared_ptr<ReachabilityProbeImpl> impl_;
};

} // namespace zarvo
