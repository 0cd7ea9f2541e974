// Finds out whether the client sits behind a NAT64 with DNS64, and whether
// its prefix can be predicted, by asking the system resolver for IPv6
// addresses of a name that has IPv4 addresses only (RFC 7050).
#pragma once

#include "util/stun/stun_nat64.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <functional>
#include <memory>
#include <mutex>

namespace zarvo {
namespace stun {

class Nat64Test : public std::enable_shared_from_this<Nat64Test>
{
public:
    using Callback = std::function<void(const boost::system::error_code&)>;

    static std::shared_ptr<Nat64Test> create();
    explicit Nat64Test(boost::asio::io_context& ioService);

    // The callback is posted once: with the resolver's error, or with 0 of
    // "Zarvo errors" after an answer or a cancel.
    void startNat64Test(Callback callback);
    void cancel();
    Nat64TestResult result() const;

    // Completion of the resolution: IPv6 answers give the result, IPv4 ones are skipped.
    void nat64AddressResolved(const boost::system::error_code& error,
                              const boost::asio::ip::udp::resolver::results_type& results);

private:
    void postCallback(const boost::system::error_code& error);

    Nat64TestResult result_;
    boost::asio::io_context& ioService_;
    Callback callback_;
    boost::asio::ip::udp::resolver resolver_;
    mutable std::mutex mutex_;
};

} // namespace stun
} // namespace zarvo
