/*
 * Looks up the IPv6 addresses of an IPv4-only name and turns the answer into a Nat64TestResult.
 * startNat64Test() stores the callback and starts the lookup; whichever of nat64AddressResolved()
 * and cancel() comes first has postCallback() post it, and the other then finds it empty. One
 * mutex guards the callback, the result and the calls on the resolver.
 */
#include "util/stun/nat64_test.h"

#include "base/log.h"
#include "util/async_resolve.h"
#include "util/zarvo_error.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/post.hpp>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {
namespace stun {

namespace {

// RFC 7050: the name that has IPv4 addresses only.
const char* const wellKnownName = "ipv4only.arpa";

} // namespace

std::shared_ptr<Nat64Test> Nat64Test::create()
{
    return std::make_shared<Nat64Test>(ZarvoIoServiceSingleton::instance());
}

Nat64Test::Nat64Test(boost::asio::io_context& ioService) : ioService_(ioService), resolver_(ioService) {}

void Nat64Test::startNat64Test(Callback callback)
{
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(callback);
    // The captured self keeps this object, and with it resolver_, alive until the lookup
    // completes. The handler must not run inside this call, because nat64AddressResolved() locks
    // the mutex held here.
    asyncResolve(resolver_, boost::asio::ip::udp::v6(), wellKnownName, "4242",
                 boost::asio::ip::udp::resolver::address_configured,
                 [self = shared_from_this()](const boost::system::error_code& error,
                                             const boost::asio::ip::udp::resolver::results_type& results) {
                     self->nat64AddressResolved(error, results);
                 });
}

void Nat64Test::nat64AddressResolved(const boost::system::error_code& error,
                                     const boost::asio::ip::udp::resolver::results_type& results)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (error) {
        postCallback(error);
        return;
    }
    std::vector<boost::asio::ip::address_v6> addresses;
    for (const auto& entry : results)
        if (entry.endpoint().address().is_v6())
            addresses.push_back(entry.endpoint().address().to_v6());
    // An answer without IPv6 entries still counts as success and gives a result built from an
    // empty list; a resolver error leaves result_ as it was.
    result_ = Nat64TestResult(addresses);
    postCallback(make_error_code(ZarvoErrc::success));
}

void Nat64Test::cancel()
{
    std::lock_guard<std::mutex> lock(mutex_);
    resolver_.cancel();
    postCallback(make_error_code(ZarvoErrc::success));
}

Nat64TestResult Nat64Test::result() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return result_;
}

void Nat64Test::postCallback(const boost::system::error_code& error)
{
    if (!callback_)
        return;
    boost::asio::post(ioService_, [callback = std::move(callback_), error] { callback(error); });
    // A moved-from std::function has an unspecified value, so it is emptied explicitly; the check
    // at the top relies on this to post once.
    callback_ = nullptr;
}

} // namespace stun
} // namespace zarvo
