/*
 * Runs one unencrypted connect attempt as a cycle of request, wait and resend with a single way
 * out. The handle creates a shared implementation and starts it; requests are built from the
 * options, and a received datagram goes through handlePacket, which can end the attempt with a
 * session id. Success, cancellation and exhausted resends all finish in endWith with callback_,
 * and an empty callback_ marks the attempt as over.
 */
#include "comm/local_connection/local_unencrypted_connection.h"

#include "comm/local_connection/lc_packet_util.h"
#include "comm/local_connection/local_unencrypted_connection_impl.h"
#include "comm/packet/header.h"
#include "util/zarvo_error.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

namespace zarvo {

LocalUnencryptedConnection::LocalUnencryptedConnection(const LocalConnectionOptions& options,
                                                       const LocalDiscoveredPeer& peer,
                                                       Callback callback)
    : impl_(std::make_shared<LocalUnencryptedConnectionImpl>(options, peer, std::move(callback)))
{
    // Called only once make_shared has returned, since init uses shared_from_this, which cannot
    // work inside the implementation's own constructor.
    impl_->init();
}

LocalUnencryptedConnection::~LocalUnencryptedConnection() { abort(); }

void LocalUnencryptedConnection::abort() { impl_->abort(); }

LocalUnencryptedConnectionImpl::LocalUnencryptedConnectionImpl(const LocalConnectionOptions& options,
                                                               const LocalDiscoveredPeer& peer,
                                                               Callback callback)
    : LanExchange(options, peer), callback_(std::move(callback))
{
}

void LocalUnencryptedConnectionImpl::init()
{
    // Without a client part no request can be built, so no socket is opened. The error is posted,
    // which keeps the callback from running while the owner is still inside the handle's
    // constructor.
    if (!options_.nsi) {
        auto self = shared_from_this();
        boost::asio::post(strand_, [self] { self->abort(make_error_code(ZarvoErrc::missingNsi)); });
        return;
    }
    openSocket();
    startFirstRound([this] { return createUConnectRequestPacket()->getEncodedBuffer(); });
}

void LocalUnencryptedConnectionImpl::abort()
{
    // An ended attempt has nothing left to stop; a post would only wake a
    // worker for nothing.
    if (ended_)
        return;
    // The strong reference keeps the attempt alive until the posted end has run, even when the
    // handle's destructor drops impl_ right after this call.
    auto self = shared_from_this();
    boost::asio::post(strand_, [self] { self->abort(make_error_code(ZarvoErrc::canceled)); });
}

void LocalUnencryptedConnectionImpl::resendTimeout()
{
    // A wait that expired just before the outcome must not send again.
    if (!callback_)
        return;
    waitForStart();
    // With a resendCount of 3, a timeout at sendCount_ 2 sends again and makes it 3; the next
    // timeout ends the attempt, so the last request still gets its full wait.
    if (sendCount_ >= options_.resendCount) {
        abort(make_error_code(ZarvoErrc::retransmissionsExhausted));
        return;
    }
    sendRequest();
}

void LocalUnencryptedConnectionImpl::sendRequest()
{
    sendBytes(createUConnectRequestPacket()->getEncodedBuffer());
    ++sendCount_;
    armResendTimer();
}

std::shared_ptr<Packet> LocalUnencryptedConnectionImpl::createUConnectRequestPacket() const
{
    // The device part is 0 here because the device assigns it; handlePacket takes it from the
    // response.
    auto packet = std::make_shared<Packet>(Header::currentVersion, Header::U_CONNECT,
                                           NSI{*options_.nsi, 0, 0}, 0, 0);
    packet->insertPayload(LCPacketUtil::createIpxPayload());
    packet->insertPayload(LCPacketUtil::createCpIdPayload(options_.clientId));
    packet->insertPayload(LCPacketUtil::createFingerprintPayload(
        peer_.deviceInfo.hasInfo(MicroInfo::microFP), options_.fingerprint));
    return packet;
}

void LocalUnencryptedConnectionImpl::handlePacket(size_t length)
{
    // Packet::create copies the bytes, so the packet does not depend on recvBuffer_ afterwards.
    std::shared_ptr<Packet> packet = Packet::create(gsl::span<const uint8_t>(recvBuffer_.data(), length));
    if (!LCPacketUtil::verifyUConnectResponse(packet) || !acceptedByDevice(packet))
        return;
    std::optional<PeerCapability> capabilities = LCPacketUtil::getCapability(packet);
    std::optional<uint32_t> devicePart = LCPacketUtil::getNotificationNSI(packet);
    // Both values are required. With client part 7 and device part 9 the session becomes (7.9.0);
    // if either is missing, this datagram brings no success.
    if (capabilities && devicePart)
        connectSuccess(NSI{*options_.nsi, *devicePart, 0}, *capabilities);
}

// Both ends run on the strand, never on the owner's thread: the callback is
// called at once, after the attempt has ended, so that an owner that drops
// the attempt from inside it finds nothing left to stop.
void LocalUnencryptedConnectionImpl::connectSuccess(const NSI& nsi, const PeerCapability& capabilities)
{
    endWith(callback_, LocalUnencryptedResult{socket_, nsi, peer_.endpoint, capabilities, MicroInfo()});
}

void LocalUnencryptedConnectionImpl::abort(const boost::system::error_code& error) { endWith(callback_, error); }

} // namespace zarvo
