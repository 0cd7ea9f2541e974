/*
 * Builds, decodes, encodes and prints packets, with state_ recording which of these has happened.
 * A received packet copies its bytes and decodes the header at once, while its payloads wait for
 * readPayloads. An outgoing packet collects payloads, keeps the header's total length in step and
 * is encoded once into out_, which later calls reuse. A VERIFY payload closes the chain: nothing
 * is added after it, and its hash is appended by insertVerification after encoding.
 */
#include "comm/packet/packet.h"

#include "base/log.h"
#include "base/logstack.h"
#include "comm/packet/decode_log_scope.h"
#include "comm/packet/packet_buffer_pool.h"
#include "comm/packet/payload_decoder.h"
#include "crypto/keyedhash.h"

ZARVO_LOG_MODULE(PROTOCOL);

namespace zarvo {

namespace {

// Follows from the wire order: two 4-byte session ids, four single bytes and the 2-byte sequence
// make 14.
constexpr size_t totalLengthOffset = 14;

[[noreturn]] void illegalConstruction(const char* what, const char* file, int line)
{
    ZLOG_FATAL << what;
    logStackAndExit(file, line);
}

} // namespace

Packet::Packet(Header::type_t type, const NSI& nsi)
    : header_(type, 0, Header::currentVersion, 0)
{
    header_.nsi() = nsi;
}

Packet::Packet(uint8_t version, Header::type_t type, const NSI& nsi, uint16_t sequence,
               uint16_t tag)
    : header_(type, sequence, version, tag)
{
    header_.nsi() = nsi;
    // The header constructor gives U_INVITE no co field, so a nonzero controller part needs the
    // flag set here, and the length computed again, from 16 to 24 bytes.
    if (type == Header::U_INVITE && nsi.co != 0) {
        header_.modifyFlags(Header::coFlag, 0);
        header_.setTotalLength(header_.calculateHeaderLength());
    }
}

Packet::Packet(uint8_t version, Header::type_t type, uint32_t ownPart)
    : header_(type, 0, version, 0)
{
    setNsiPart(type, ownPart);
}

void Packet::setNsiPart(Header::type_t type, uint32_t ownPart)
{
    // Zero is the unset value of a session part, so a caller passing it ends the process instead
    // of sending a packet without an identity.
    if (ownPart == 0)
        illegalConstruction("Illegal NSI part (zero) in Packet Constructor", __FILE__, __LINE__);
    if (type == Header::SP_ATTACH)
        header_.nsi().sp = ownPart;
    else if (type == Header::CP_REQ_SP || type == Header::PROBE)
        header_.nsi().cp = ownPart;
    else
        illegalConstruction("Illegal packet type in Packet Constructor", __FILE__, __LINE__);
}

// Builds a response from a request's header. The type of the last argument selects the
// constructor: uint32_t is the device part and uint64_t the controller part, so a plain int
// literal would be ambiguous.
Packet::Packet(uint8_t version, const Packet& request, uint32_t spPart)
{
    copyRequestHeader(version, request);
    const Header::type_t type = header_.type();
    if (type == Header::U_INVITE) {
        // Dropping the flags also drops co and the tag from the wire form, which is why the length
        // is computed only afterwards.
        header_.resetFlags(0);
        if (spPart != 0)
            header_.nsi().sp = spPart;
    } else if (type == Header::CP_REQ_SP || type == Header::CP_CONN_SP) {
        if (spPart == 0)
            illegalConstruction("Illegal NSI part (SP) in Packet Constructor", __FILE__, __LINE__);
        header_.nsi().sp = spPart;
    }
    // The copied total still counts the request's payloads, whereas the response starts with none.
    header_.setTotalLength(header_.calculateHeaderLength());
    header_.modifyFlags(Header::responseFlag, 0);
}

Packet::Packet(uint8_t version, const Packet& request, uint64_t coPart)
{
    copyRequestHeader(version, request);
    const Header::type_t type = header_.type();
    if (type == Header::SP_ATTACH || type == Header::CP_REQ_SP) {
        if (coPart == 0)
            illegalConstruction("Illegal NSI part (CO) in Packet Constructor", __FILE__, __LINE__);
        header_.nsi().co = coPart;
    }
    header_.setTotalLength(header_.calculateHeaderLength());
    header_.modifyFlags(Header::responseFlag, 0);
}

// Takes over everything but the version: session parts, sequence, retransmission byte, flags, tag
// and the request's total length, which the callers then replace.
void Packet::copyRequestHeader(uint8_t version, const Packet& request)
{
    header_ = request.header_;
    header_.setVersion(version);
}

Packet::Packet(gsl::span<const uint8_t> bytes, Endpoint from) : from_(std::move(from))
{
    decodeReceived(bytes.data(), bytes.size());
}

Packet::Packet(const Buffer& bytes, Endpoint from) : from_(std::move(from))
{
    decodeReceived(bytes.start(), bytes.size());
}

void Packet::decodeReceived(const uint8_t* bytes, size_t count)
{
    std::shared_ptr<OBufferOwner> copy = PacketBufferPool::take(count);
    copy->write(bytes, count);
    // Read before the next line moves copy away.
    const uint8_t* start = copy->start();
    received_ = SharedBytes(std::move(copy), start, count);
    in_.init(received_.data(), received_.size());
    // A failed header decode is remembered in the state, and readPayloads then refuses the packet.
    state_ = header_.decode(in_) ? DECODED : DECODE_ERROR;
}

std::shared_ptr<Packet> Packet::create(gsl::span<const uint8_t> bytes)
{
    return makeRecycledPacketObject<Packet>(bytes, Endpoint());
}

// Makes a received packet ready to be sent on with its bytes unchanged. Marking it ENCODED makes
// encode return the copied buffer, and setSequence or setCO can still patch the header in it.
// Bytes that do not decode come back as DECODE_ERROR without an output buffer.
std::shared_ptr<Packet> Packet::createOutputPacketFromInputPacket(const Packet& received)
{
    const gsl::span<const uint8_t> bytes(received.getIBufPtr(), received.getIBufLen());
    auto packet = std::make_shared<Packet>(bytes, Endpoint());
    if (packet->state_ != DECODED)
        return packet;
    packet->out_ = std::make_shared<OBufferOwner>(bytes.size());
    packet->out_->write(bytes);
    packet->state_ = ENCODED;
    return packet;
}

Packet::~Packet() = default;

bool Packet::insertPayload(std::shared_ptr<Payload> payload)
{
    // VERIFY has to stay the last payload, so nothing is accepted once it is present.
    if (!payload || hasVerify())
        return false;
    payloads_.push_back(std::move(payload));
    // The header field holds 16 bits: a length of 65540 is stored as 4, and encode then rejects
    // the packet because the sizes differ.
    header_.setTotalLength(length());
    return true;
}

std::shared_ptr<Payload> Packet::getPayload(Payload::type_t type,
                                            std::shared_ptr<Payload>& container, int index) const
{
    return payloads_.getPayload(type, index, container);
}

bool Packet::hasVerify() const { return payloads_.getVerify() != nullptr; }

bool Packet::readPayloads() { return readPayloads(boost::shared_ptr<CryptoContext>()); }

bool Packet::readPayloads(const boost::shared_ptr<CryptoContext>& context)
{
    // Only a decoded packet has bytes to read. A second call finds the reader at its end, adds
    // nothing and returns true.
    if (state_ != DECODED || !received_)
        return false;
    // Bounds what a hostile chain can log.
    DecodeLogScope logScope;
    // Added directly rather than through insertPayload, whose total length
    // sums every payload: once per payload, that is quadratic in their count.
    bool verified = hasVerify();
    bool kept = false;
    // Each decode moves the reader by at least one byte, so this ends.
    while (in_.free() > 0) {
        std::shared_ptr<Payload> payload =
            PayloadDecoder::create(in_, context, 0, received_.owner());
        // A payload that cannot be decoded is skipped and the loop goes on. Payloads behind a
        // VERIFY are still decoded, which moves the reader to the end, but are not kept.
        if (!payload || verified)
            continue;
        verified = payload->type() == Payload::VERIFY;
        payloads_.push_back(std::move(payload));
        kept = true;
    }
    // The total now describes the kept payloads, so it can be smaller than the received size when
    // some were skipped. If none was kept, the announced length stays.
    if (kept)
        header_.setTotalLength(length());
    return true;
}

// Counts the hash bytes that the VERIFY payload's length includes but that are not yet written
// when encode checks the size. For a 36-byte VERIFY with a 4-byte head this is 32.
size_t Packet::reservedVerifyBytes() const
{
    std::shared_ptr<Payload> verify = payloads_.getVerify();
    if (!verify || verify->length() < Payload::headLength)
        return 0;
    return verify->length() - Payload::headLength;
}

// On each failure the writer goes back to where it began, so the caller never continues behind a
// partial packet.
bool Packet::encode(OBuffer& out)
{
    const uint8_t* start = out.getPos();
    if (!header_.encode(out)) {
        out.goBack(start);
        ZLOG_ERROR << "cannot encode header";
        return false;
    }
    if (!payloads_.encode(out)) {
        out.goBack(start);
        ZLOG_ERROR << "cannot encode paylaods";
        return false;
    }
    const size_t used = static_cast<size_t>(out.getPos() - start) + reservedVerifyBytes();
    // Catches a payload whose encoded size differs from its length(). A 16-byte header with a
    // 36-byte VERIFY writes 20 bytes, and the 32 reserved ones bring it to the announced 52.
    if (used != header_.length()) {
        out.goBack(start);
        ZLOG_ERROR << "used(" << used << ") != len(" << header_.length() << ")";
        return false;
    }
    state_ = ENCODED;
    return true;
}

bool Packet::encode()
{
    // Insert all payloads before the first encode, since an encoded packet keeps its buffer as it
    // is.
    if (state_ == ENCODED)
        return true;
    // The size includes the hash bytes of a VERIFY payload, which leaves insertVerification room
    // to append them.
    out_ = PacketBufferPool::take(length());
    return encode(*out_);
}

std::shared_ptr<OBufferOwner> Packet::getEncodedBuffer()
{
    return encode() ? out_ : std::shared_ptr<OBufferOwner>();
}

// Call after a successful encode: the write cursor of out_ then stands behind the VERIFY head,
// where the hash belongs. The payload object receives the same hash, so both forms agree.
bool Packet::insertVerification(const KeyedHash& hash)
{
    std::shared_ptr<Payload> verify = payloads_.getVerify();
    if (!out_ || !verify || !verify->insertVerification(hash.string(), hash.size()))
        return false;
    return out_->write(hash.string(), hash.size());
}

bool Packet::verifySharedIntegrity(const boost::shared_ptr<CryptoContext>& context) const
{
    if (!received_ || !context)
        return false;
    return context->verifySharedIntegrity(context->dataCode_, received_.data(), received_.size()) >=
           0;
}

size_t Packet::length() const { return header_.calculateHeaderLength() + payloads_.length(); }

// Changes the value only. The co field reaches the wire only if the header's co flag is already
// set.
void Packet::setCO(uint64_t co)
{
    header_.nsi().co = co;
    reencodeHeader();
}

void Packet::setSequence(uint16_t sequence)
{
    header_.setSequence(sequence);
    reencodeHeader();
}

void Packet::reencodeHeader()
{
    if (state_ != ENCODED || !out_)
        return;
    // A separate writer starts at the front and leaves the cursor of out_ alone. The two setters
    // do not touch the flags, so the header keeps its length and the payload bytes behind it stay
    // intact.
    OBuffer headerBytes(out_->start(), out_->size());
    header_.encode(headerBytes);
}

bool Packet::isValid() const
{
    if (state_ == DECODED)
        return payloads_.isValid();
    ZLOG_AT(LogMask::log) << "Packet state != DECODED";
    return false;
}

bool Packet::isEncodable() const { return state_ == ENCODABLE && payloads_.isEncodable(); }

const uint8_t* Packet::getIBufPtr() const { return received_ ? received_.data() : nullptr; }

size_t Packet::getIBufLen() const { return received_.size(); }

// Reads the total length without decoding a packet; 0 means that the bytes do not hold a whole
// one. Length bytes 0x01 0x2C give 300, returned if count is at least 300. Extra bytes are allowed
// here, while Header::decode needs an exact fit.
uint16_t Packet::lengthFromBuffer(const uint8_t* bytes, size_t count)
{
    if (count < Header::fixedLength)
        return 0;
    const uint16_t length =
        static_cast<uint16_t>(bytes[totalLengthOffset] << 8 | bytes[totalLengthOffset + 1]);
    return length <= count ? length : 0;
}

const char* Packet::stateName(int state)
{
    switch (state) {
    case ENCODABLE: return "ENCODABLE";
    case ENCODED: return "ENCODED";
    case DECODED: return "DECODED";
    case DECODE_ERROR: return "DECODE_ERROR";
    default: return "UNKNOWN";
    }
}

namespace {

// 2 with verb2, 1 with verb1, else 0.
int printDetail()
{
    if (Log::enabled(Log::PROTOCOL, LogMask::verb2))
        return 2;
    return Log::enabled(Log::PROTOCOL, LogMask::verb1) ? 1 : 0;
}

} // namespace

std::ostream& Packet::print(std::ostream& os) const
{
    const int detail = printDetail();
    os << header_ << " S=" << stateName();
    const size_t computed = length();
    const size_t announced = header_.length();
    // Before readPayloads only the header is counted, and that difference is normal: announced 60
    // and computed 16 print nothing extra, while 60 and 40 print PL=40.
    const bool payloadsUnread = announced > computed && computed == header_.calculateHeaderLength();
    if (computed != announced && !payloadsUnread)
        os << "  PL=" << computed;
    if (detail == 0)
        return os;
    os << "\n" << payloads_;
    if (detail == 2)
        printEncoded(os);
    return os;
}

void Packet::printEncoded(std::ostream& os) const
{
    const uint8_t* bytes = nullptr;
    size_t count = 0;
    // The output buffer takes precedence, so a received packet that was encoded again shows what
    // would be sent.
    if (out_) {
        bytes = out_->start();
        count = out_->used() != 0 ? out_->used() : out_->size();
    } else if (received_) {
        bytes = received_.data();
        count = received_.size();
    }
    if (count == 0)
        return;
    os << "-------- Encoded: --------\n" << BufPH(bytes, count, 0);
}

std::ostream& operator<<(std::ostream& os, const Packet& packet) { return packet.print(os); }

} // namespace zarvo
