/*
 * Runs one LAN connect attempt from discovery to its outcome. The discovery completion is posted
 * to the strand, where the device's announced bits and the presence of a key in the options choose
 * the PSK, unencrypted or legacy path. An exchange reports through onStrand, which posts its
 * outcome to the same strand before the callback sees it. Abort is posted there too, so it cannot
 * overlap the step that creates an exchange.
 */
#include "comm/local_connection/local_connection.h"

#include "base/configuration.h"
#include "comm/local_connection/local_connection_impl.h"
#include "util/zarvo_error.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/post.hpp>

#include <variant>

namespace zarvo {

namespace {

typedef boost::asio::strand<boost::asio::io_context::executor_type> Strand;

// An exchange's completion: re-enters the attempt's strand and hands the
// outcome on as a result (an error stays an error, a success keeps its kind).
template <class Outcome>
std::function<void(Outcome)> onStrand(const Strand& strand, const LocalConnection::Callback& callback)
{
    // Captures the strand and callback but not the implementation, which owns the exchange holding
    // this function; a strong reference here would close an ownership cycle.
    return [strand, callback](Outcome outcome) {
        boost::asio::post(strand, [callback, outcome] {
            // The narrower outcome variant does not convert to LocalConnectionResult as a whole,
            // so the alternative it holds is passed on instead.
            std::visit([&callback](const auto& value) { callback(value); }, outcome);
        });
    };
}

} // namespace

LocalConnection::LocalConnection(const LocalConnectionOptions& options, Callback callback)
    : impl_(std::make_shared<LocalConnectionImpl>(options))
{
    // A separate step because init calls shared_from_this, which throws while the object is still
    // being constructed.
    impl_->init(std::move(callback));
}

// Releasing impl_ alone would not stop the attempt, since the discovery callback holds a strong
// reference too.
LocalConnection::~LocalConnection() { abort(); }

void LocalConnection::abort() { impl_->abort(); }

LocalConnectionImpl::LocalConnectionImpl(const LocalConnectionOptions& options)
    : options_(options), strand_(boost::asio::make_strand(ZarvoIoServiceSingleton::instance()))
{
}

LocalConnectionImpl::~LocalConnectionImpl()
{
    // Done by hand so that these objects go while options_ and strand_ still exist; both are
    // declared later and would otherwise be destroyed first.
    pskConnection_.reset();
    unencryptedConnection_.reset();
    discoverOne_.reset();
}

void LocalConnectionImpl::init(Callback callback)
{
    const uint16_t port = options_.port ? *options_.port : Configuration::instance->uDevicePort(false);
    auto self = shared_from_this();
    // The callback holds self while self owns discoverOne_. Resetting discoverOne_ in abort
    // releases that reference.
    discoverOne_ = std::make_unique<LocalDiscoverOne>(
        options_.deviceId, port, [self, callback](const boost::system::error_code& error, LocalDiscoveredPeer peer) {
            boost::asio::post(self->strand_,
                              [self, callback, error, peer] { self->deviceDiscovered(error, peer, callback); });
        });
}

void LocalConnectionImpl::abort()
{
    auto self = shared_from_this();
    boost::asio::post(strand_, [self] {
        self->aborted_ = true;
        self->discoverOne_.reset();
        self->unencryptedConnection_.reset();
        self->pskConnection_.reset();
    });
}

void LocalConnectionImpl::deviceDiscovered(const boost::system::error_code& error,
                                           const LocalDiscoveredPeer& peer, const Callback& callback)
{
    if (error)
        return callback(error);
    // The owner gave up while the completion was queued: no exchange for it.
    if (aborted_)
        return callback(make_error_code(ZarvoErrc::canceled));
    const bool offersPsk = peer.deviceInfo.hasInfo(MicroInfo::microLOCAL_CONNECTION_PSK);
    if (options_.psk && offersPsk)
        return createPskConnection(peer, callback);
    // A configured key never falls back to an unencrypted session: without the PSK bit the attempt
    // ends here, even if the device offers the other exchange.
    if (options_.psk)
        return callback(make_error_code(ZarvoErrc::pskNotSupported));
    if (peer.deviceInfo.hasInfo(MicroInfo::microLOCAL_CONNECTION))
        return createUnencryptedConnection(peer, callback);
    createLegacyConnection(peer, callback);
}

void LocalConnectionImpl::createPskConnection(const LocalDiscoveredPeer& peer, const Callback& callback)
{
    pskConnection_ = std::make_unique<LocalPskConnection>(
        options_, peer, onStrand<LocalPskOutcome>(strand_, callback));
}

void LocalConnectionImpl::createUnencryptedConnection(const LocalDiscoveredPeer& peer, const Callback& callback)
{
    unencryptedConnection_ = std::make_unique<LocalUnencryptedConnection>(
        options_, peer, onStrand<LocalUnencryptedOutcome>(strand_, callback));
}

void LocalConnectionImpl::createLegacyConnection(const LocalDiscoveredPeer& peer, const Callback& callback)
{
    // The result carries the endpoint with an empty MicroInfo, not the peer's device info.
    LocalLegacyResult result{peer.endpoint, MicroInfo()};
    boost::asio::post(strand_, [callback, result] { callback(result); });
}

} // namespace zarvo
