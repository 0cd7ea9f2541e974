/*
 * Builds and checks the packets of a connection's data phase. Outgoing bytes pass through seal,
 * which assembles and encodes a packet, then through stamp, which writes the sequence number and
 * the integrity tag; encryptPacket runs both. A received packet enters through decryptOne, which
 * passes it to openVerified when its tag verifies and to acceptUnprotectedNotification when it
 * doesn't. Both can leave a code in one pending slot, where a later code overwrites an earlier one
 * until getAndResetNotification takes it.
 */
#include "comm/handshake/cryptohelper.h"

#include "base/log.h"
#include "comm/framing/framing.h"
#include "comm/handshake/facadecontext.h"
#include "comm/packet/packet.h"
#include "comm/packet/packet_buffer_pool.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadnonce.h"
#include "comm/packet/zarvopacketph.h"
#include "crypto/cryptocontext.h"
#include "util/buffer.h"

#include <boost/make_shared.hpp>

ZARVO_LOG_MODULE(CRYPTO);

namespace zarvo {

namespace {

// The framing's control messages are logged at a level of their own.
LogMask::log_t packetLogLevel(uint16_t tag)
{
    return tag == Framing::TAG_CONTROL ? LogMask::user2 : LogMask::user1;
}

} // namespace

boost::shared_ptr<CryptoHelper> CryptoHelper::createStdHelper(
    const boost::shared_ptr<FacadeContext>& context)
{
    return boost::make_shared<CryptoHelper>(*context);
}

boost::shared_ptr<CryptoHelper> CryptoHelper::createStdHelper(
    const FacadeContext& context, const boost::shared_ptr<CryptoContext>& cryptoContext)
{
    return boost::make_shared<CryptoHelper>(context, cryptoContext);
}

boost::shared_ptr<CryptoHelper> CryptoHelper::createHelper(
    const boost::shared_ptr<CryptoContext>& cryptoContext, const NSI& nsi, uint8_t protocolVersion)
{
    return boost::make_shared<CryptoHelper>(cryptoContext, nsi, protocolVersion);
}

CryptoHelper::CryptoHelper(const FacadeContext& context)
    : CryptoHelper(context.cryptoContext_, context.nsi_, context.protocolVersion_)
{
}

CryptoHelper::CryptoHelper(const FacadeContext& context,
                           const boost::shared_ptr<CryptoContext>& cryptoContext)
    : CryptoHelper(cryptoContext, context.nsi_, context.protocolVersion_)
{
}

CryptoHelper::CryptoHelper(const boost::shared_ptr<CryptoContext>& cryptoContext, const NSI& nsi,
                           uint8_t protocolVersion)
    : cryptoContext_(cryptoContext), nsi_(nsi), protocolVersion_(protocolVersion),
      packetType_(Header::DATA), sequenceCounter_(0), notificationCode_(0), notificationTag_(0)
{
}

// Delegating means that a copy starts with type DATA whatever init gave the original, and with a
// newly constructed senderSequence_ instead of the original's.
CryptoHelper::CryptoHelper(const CryptoHelper& other)
    : CryptoHelper(other.cryptoContext_, other.nsi_, other.protocolVersion_)
{
}

// Writes state of both the sending and the receiving side, and the packet type that seal reads, so
// no other call may run on the helper meanwhile. The numbers noted in senderSequence_ stay.
void CryptoHelper::init(uint8_t packetType)
{
    packetType_ = packetType;
    sequenceCounter_ = 0;
    notificationCode_ = 0;
    notificationTag_ = 0;
}

bool CryptoHelper::hasNullCrypto() const
{
    return cryptoContext_->dataCode_ == CryptoContext::CRYPT_W_NULL_DATA;
}

std::shared_ptr<Packet> CryptoHelper::encryptPacket(const uint8_t* data, size_t length,
                                                    uint16_t tag, const Payloads::List& payloads,
                                                    const uint16_t* seqIn, uint8_t retrans,
                                                    uint16_t& seqOut)
{
    // Set before sealing so that the caller has the number even when seal fails. stamp works out
    // the same value again, as nothing in between moves the counter.
    seqOut = sequenceFor(seqIn);
    // A copy: the packet may be printed after the caller's bytes are gone.
    const Sealed sealed = seal(std::make_shared<IBufferOwner>(data, length), tag, payloads, retrans);
    if (!sealed)
        return {};
    stamp(*sealed.packet, seqIn, seqOut);
    return sealed.packet;
}

// Reads the helper's members without changing them, which is what lets several threads seal at
// once. Each failure returns an empty Sealed, so a caller must test it before stamping.
CryptoHelper::Sealed CryptoHelper::seal(const std::shared_ptr<Buffer>& data, uint16_t tag,
                                        const Payloads::List& payloads, uint8_t retrans)
{
    // The sequence number comes with the stamp.
    auto packet = makeRecycledPacketObject<Packet>(protocolVersion_, packetType_, nsi_, 0, tag);
    packet->setHeaderRetrans(retrans);
    for (const auto& payload : payloads)
        if (!packet->insertPayload(payload))
            return {};
    auto crypto = makeRecycledPacketObject<PayloadCrypto>(cryptoContext_->dataCode_, cryptoContext_, data);
    if (!crypto->isEncodable() || !packet->insertPayload(crypto))
        return {};
    if (!packet->encode())
        return {};
    return Sealed{std::move(packet), std::move(crypto)};
}

void CryptoHelper::stamp(Packet& packet, const uint16_t* seqIn, uint16_t& seqOut)
{
    seqOut = sequenceFor(seqIn);
    // The number has to be in place before the tag is computed over the encoded buffer; in the
    // other order the tag would not match the bytes that are sent.
    packet.setSequence(seqOut);
    const auto& out = packet.getOBuffer();
    cryptoContext_->insertSharedIntegrity(cryptoContext_->dataCode_, out->start(), out->size());
    // An override leaves the counter alone. With the counter at 7 and *seqIn at 3, the packet gets
    // 3 and the next one without an override still gets 7, after which the counter is 8. After
    // 65535 the 16-bit counter wraps to 0 and is moved on to 1.
    if (!seqIn) {
        // 0 is never used again after the first packet.
        ++sequenceCounter_;
        if (sequenceCounter_ == 0)
            sequenceCounter_ = 1;
    }
    ZLOG_AT(packetLogLevel(packet.tag())) << nsi_ << " Encrypted:\n" << PacketPH(packet);
}

std::shared_ptr<Packet> CryptoHelper::encryptPacket(const uint8_t* data, size_t length, uint16_t tag)
{
    uint16_t unused;
    return encryptPacket(data, length, tag, Payloads::List(), nullptr, 0, unused);
}

CryptoHelper::Checked CryptoHelper::decryptOne(const std::shared_ptr<Packet>& packet, Origin origin)
{
    if (packet->type() == Header::U_CONNECT) {
        ZLOG_TRACE << "U_CONNECT packet dropped, it arrives after entering data phase";
        return {};
    }
    // Anyone can compute the sum of null crypto: there the session id
    // vouches for a packet, and from elsewhere only a fresh one passes.
    if (hasNullCrypto() && packet->nsiCP() != nsi_.cp) {
        traceUnprotectedDrop(*packet, origin);
        return {};
    }
    // The sender stays untrusted even when the notification passes, because no valid tag speaks
    // for it.
    if (!packet->verifySharedIntegrity(cryptoContext_))
        return {acceptUnprotectedNotification(*packet, origin), false};
    // noteFresh stands first so that it also runs for the peer's packets; with the operands
    // swapped, their numbers would go unrecorded. It follows the tag check so that a packet with a
    // bad tag can't affect the noted numbers.
    const bool freshFromElsewhere = noteFresh(*packet, origin) && origin == FROM_ELSEWHERE;
    // Under a session key a packet from elsewhere that isn't fresh is still opened, but its sender
    // isn't trusted.
    if (hasNullCrypto() && origin == FROM_ELSEWHERE && !freshFromElsewhere) {
        traceUnprotectedDrop(*packet, origin);
        return {};
    }
    const bool process = openVerified(*packet);
    // Trust needs a packet that also opened: a fresh number on one whose payloads can't be read
    // gives false for both.
    return {process, process && freshFromElsewhere};
}

// The peer numbers what it sends on its own (control messages, stream
// segments) from its own counter. Its answers to requests (user data, and
// whatever the header marks as a response or an exception) carry the
// request's number, and a retransmission repeats one: none of them tells
// whether a packet is new.
bool CryptoHelper::noteFresh(const Packet& packet, Origin origin)
{
    const uint16_t tag = packet.tag();
    const bool ownNumber = (tag == Framing::TAG_CONTROL || Framing::isStreamTag(tag)) && !packet.isResponse() &&
                           !packet.isException() && packet.getHeaderRetrans() == 0;
    // The short circuit keeps numbers that the peer didn't assign on its own out of
    // senderSequence_: a control message with retransmission count 1 returns false here without
    // being noted.
    return ownNumber && senderSequence_.noteFresh(packet.sequence(), origin == FROM_PEER);
}

bool CryptoHelper::isFromThisSession(const Packet& packet, Origin origin) const
{
    if (origin == FROM_PEER && packet.nsiCP() == nsi_.cp)
        return true;
    traceUnprotectedDrop(packet, origin);
    return false;
}

void CryptoHelper::traceUnprotectedDrop(const Packet& packet, Origin origin) const
{
    ZLOG_TRACE << nsi_ << " Unprotected packet dropped: session " << packet.nsi()
               << (origin == FROM_PEER ? ", from the peer" : ", not from the peer");
}

bool CryptoHelper::openVerified(Packet& packet)
{
    if (!packet.readPayloads(cryptoContext_))
        return false;
    const auto crypto = packet.payloads().getPayloadTyped<PayloadCrypto>(Payload::CRYPTO);
    CryptoContext::code_t code = 0;
    if (!crypto || !crypto->getCode(code) || code != cryptoContext_->dataCode_)
        return false;
    const SharedBytes& data = crypto->getSharedData();
    if (!data)
        return false;
    ZLOG_AT(packetLogLevel(packet.tag())) << nsi_ << " Decrypted:\n" << PacketPH(packet);
    if (!packet.isException())
        return true;
    // An exception ends the request it answers; its code waits for the framing.
    uint32_t exceptionCode = 0;
    if (!IBuffer(data.data(), data.size()).read(exceptionCode)) {
        ZLOG_WARN << nsi_ << " Exception can't be read";
        return false;
    }
    // Stored only after a successful read, so an unreadable exception leaves an earlier pending
    // code in place. The result is still false, as an exception carries no data to process.
    notificationCode_ = exceptionCode;
    notificationTag_ = packet.tag();
    ZLOG_AT(LogMask::user3) << nsi_ << " Exception:" << exceptionCode;
    return false;
}

bool CryptoHelper::acceptUnprotectedNotification(Packet& packet, Origin origin)
{
    // Read all the same, to see what the packet carries.
    packet.readPayloads(cryptoContext_);
    std::shared_ptr<Payload> container;
    // A packet with a CRYPTO payload claims protection, so a failed tag refuses it before a
    // notification in it is considered.
    if (packet.getPayload(Payload::CRYPTO, container)) {
        ZLOG_AT(LogMask::user4) << nsi_ << " Bad Integrity (" << packet.lengthFromHeader()
                                << " bytes):\n"
                                << PacketPH(packet);
        return false;
    }
    // Devices send bare notifications without a tag: only the sender and the
    // session id vouch for one.
    const auto notify = packet.getPayload(Payload::NOTIFY, container);
    uint32_t code = 0;
    size_t length = 0;
    const uint8_t* bytes = nullptr;
    // The session test stands last because it traces the drop; packets without a readable
    // notification are refused before it, with no trace line.
    if (!notify || !notify->getNotification(&code, &length, &bytes) || !isFromThisSession(packet, origin))
        return false;
    notificationCode_ = code;
    notificationTag_ = packet.tag();
    if (code == PayloadNotify::MICRO_ACK)
        ZLOG_AT(LogMask::user3) << nsi_ << " Notification ACK received";
    else
        ZLOG_AT(LogMask::user3) << nsi_ << " Notification received: " << code;
    if (length > 0)
        ZLOG_WARN << nsi_ << " NO RECEIVER OF NOTIFICATION DATA: " << BufPH(bytes, length, 0);
    return true;
}

bool CryptoHelper::getAndResetNotification(uint32_t& code, uint16_t& tag)
{
    // Zero marks the slot as empty, so a stored code of 0 is not reported. Clearing the code is
    // enough, since the tag is read only together with a nonzero code.
    if (notificationCode_ == 0)
        return false;
    code = notificationCode_;
    tag = notificationTag_;
    notificationCode_ = 0;
    return true;
}

} // namespace zarvo
