// The data-phase protection of one connection: builds the protected DATA
// packets the framing sends, checks and unpacks the packets it receives, and
// keeps the last notification the device sent for the framing's requests
// and the highest number the device gave a packet of its own.
// Sealing may run on several threads at once, beside the owner's other
// work. The owner serialises the sending calls (stamping, the counter) on
// one helper, and apart from them the receiving ones (decrypting, the
// notification, the device's numbers): the two sides share no state that
// changes.
#pragma once

#include "comm/handshake/sender_sequence.h"
#include "comm/packet/nsi.h"
#include "comm/packet/payload.h"

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zarvo {

class Buffer;
class CryptoContext;
class FacadeContext;
class Packet;
class PayloadCrypto;

class CryptoHelper
{
public:
    // From a finished remote handshake: its session id, negotiated version
    // and crypto context.
    static boost::shared_ptr<CryptoHelper> createStdHelper(
        const boost::shared_ptr<FacadeContext>& context);
    static boost::shared_ptr<CryptoHelper> createStdHelper(
        const FacadeContext& context, const boost::shared_ptr<CryptoContext>& cryptoContext);
    static boost::shared_ptr<CryptoHelper> createHelper(
        const boost::shared_ptr<CryptoContext>& cryptoContext, const NSI& nsi,
        uint8_t protocolVersion);

    explicit CryptoHelper(const FacadeContext& context);
    CryptoHelper(const FacadeContext& context,
                 const boost::shared_ptr<CryptoContext>& cryptoContext);
    CryptoHelper(const boost::shared_ptr<CryptoContext>& cryptoContext, const NSI& nsi,
                 uint8_t protocolVersion);
    // Shares the crypto context, session id and version; starts with a
    // cleared counter and no notification.
    CryptoHelper(const CryptoHelper& other);
    CryptoHelper& operator=(const CryptoHelper&) = delete;

    // Sets the packet type and clears the counter and the notification.
    void init(uint8_t packetType);
    // The data phase is unencrypted, protected by the 2-byte sum only.
    bool hasNullCrypto() const;

    // One protected packet: the extra payloads, then the data in a CRYPTO
    // payload. The sequence number is *seqIn when given, else the counter;
    // seqOut receives it even when building fails. Empty on failure.
    std::shared_ptr<Packet> encryptPacket(const uint8_t* data, size_t length, uint16_t tag,
                                          const Payloads::List& payloads, const uint16_t* seqIn,
                                          uint8_t retrans, uint16_t& seqOut);
    // No extra payloads, a new sequence number, retransmission count 0.
    std::shared_ptr<Packet> encryptPacket(const uint8_t* data, size_t length, uint16_t tag);

    // encryptPacket in two steps, the first of which may run beside other
    // senders: a packet encoded and encrypted but for its sequence number
    // and integrity tag, which stamp gives it. The packet's CRYPTO payload
    // reads the data where it lies until releaseData, so a sender that
    // passes a view of its own bytes calls that before it reuses them.
    struct Sealed
    {
        std::shared_ptr<Packet> packet;
        std::shared_ptr<PayloadCrypto> crypto;
        explicit operator bool() const { return packet != nullptr; }
    };
    Sealed seal(const std::shared_ptr<Buffer>& data, uint16_t tag, const Payloads::List& payloads, uint8_t retrans);
    // The sequence number is *seqIn when given, else the counter, which then
    // advances; seqOut receives it.
    void stamp(Packet& packet, const uint16_t* seqIn, uint16_t& seqOut);
    // The sequence number stamp would give.
    uint16_t sequenceFor(const uint16_t* seqIn) const { return seqIn ? *seqIn : sequenceCounter_; }

    // Where a received packet came from, as its transport tells: the peer
    // (or an address that has already proved to speak for it), or elsewhere.
    enum Origin { FROM_PEER, FROM_ELSEWHERE };

    // What decryptOne found: whether the packet is to be processed, and
    // whether its sender, not the peer so far, speaks for the peer from now on.
    struct Checked
    {
        bool process = false;
        bool trustsSender = false;
        explicit operator bool() const { return process; }
    };

    // Checks and unpacks a received packet in place, and records a
    // notification or exception code it carries. A packet that no session
    // key protects (a bare notification, and every packet under null crypto,
    // whose 2-byte sum anyone can compute) passes only with this
    // connection's client session part, and only from the peer; under null
    // crypto also from elsewhere when it is fresh. From elsewhere a packet
    // that the session key authenticates passes too. Only a fresh packet
    // from elsewhere trusts its sender: one that the peer numbered on its
    // own, neither a response nor a retransmission, and new by its number
    // (SenderSequence); a replayed packet never is.
    Checked decryptOne(const std::shared_ptr<Packet>& packet, Origin origin);

    // The pending notification's code and tag, once; false and the outputs
    // untouched when none is pending.
    bool getAndResetNotification(uint32_t& code, uint16_t& tag);

    // The sequence number of the next packet built without an override.
    uint16_t sequenceCounter() const { return sequenceCounter_; }
    void setSequenceCounter(uint16_t next) { sequenceCounter_ = next; }

    const NSI& nsi() const { return nsi_; }
    uint8_t protocolVersion() const { return protocolVersion_; }
    const boost::shared_ptr<CryptoContext>& cryptoContext() const { return cryptoContext_; }

private:
    // decryptOne for a packet whose integrity tag verified.
    bool openVerified(Packet& packet);
    // decryptOne for a packet without a valid tag: only a bare notification passes.
    bool acceptUnprotectedNotification(Packet& packet, Origin origin);
    // Whether a packet that only its sender and session id vouch for may
    // pass; a trace line when not.
    bool isFromThisSession(const Packet& packet, Origin origin) const;
    void traceUnprotectedDrop(const Packet& packet, Origin origin) const;
    // Whether the packet's number is fresh, for a packet that the session
    // vouches for; notes the number when the peer gave it on its own.
    bool noteFresh(const Packet& packet, Origin origin);

    boost::shared_ptr<CryptoContext> cryptoContext_;
    NSI nsi_;
    uint8_t protocolVersion_;
    uint8_t packetType_;
    uint16_t sequenceCounter_;
    uint32_t notificationCode_;
    uint16_t notificationTag_;
    // The receiving side's, like the notification.
    SenderSequence senderSequence_;
};

} // namespace zarvo
