/*
 * Handles the payloads whose body is a byte string, either alone or behind a 32-bit number.
 * PayloadNonce owns the string and computes the length; PayloadNonceId puts id_ in front of it,
 * and PayloadNotify and PayloadPiggy reuse that layout with their own type and printing.
 * Constructors from values hand their type down to one protected PayloadNonce constructor.
 * Constructors from a body all end in readString, the one place here that sets DECODED, so any
 * field in front must be read before it is called.
 */
#include "comm/packet/payloadnonce.h"

#include "base/log.h"
#include "comm/packet/decode_log_scope.h"

#include <iomanip>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {

// Size of id_ on the wire, passed down as fixedFields so that the length includes it.
const size_t idLength = 4;

// Either output may be null and is then skipped, so a caller can ask for the size alone.
void handOut(const std::vector<uint8_t>& string, const uint8_t* pointer, size_t* n,
             const uint8_t** bytes)
{
    if (n)
        *n = string.size();
    if (bytes)
        *bytes = pointer;
}

} // namespace

PayloadNonce::PayloadNonce(size_t n, const uint8_t* bytes) : PayloadNonce(NONCE, 0, n, bytes) {}

// The length covers the head, the fields in front of the string and the string itself. A NONCE_ID
// with 16 bytes gives headLength + 4 + 16; with null bytes n is ignored, giving headLength + 4.
PayloadNonce::PayloadNonce(type_t type, size_t fixedFields, size_t n, const uint8_t* bytes)
    : Payload(type, 0, headLength + fixedFields + (bytes ? n : 0), ENCODABLE)
{
    if (bytes && n > 0)
        bytes_.assign(bytes, bytes + n);
}

PayloadNonce::PayloadNonce(const IBuffer& body) { readString(body); }

// Takes all that is left of the body, so nothing can follow the string on the wire.
void PayloadNonce::readString(const IBuffer& body)
{
    if (!body.read(bytes_, body.free())) {
        ZLOG_DECODE_AT(LogMask::user1) << "Can't read Nonce";
        return;
    }
    state_ = DECODED;
}

bool PayloadNonce::encode(OBuffer& out) const
{
    const uint8_t* start = out.getPos();
    if (encodeHeader(out) && out.write(bytes_))
        return true;
    return rollBack(out, start);
}

bool PayloadNonce::getNonce(size_t* n, const uint8_t** bytes) const
{
    // The caller gets a pointer into bytes_, which is valid only as long as this payload.
    handOut(bytes_, stringBytes(), n, bytes);
    return true;
}

// Returns a copy, which unlike the pointer from getNonce may outlive the payload.
PayloadNonce::operator boost::optional<std::vector<uint8_t>>() const { return bytes_; }

void PayloadNonce::printString(std::ostream& os) const
{
    if (bytes_.empty())
        os << "none\n";
    else
        os << BufPH(bytes_.data(), bytes_.size(), 0);
}

std::ostream& PayloadNonce::print(std::ostream& os) const
{
    printHeader(os, "NONCE");
    printString(os);
    return os;
}

// The layout is that of a nonce and only the type differs. Printing is inherited too, so it also
// passes the label NONCE.
PayloadRandom::PayloadRandom(size_t n, const uint8_t* bytes) : PayloadNonce(RANDOM, 0, n, bytes) {}

PayloadKeyId::PayloadKeyId(size_t n, const uint8_t* bytes) : PayloadNonce(KEY_ID, 0, n, bytes) {}

PayloadNonceId::PayloadNonceId(uint32_t id, size_t n, const uint8_t* bytes)
    : PayloadNonceId(NONCE_ID, id, n, bytes)
{
}

PayloadNonceId::PayloadNonceId(type_t type, uint32_t id, size_t n, const uint8_t* bytes)
    : PayloadNonce(type, idLength, n, bytes), id_(id)
{
}

// Starts from the default PayloadNonce constructor on purpose of order: the one that takes a body
// would read the id bytes as part of the string.
PayloadNonceId::PayloadNonceId(const IBuffer& body)
{
    if (body.read(id_))
        readString(body);
}

// Can't build on PayloadNonce::encode, which writes the string directly after the head, while the
// id has to go between them. NOTIFY and PIGGY inherit this version.
bool PayloadNonceId::encode(OBuffer& out) const
{
    const uint8_t* start = out.getPos();
    if (encodeHeader(out) && out.write(id_) && out.write(bytes_))
        return true;
    return rollBack(out, start);
}

bool PayloadNonceId::getNonceId(uint32_t* id, size_t* n, const uint8_t** bytes) const
{
    if (id)
        *id = id_;
    handOut(bytes_, stringBytes(), n, bytes);
    return true;
}

std::ostream& PayloadNonceId::print(std::ostream& os) const
{
    printHeader(os, "NONCE_ID");
    os << "Nonce Id     : " << id_ << "\n";
    os << "Nonce (len=" << std::setw(2) << bytes_.size() << "):\n";
    printString(os);
    return os;
}

PayloadNotify::PayloadNotify(uint32_t code, size_t n, const uint8_t* bytes)
    : PayloadNotify(NOTIFY, code, n, bytes)
{
}

PayloadNotify::PayloadNotify(type_t type, uint32_t code, size_t n, const uint8_t* bytes)
    : PayloadNonceId(type, code, n, bytes)
{
}

bool PayloadNotify::getNotification(uint32_t* code, size_t* n, const uint8_t** bytes) const
{
    // The notification code is held in id_, so the id getter serves as it is.
    return getNonceId(code, n, bytes);
}

const char* PayloadNotify::codeName(uint32_t code)
{
    // A new code needs a case here as well as in the enum. Until then it yields null, as 6 or
    // 0x800E do now, and print shows it as Unknown with its number.
    switch (code) {
    case ATTACH_OK: return "ATTACH_OK";
    case ATTACH_CLOSE: return "ATTACH_CLOSE";
    case MICRO_ACK: return "MICRO_ACK";
    case MICRO_CLOSED: return "MICRO_CLOSED";
    case MICRO_NO_ANSWER: return "MICRO_NO_ANSWER";
    case ERROR: return "ERROR";
    case ERROR_UNKNOWN_SERVER: return "ERROR_UNKNOWN_SERVER";
    case ERROR_SP_CERTIFICATE: return "ERROR_SP_CERTIFICATE";
    case ERROR_CP_CERTIFICATE: return "ERROR_CP_CERTIFICATE";
    case ERROR_CP_ACCESS: return "ERROR_CP_ACCESS";
    case ERROR_PROTOCOL_VERSION: return "ERROR_PROTOCOL_VERSION";
    case ERROR_BAD_CERT_ID: return "ERROR_BAD_CERT_ID";
    case ERROR_UNKNOWN_MICRO: return "ERROR_UNKNOWN_MICRO";
    case ERROR_ENCR_MISMATCH: return "ERROR_ENCR_MISMATCH";
    case ERROR_BUSY_MICRO: return "ERROR_BUSY_MICRO";
    case ERROR_MICRO_REQ_ERR: return "ERROR_MICRO_REQ_ERR";
    case ERROR_MICRO_REATTACHING: return "ERROR_MICRO_REATTACHING";
    case ERROR_MICRO_SELF_SIGNED: return "ERROR_MICRO_SELF_SIGNED";
    case ERROR_CP_ACCESS_BS: return "ERROR_CP_ACCESS_BS";
    default: return nullptr;
    }
}

std::ostream& PayloadNotify::print(std::ostream& os) const
{
    printHeader(os, "NOTIFY");
    os << "Notification : ";
    if (const char* name = codeName(id_))
        os << name;
    else
        os << "Unknown(" << id_ << ")";
    if (bytes_.empty())
        return os << " (no data)\n";
    printDataExtract(os, " data(", bytes_.data(), bytes_.size(),
                     ZARVO_LOG_HANDLE.enabledRecord(LogMask::verb1) != nullptr,
                     ZARVO_LOG_HANDLE.enabledRecord(LogMask::verb2) != nullptr);
    return os;
}

// The piggyback id takes the place of the notification code. As getNotification is inherited and
// returns true here too, a caller must tell the two kinds apart by type.
PayloadPiggy::PayloadPiggy(uint32_t id, size_t n, const uint8_t* bytes)
    : PayloadNotify(PIGGY, id, n, bytes)
{
}

bool PayloadPiggy::getPiggyback(uint32_t* id, size_t* n, const uint8_t** bytes) const
{
    return getNonceId(id, n, bytes);
}

std::ostream& PayloadPiggy::print(std::ostream& os) const
{
    printHeader(os, "PIGGY");
    // Printed as a plain number: an id of 1 shows as 1, where PayloadNotify::print would show
    // ATTACH_OK.
    os << "PiggyID      : " << id_ << "\n";
    os << "Piggy. data  : ";
    if (bytes_.empty())
        return os << "none\n";
    os << "length: " << std::setw(2) << bytes_.size() << ":\n";
    return os << BufPH(bytes_.data(), bytes_.size(), 0);
}

} // namespace zarvo
