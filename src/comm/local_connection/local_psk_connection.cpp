/*
 * Runs the client side of a two-round pre-shared-key handshake over UDP. init keys keyContext_ and
 * sends the first sealed request, and handlePacket passes on only the packet type that the current
 * phase awaits. A good connect answer fills result_ and starts the verify phase; a good verify
 * answer adds the data-phase context and ends the attempt. Until then resendTimeout repeats the
 * phase's request a limited number of times. callback_ doubles as the running flag: once it is
 * empty, handlers change nothing.
 */
#include "comm/local_connection/local_psk_connection.h"

#include "base/log.h"
#include "comm/local_connection/lc_packet_util.h"
#include "comm/local_connection/local_psk_connection_impl.h"
#include "comm/packet/header.h"
#include "util/zarvo_error.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {

// The NOTIFY that tells the device the client gives up the attempt.
constexpr uint32_t notifyClientAbort = 0x800E;

} // namespace

LocalPskConnection::LocalPskConnection(const LocalConnectionOptions& options,
                                       const LocalDiscoveredPeer& peer, Callback callback)
    : impl_(std::make_shared<LocalPskConnectionImpl>(options, peer, std::move(callback)))
{
    impl_->init();
}

LocalPskConnection::~LocalPskConnection() { abort(); }

void LocalPskConnection::abort() { impl_->abort(); }

LocalPskConnectionImpl::LocalPskConnectionImpl(const LocalConnectionOptions& options,
                                               const LocalDiscoveredPeer& peer, Callback callback)
    : LanExchange(options, peer), callback_(std::move(callback)), keyContext_(CryptoContext::create())
{
}

// Failures here go through postEnd, because init runs inside the handle's constructor and the
// callback must not be called from there. The key and the nsi are checked before the first request
// is built, since the packet builders dereference both without a test.
void LocalPskConnectionImpl::init()
{
    openSocket();
    if (!options_.psk)
        return postEnd(ZarvoErrc::noKey);
    if (!keyContext_->initUzarvoSharedKey(true, options_.deviceId, options_.psk->key))
        return postEnd(ZarvoErrc::keyingFailed);
    if (!options_.nsi)
        return postEnd(ZarvoErrc::missingNsi);
    // Only the client's half is known so far. The device's answer replaces this value, so an abort
    // always carries the ids known at that moment.
    abortNsi_ = NSI{*options_.nsi, 0, 0};
    startFirstRound([this] { return sealed(createUConnectPskPacket()); });
}

void LocalPskConnectionImpl::postEnd(ZarvoErrc code)
{
    auto self = shared_from_this();
    boost::asio::post(strand_, [self, code] { self->abort(make_error_code(code)); });
}

void LocalPskConnectionImpl::abort()
{
    // An ended attempt has nothing left to stop; a post would only wake a
    // worker for nothing.
    if (ended_)
        return;
    auto self = shared_from_this();
    boost::asio::post(strand_, [self] { self->userAbort(); });
}

// Covers three states: an ended attempt only stops what is outstanding, a running one tells the
// device first, and one already aborting is left alone, so a second abort neither sends another
// datagram nor changes the error.
void LocalPskConnectionImpl::userAbort()
{
    if (!callback_)
        stopOutstandingCallbacks();
    else if (!aborting_)
        abortConnectionAttempt(make_error_code(ZarvoErrc::canceled));
}

void LocalPskConnectionImpl::resendTimeout()
{
    if (!callback_ || aborting_)
        return;
    waitForStart();
    // Counts the requests sent in this phase. With a resendCount of 3, the verify phase sends at
    // counts 0, 1 and 2, and the fourth call finds 3 and ends the attempt without an abort
    // datagram.
    if (sendCount_ >= options_.resendCount) {
        abort(make_error_code(ZarvoErrc::retransmissionsExhausted));
        return;
    }
    // The request is built and sealed anew each time but from the same handshake_ values, so every
    // copy within a phase carries the same nonce or random.
    sendBytes(sealed(phase_ == Phase::Connect ? createUConnectPskPacket() : createUVerifyPacket()));
    ++sendCount_;
    armResendTimer();
}

// The device's half of the NSI stays zero because it is learned only from the answer. The empty
// CRYPTO payload makes room for the tag that sealed writes.
std::shared_ptr<Packet> LocalPskConnectionImpl::createUConnectPskPacket() const
{
    auto packet = std::make_shared<Packet>(Header::currentVersion, Header::U_CONNECT_PSK,
                                           NSI{*options_.nsi, 0, 0}, 0, 0);
    packet->insertPayload(LCPacketUtil::createKeyIdPayload(options_.psk->keyId));
    packet->insertPayload(LCPacketUtil::createCpIdPayload(options_.clientId));
    packet->insertPayload(LCPacketUtil::createFingerprintPayload(
        peer_.deviceInfo.hasInfo(MicroInfo::microFP), options_.fingerprint));
    packet->insertPayload(LCPacketUtil::createProposedCapabilityPayload());
    packet->insertPayload(LCPacketUtil::createNoncePayload(handshake_.initiatorNonce_));
    packet->insertPayload(LCPacketUtil::createEmptyCryptoPayload(keyContext_));
    return packet;
}

// Usable only after handleUConnectPskPacket has stored the device's NSI and nonce, from which the
// header and the challenge answer are built.
std::shared_ptr<Packet> LocalPskConnectionImpl::createUVerifyPacket() const
{
    auto packet = std::make_shared<Packet>(Header::currentVersion, Header::U_VERIFY_PSK,
                                           NSI{result_.nsi.cp, result_.nsi.sp, 0}, 0, 0);
    packet->insertPayload(LCPacketUtil::createVerifyCryptoPayload(
        keyContext_, handshake_.initiatorRandom_, handshake_.responderNonce_));
    return packet;
}

// The packet encoded, with the shared integrity tag written over the space
// its CRYPTO payload reserved.
std::shared_ptr<OBufferOwner> LocalPskConnectionImpl::sealed(const std::shared_ptr<Packet>& packet) const
{
    std::shared_ptr<OBufferOwner> bytes = packet->getEncodedBuffer();
    // The tag can only go in once the packet is encoded, as it is written into the finished bytes.
    // A negative result means failure, and null is returned so that no untagged request is handed
    // out.
    if (bytes && keyContext_->insertSharedIntegrity(keyContext_->dataCode_, bytes->start(), bytes->size()) < 0)
        return nullptr;
    return bytes;
}

void LocalPskConnectionImpl::handlePacket(size_t length)
{
    if (!callback_)
        return;
    std::shared_ptr<Packet> packet = Packet::create(gsl::span<const uint8_t>(recvBuffer_.data(), length));
    if (!packet->isHeaderValid())
        return;
    // A repeated connect answer, as a resent request can cause, is dropped once the verify phase
    // has begun and so cannot overwrite the stored nonce.
    const Header::type_t awaited = phase_ == Phase::Connect ? Header::U_CONNECT_PSK : Header::U_VERIFY_PSK;
    if (packet->type() != awaited)
        return;
    if (packet->isException())
        handleException(packet);
    else if (phase_ == Phase::Connect)
        handleUConnectPskPacket(packet);
    else
        handleUVerifyPskPacket(packet);
}

void LocalPskConnectionImpl::handleException(const std::shared_ptr<Packet>& packet)
{
    if (!packet->readPayloads() || !packet->isValid())
        return;
    std::optional<boost::system::error_code> refusal = LCPacketUtil::getNotification(packet);
    // The first test asks whether the notification was understood, the second whether it is an
    // error. An unmapped code or ATTACH_OK ends nothing, and the resend timer carries on.
    if (refusal && *refusal)
        abort(*refusal);
}

// A plain return ignores the packet and leaves the attempt running, so a later answer can still
// succeed. Only a failed challenge or missing capabilities end it.
void LocalPskConnectionImpl::handleUConnectPskPacket(const std::shared_ptr<Packet>& packet)
{
    if (!LCPacketUtil::verifyUConnectPskResponse(packet, keyContext_))
        return;
    std::optional<PeerCapability> capabilities = LCPacketUtil::getCapability(packet);
    std::optional<LCPacketUtil::Bytes32> responderNonce = LCPacketUtil::getResponderNonce(packet);
    std::optional<LCPacketUtil::Bytes32> responderRandom = LCPacketUtil::getEncryptedResponderRandom(packet);
    std::optional<LCPacketUtil::Bytes32> echoedNonce = LCPacketUtil::getEncryptedInitiatorNonce(packet);
    if (!capabilities || !responderNonce || !responderRandom || !echoedNonce)
        return;
    if (!handshake_.validateChallengeInInitiator(*echoedNonce)) {
        abort(make_error_code(ZarvoErrc::challengeFailed));
        return;
    }
    if (!LCPacketUtil::verifyCapabilities(*capabilities)) {
        // The device is told in this case, because its answer was genuine but the session cannot
        // be used; the failed challenge above ends the attempt without a datagram.
        abortConnectionAttempt(make_error_code(ZarvoErrc::deviceLacksCapabilities));
        return;
    }
    handshake_.responderNonce_ = *responderNonce;
    handshake_.responderRandom_ = *responderRandom;
    // The device has to repeat the client's own id. On a mismatch the phase stays at Connect, and
    // the next good answer overwrites the values just stored in handshake_.
    if (packet->nsiCP() != *options_.nsi) {
        ZLOG_ERROR << "nsi received in U_CONNECT_PSK packet does not match nsi provided";
        return;
    }
    result_.capabilities = *capabilities;
    // Has to be set before gotoUVerifyPhase, which at once builds a verify request from this NSI.
    result_.nsi = packet->nsi();
    result_.endpoint = peer_.endpoint;
    result_.socket = socket_;
    result_.deviceInfo = peer_.deviceInfo;
    abortNsi_ = packet->nsi();
    gotoUVerifyPhase();
}

// The resend timer starts over once the verify request has left: arming it
// cancels the connect phase's wait, whose wake would otherwise come first.
void LocalPskConnectionImpl::gotoUVerifyPhase()
{
    // Set before resendTimeout, which picks the request by phase. Clearing the count gives the
    // verify round its full number of sends, whatever the connect round used.
    phase_ = Phase::Verify;
    sendCount_ = 0;
    resendTimeout();
}

void LocalPskConnectionImpl::handleUVerifyPskPacket(const std::shared_ptr<Packet>& packet)
{
    if (!LCPacketUtil::verifyUVerifyPskResponse(packet) || !acceptedByDevice(packet))
        return;
    // Data traffic gets a context of its own, derived from the nonces and randoms gathered in
    // handshake_. keyContext_, keyed from the device id and the pre-shared key, serves the
    // handshake packets.
    boost::shared_ptr<CryptoContext> dataContext = CryptoContext::create();
    if (!dataContext->initUzarvoSharedKey(true, handshake_)) {
        abort(make_error_code(ZarvoErrc::keyingFailed));
        return;
    }
    result_.cryptoContext = dataContext;
    connectSuccess();
}

void LocalPskConnectionImpl::abortConnectionAttempt(const boost::system::error_code& error)
{
    // Set before the send so that a timer handler already queued finds the flag and sends no
    // further request.
    aborting_ = true;
    resendTimer_.cancel();
    auto packet = std::make_shared<Packet>(Header::currentVersion, Header::U_CONNECT_PSK, abortNsi_, 0, 0);
    packet->setException();
    packet->insertPayload(LCPacketUtil::createNotifyPayload(notifyClientAbort));
    std::shared_ptr<OBufferOwner> bytes = packet->getEncodedBuffer();
    if (!bytes) {
        abort(error);
        return;
    }
    auto self = shared_from_this();
    // The handler captures bytes because the buffer must outlive the asynchronous send. The send's
    // own result is ignored: the attempt ends with the original error whether or not the datagram
    // left.
    socket_->async_send_to(boost::asio::buffer(bytes->start(), bytes->size()), peer_.endpoint,
                           boost::asio::bind_executor(strand_, [self, bytes, error](const boost::system::error_code&,
                                                                                     size_t) { self->abort(error); }));
}

// Both ends run on the strand: the callback is called at once, after the
// attempt has ended, so that an owner that drops the attempt from inside it
// finds nothing left to stop.
void LocalPskConnectionImpl::abort(const boost::system::error_code& error) { endWith(callback_, error); }

// result_ is complete only here: the connect answer filled everything but the crypto context,
// which the verify answer added.
void LocalPskConnectionImpl::connectSuccess() { endWith(callback_, result_); }

} // namespace zarvo
