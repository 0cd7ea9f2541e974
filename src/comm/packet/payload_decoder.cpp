/*
 * Turns the bytes at a reader's position into one payload object. PayloadDecoder::create reads the
 * four-byte head, cuts a window for the body, lets the type code choose the class that parses it,
 * then fills in the head and moves the reader to the next payload. Unknown codes and bodies longer
 * than the remaining input still give an object, a PayloadUnknown. The result is empty only when
 * the head cannot be read or its length is below four. A certificate met on the way is also stored
 * in the crypto context, if there is one.
 */
#include "comm/packet/payload_decoder.h"

#include "base/log.h"
#include "comm/packet/decode_log_scope.h"
#include "comm/packet/packet_buffer_pool.h"
#include "comm/packet/payload_connection_info.h"
#include "comm/packet/payload_key_value.h"
#include "comm/packet/payload_stream_stats.h"
#include "comm/packet/payload_syslog_config.h"
#include "comm/packet/payload_system_info.h"
#include "comm/packet/payloadcapability.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadipx.h"
#include "comm/packet/payloadnonce.h"
#include "comm/packet/payloadping.h"
#include "comm/packet/payloadpush.h"
#include "comm/packet/payloadsack.h"
#include "comm/packet/payloadstats.h"
#include "comm/packet/payloadtime.h"
#include "comm/packet/payloadtypedbuf.h"
#include "comm/packet/payloadverify.h"
#include "comm/packet/payloadversion.h"
#include "comm/packet/payloadwindow.h"
#include "crypto/cryptocontext.h"

ZARVO_LOG_MODULE(PROTOCOL);

namespace zarvo {

namespace {

struct Head
{
    Payload::type_t type = 0;
    uint8_t flags = 0;
    // Counts the head as well, so 4 means an empty body.
    uint16_t length = 0;
};

// The body decoder of each known code; empty for codes outside the table.
std::shared_ptr<Payload> decodeKnown(const Head& head, const IBuffer& body,
                                     const boost::shared_ptr<CryptoContext>& context,
                                     unsigned nestingDepth,
                                     const std::shared_ptr<const void>& storage)
{
    switch (head.type) {
    case Payload::CERT: return std::make_shared<PayloadCert>(body);
    case Payload::SP_ID: return std::make_shared<PayloadSPId>(body);
    case Payload::NONCE: return std::make_shared<PayloadNonce>(body);
    case Payload::NONCE_ID: return std::make_shared<PayloadNonceId>(body);
    case Payload::NOTIFY: return std::make_shared<PayloadNotify>(body);
    case Payload::IPX: return std::make_shared<PayloadIPX>(body);
    case Payload::CRYPTO:
        // CRYPTO alone receives the context, depth and storage, because it holds a chain of
        // payloads that is decoded in turn.
        return makeRecycledPacketObject<PayloadCrypto>(body, head.flags, context, nestingDepth, storage);
    case Payload::VERIFY: return std::make_shared<PayloadVerify>(body);
    case Payload::GW: return std::make_shared<PayloadGW>(body);
    case Payload::EP: return std::make_shared<PayloadEP>(body);
    case Payload::VERSION: return std::make_shared<PayloadVersion>(body);
    case Payload::CAPABILITY: return std::make_shared<PayloadCapability>(body);
    case Payload::PIGGY: return std::make_shared<PayloadPiggy>(body);
    case Payload::WINDOW: return makeRecycledPacketObject<PayloadWindow>(body);
    case Payload::TIME: return std::make_shared<PayloadTime>(body);
    case Payload::CP_ID: return std::make_shared<PayloadCPId>(body);
    case Payload::DESCR: return std::make_shared<PayloadDescr>(body);
    case Payload::SACK: return makeRecycledPacketObject<PayloadSack>(body);
    case Payload::STATS: return std::make_shared<PayloadStats>(body);
    case Payload::CONNECT_STATS: return std::make_shared<PayloadConnectStats>(body);
    case Payload::RENDEZVOUS_STATS: return std::make_shared<PayloadRendezvousStats>(body);
    case Payload::CONNECTION_STATS: return std::make_shared<PayloadConnectionStats>(body);
    case Payload::ATTACH_STATS: return std::make_shared<PayloadAttachStats>(body);
    // The head is set on the object only after its constructor has run, so a kind that needs the
    // length while parsing gets it as an argument.
    case Payload::PING: return std::make_shared<PayloadPing>(body, head.length);
    case Payload::SYSLOG_CONFIG: return std::make_shared<PayloadSyslogConfig>(body, head.length);
    case Payload::GWWS: return std::make_shared<PayloadGWWS>(body);
    case Payload::SYSTEM_INFO: return std::make_shared<PayloadSystemInfo>(body);
    case Payload::FINGERPRINT: return std::make_shared<PayloadFingerprint>(body);
    case Payload::PUSH: return std::make_shared<PayloadPush>(body);
    case Payload::PUSH_DATA: return std::make_shared<PayloadPushData>(body);
    case Payload::STREAM_STATS: return std::make_shared<PayloadStreamStats>(body);
    case Payload::BASESTATION_AUTH: return std::make_shared<PayloadBasestationAuth>(body);
    case Payload::CONNECTION_INFO: return std::make_shared<PayloadConnectionInfo>(body);
    case Payload::RANDOM: return std::make_shared<PayloadRandom>(body);
    case Payload::KEY_ID: return std::make_shared<PayloadKeyId>(body);
    // The empty result sends create on to decodeUnknown, for example for 0x53, one past KEY_ID.
    default: return {};
    }
}

// The codes whose decoding is logged one line each at the level log.
bool logsEachPayload(Payload::type_t type)
{
    // Covers 0x30 to 0x47 and 0x49; SYSLOG_CONFIG, at 0x48 between them, is left out, as are the
    // codes from 0x4A up.
    return (type >= Payload::CERT && type <= Payload::PING) || type == Payload::GWWS;
}

// Streams a payload's printed form inside a log statement.
struct Printed
{
    // A reference, so the payload must outlive the log statement that prints it.
    const Payload& payload;
};

std::ostream& operator<<(std::ostream& os, const Printed& printed)
{
    return printed.payload.print(os);
}

std::shared_ptr<Payload> decodeUnknown(const Head& head, const IBuffer& body)
{
    auto payload = std::make_shared<PayloadUnknown>(body);
    // Set before the log statements so that print already finds the received type, flags and
    // length; create later sets the same values again.
    payload->setHead(head.type, head.flags, head.length);
    // type_t is an 8-bit integer, which a stream would write as a character; the wider copy prints
    // as a number.
    const unsigned code = head.type;
    if (head.flags & Payload::optionalFlag) {
        payload->setState(Payload::DECODE_UNKNOWN_OPTIONAL);
        ZLOG_DECODE_TRACE << "- payload (" << code << ") UNKNOWN OPTIONAL(" << code << "): "
                    << Printed{*payload};
    } else {
        // Without the optional flag the state stays as the PayloadUnknown constructor left it.
        ZLOG_DECODE_TRACE << "Receive payload (" << code << ") UNKNOWN(" << code << "): " << Printed{*payload}
                   << " size " << payload->body().size();
    }
    return payload;
}

// A head whose body runs past the reader: the payload covers what is left.
std::shared_ptr<Payload> decodeTruncated(const Head& head, const IBuffer& in)
{
    // Cannot wrap below zero, since create has already turned away lengths under headLength.
    const size_t bodyLength = head.length - Payload::headLength;
    const size_t remaining = in.free();
    ZLOG_DECODE_AT(LogMask::user1) << "Size too large";
    ZLOG_DECODE_ERROR << "size > buf.free(): " << bodyLength << " > " << remaining;
    // Built on an empty reader, so none of the cut body's bytes are kept.
    auto payload = std::make_shared<PayloadUnknown>(IBuffer());
    payload->setState(Payload::DECODE_ERROR);
    // With a head length of 20 and 10 bytes left, the body needs 16 and the length recorded is 14.
    // The cast loses nothing, because the sum is below the 16-bit length received.
    payload->setHead(head.type, head.flags,
                     static_cast<uint16_t>(Payload::headLength + remaining));
    return payload;
}

void handOverCertificate(const Payload& payload, const boost::shared_ptr<CryptoContext>& context)
{
    if (!context)
        return;
    std::shared_ptr<Certificate> certificate = payload.getCert();
    // A CERT payload that yields no certificate leaves an earlier one in the context; one that
    // does replaces it.
    if (certificate)
        context->unconfirmedCertificate_ = certificate;
}

} // namespace

std::shared_ptr<Payload> Payload::create(const IBuffer& in,
                                         const boost::shared_ptr<CryptoContext>& context)
{
    return PayloadDecoder::create(in, context, 0);
}

std::shared_ptr<Payload> PayloadDecoder::create(const IBuffer& in,
                                                const boost::shared_ptr<CryptoContext>& context,
                                                unsigned nestingDepth,
                                                const std::shared_ptr<const void>& storage)
{
    DecodeLogScope logScope;
    // Reading the head moves the reader, so the start is kept to work out where the payload ends.
    const uint8_t* start = in.getPos();
    Head head;
    // The reads stop at the first failure, so the length is compared only once it has been read.
    // Refusing values under 4 keeps the subtraction below from wrapping to a huge size. The reader
    // is not put back on this path.
    if (!in.read(head.type) || !in.read(head.flags) || !in.read(head.length) ||
        head.length < Payload::headLength) {
        ZLOG_DECODE_ERROR << "pl == 0";
        return {};
    }
    const size_t bodyLength = head.length - Payload::headLength;
    if (bodyLength > in.free()) {
        std::shared_ptr<Payload> payload = decodeTruncated(head, in);
        in.goTo(start + payload->length());
        return payload;
    }

    // The window ends with this payload, so free() on it tells what the body decoder left unread.
    const IBuffer body(in, bodyLength);
    std::shared_ptr<Payload> payload = decodeKnown(head, body, context, nestingDepth, storage);
    if (!payload) {
        payload = decodeUnknown(head, body);
    } else if (logsEachPayload(head.type)) {
        ZLOG_AT(LogMask::log) << "- payload " << Payload::typeName(head.type) << ": "
                              << static_cast<const void*>(payload.get());
    }
    payload->setHead(head.type, head.flags, head.length);
    if (body.free() > 0) {
        ZLOG_DECODE_WARN << "Excess bytes in payload type '" << payload->typeName() << "', "
                  << body.free() << " bytes ignored";
    }
    if (head.type == Payload::CERT)
        handOverCertificate(*payload, context);
    // Goes by the length in the head and not by how much the decoder consumed, so unread bytes do
    // not shift the next payload: with length 20 it begins at start + 20.
    in.goTo(start + head.length);
    return payload;
}

} // namespace zarvo
