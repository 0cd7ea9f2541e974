/*
 * Gives payloads their shared behaviour and keeps them in an ordered list. The base class holds
 * the header fields and a state, and answers content queries with false, zero or an empty pointer,
 * so a caller may ask a payload for content it does not carry and test the result. The list adds
 * up lengths, encodes in order and searches by type, looking inside CRYPTO payloads through their
 * own getPayload. PayloadUnknown keeps the bytes of a type that has no decoder, so that they can
 * still be printed.
 */
#include "comm/packet/payload.h"

#include "base/log.h"

#include <algorithm>
#include <iomanip>
#include <sstream>

ZARVO_LOG_MODULE(PROTOCOL);

namespace zarvo {

namespace {

// Indexed by code - Payload::firstKnownType. The protocol leaves PING,
// SYSLOG_CONFIG, GWWS and FINGERPRINT unnamed.
const char* const knownTypeNames[] = {
    "CERT",          "SP_ID",           "NONCE",           "NONCE_ID",         "NOTIFY",
    "IPX",           "CRYPTO",          "VERIFY",          "GW",               "EP",
    "VERSION",       "CAPABILITY",      "PIGGY",           "WINDOW",           "TIME",
    "CP_ID",         "DESCR",           "SACK",            "STATS",            "CONNECT_STATS",
    "RENDEZVOUS_STATS", "CONNECTION_STATS", "ATTACH_STATS", "UNKNOWN",         "UNKNOWN",
    "UNKNOWN",       "SYSTEM_INFO",     "UNKNOWN",         "PUSH",             "PUSH_DATA",
    "STREAM_STATS",  "BASESTATION_AUTH", "CONNECTION_INFO", "RANDOM",          "KEY_ID"};

// Checks the count only: two swapped names would still compile, so a new code needs its name at
// the matching position.
static_assert(sizeof knownTypeNames / sizeof knownTypeNames[0] ==
                  Payload::lastKnownType - Payload::firstKnownType + 1,
              "one name per known payload type");

// Indexed by the state value itself, so the order must follow the state enumeration.
const char* const stateNames[] = {"CREATED",      "ENCODABLE",      "DECODED",
                                  "DECODE_ENCRYPTED", "DECODE_ERROR", "DECODE_UNKNOWN",
                                  "DECODE_UNKNOWN_OPTIONAL"};

} // namespace

// The header's length field has 16 bits, so the caller must pass a length of at most 65535.
Payload::Payload(type_t type, uint8_t flags, size_t length, int state)
    : type_(type), flags_(flags), length_(static_cast<uint16_t>(length)), state_(state)
{
}

// Starts in DECODE_ERROR, so the payload counts as neither valid nor encodable until a later step
// sets another state.
Payload::Payload() : type_(0), flags_(0), length_(0), state_(DECODE_ERROR) {}

bool Payload::isEncodable() const { return state_ == ENCODABLE; }
bool Payload::isValid() const { return state_ == DECODED; }
// From here on the base versions refuse and leave their output arguments untouched, so a caller
// may read those only after true.
bool Payload::insertPayload(std::shared_ptr<Payload>) { return false; }
size_t Payload::length() const { return length_; }
std::shared_ptr<Certificate> Payload::getCert() const { return {}; }
bool Payload::getNonce(size_t*, const uint8_t**) const { return false; }
bool Payload::getNonceId(uint32_t*, size_t*, const uint8_t**) const { return false; }
bool Payload::getNotification(uint32_t*, size_t*, const uint8_t**) const { return false; }
bool Payload::getPiggyback(uint32_t*, size_t*, const uint8_t**) const { return false; }
bool Payload::getSPId(int&, std::string&) const { return false; }
bool Payload::getCPId(int&, std::string&) const { return false; }
bool Payload::getDescr(uint8_t&, std::vector<uint8_t>&) const { return false; }
bool Payload::getIPX(IPXdata*, const uint8_t**, size_t*) const { return false; }
bool Payload::getSeq(uint32_t&) const { return false; }
bool Payload::getFlag(bool&, uint8_t) const { return false; }
bool Payload::getPnsId(uint16_t&) const { return false; }
bool Payload::getGW(boost::asio::ip::tcp::endpoint*, uint32_t*, GatewayConnectionId*) const
{
    return false;
}
bool Payload::getEP(boost::asio::ip::tcp::endpoint*) const { return false; }
bool Payload::getEP(boost::asio::ip::udp::endpoint*) const { return false; }
bool Payload::getVersion(ProgramVersion&) const { return false; }
bool Payload::getCapabilities(PeerCapability&) const { return false; }
bool Payload::getCode(CryptoContext::code_t&) const { return false; }
bool Payload::getPurpose(uint8_t&) const { return false; }
bool Payload::getDataType(uint8_t&) const { return false; }
bool Payload::getWindowInfo(const uint8_t**, size_t*) const { return false; }
bool Payload::getTimeType(int&) const { return false; }
bool Payload::getTime(int64_t&) const { return false; }
bool Payload::getVerification(const uint8_t**, size_t*) const { return false; }
bool Payload::insertVerification(const uint8_t*, size_t) { return false; }
std::shared_ptr<Payload> Payload::getPayload(type_t, int, int&) const { return {}; }
size_t Payload::getNumPayloads() const { return 0; }
bool Payload::decrypt(const boost::shared_ptr<CryptoContext>&) { return false; }

// Leaves state_ alone: filling in the header does not make a payload valid.
void Payload::setHead(type_t type, uint8_t flags, uint16_t length)
{
    type_ = type;
    flags_ = flags;
    length_ = length;
}

// The code firstKnownType + 6 gives CRYPTO; codes outside the range share the name UNKNOWN with
// the unnamed ones inside it.
const char* Payload::typeName(type_t type)
{
    if (type < firstKnownType || type > lastKnownType)
        return "UNKNOWN";
    return knownTypeNames[type - firstKnownType];
}

const char* Payload::stateName(int state)
{
    if (state < CREATED || state > DECODE_UNKNOWN_OPTIONAL)
        return "UNKNOWN";
    return stateNames[state];
}

// Returns false in every case, so that a failed encode can undo its writes and report the failure
// in one return statement.
bool Payload::rollBack(OBuffer& out, const uint8_t* start)
{
    out.goBack(start);
    return false;
}

// Writing stops at the first field that does not fit, and the writer then goes back to start, so
// no partial header stays behind.
bool Payload::encodeHeader(OBuffer& out) const
{
    const uint8_t* start = out.getPos();
    // Flags outside sentFlagsMask stay local to this object, though printHeader can still show
    // them.
    if (out.write(type_) && out.write(uint8_t(flags_ & sentFlagsMask)) &&
        out.write(static_cast<uint16_t>(length())))
        return true;
    return rollBack(out, start);
}

void Payload::printHeader(std::ostream& os, const std::string& name) const
{
    os << "---- Payload : " << name << " l=" << length() << (isOptional() ? " f=O" : " f=-");
    // The top bit alone prints nothing here: flags 0x80 add no parenthesis, while 0x81 adds (81).
    if ((flags_ & 0x7F) != 0)
        os << " (" << std::hex << unsigned(flags_) << std::dec << ")";
    os << " s=" << stateName() << "\n";
}

// For n = 100 this gives 16 by default, 32 with verb1 and 100 with verb2; n = 20 with verb1 gives
// 20.
size_t Payload::dumpLength(size_t n, bool verb1, bool verb2)
{
    const size_t shortDump = 16;
    const size_t longDump = 32;
    if (n <= shortDump || verb2)
        return n;
    if (verb1)
        return std::min(n, longDump);
    return shortDump;
}

void Payload::printDataExtract(std::ostream& os, const char* label, const uint8_t* bytes, size_t n,
                               bool verb1, bool verb2)
{
    // Prints the full count even when the dump below is cut: 40 bytes without verbosity show 40
    // and then the first 16.
    os << label << n << (n <= 16 ? ") " : "\n");
    os << BufPH(bytes, dumpLength(n, verb1, verb2), 0);
}

// Refusing an empty pointer matters because the loops below dereference each entry without a
// check.
bool Payloads::push_back(std::shared_ptr<Payload> payload)
{
    if (!payload)
        return false;
    list_.push_back(std::move(payload));
    return true;
}

// Compares pointers, not contents, and removes the first match only; a payload inside a CRYPTO
// payload is not found.
bool Payloads::removePayload(const std::shared_ptr<Payload>& payload)
{
    auto found = std::find(list_.begin(), list_.end(), payload);
    if (found == list_.end())
        return false;
    list_.erase(found);
    return true;
}

bool Payloads::isEncodable() const
{
    // An empty list counts as encodable.
    return std::all_of(list_.begin(), list_.end(),
                       [](const std::shared_ptr<Payload>& p) { return p->isEncodable(); });
}

bool Payloads::isValid() const
{
    // Stops at the first invalid payload, so one warning is logged however many are bad; an empty
    // list is valid.
    for (const auto& payload : list_) {
        if (!payload->isValid()) {
            ZLOG_WARN << "Payload invalid, type: '" << unsigned(payload->type()) << "'";
            return false;
        }
    }
    return true;
}

size_t Payloads::length() const
{
    size_t total = 0;
    for (const auto& payload : list_)
        total += payload->length();
    return total;
}

// On failure the payloads already written stay in the writer, so restoring its position is left to
// the caller.
bool Payloads::encode(OBuffer& out) const
{
    for (const auto& payload : list_) {
        if (!payload->encode(out))
            return false;
    }
    return true;
}

// The index counts matches in list order, those inside CRYPTO payloads included. With NOTIFY,
// CRYPTO holding two NOTIFY, then NOTIFY, index 2 asks the CRYPTO payload for its index 1, and
// index 3 passes over it and returns the last one. Asking for CRYPTO itself does not look inside.
std::shared_ptr<Payload> Payloads::getPayload(Payload::type_t type, int index,
                                              std::shared_ptr<Payload>& container,
                                              int* count) const
{
    int found = 0;
    if (index >= 0) {
        for (auto it = list_.begin(); it != list_.end() && found <= index; ++it) {
            const std::shared_ptr<Payload>& payload = *it;
            if (payload->type() == type) {
                if (found == index) {
                    // An empty container tells the caller that the payload stands directly in the
                    // list.
                    container.reset();
                    return payload;
                }
                ++found;
            } else if (payload->type() == Payload::CRYPTO) {
                // Must start at 0, as the base getPayload leaves the count unset.
                int inside = 0;
                std::shared_ptr<Payload> inner = payload->getPayload(type, index - found, inside);
                if (inner) {
                    container = payload;
                    return inner;
                }
                // On a miss, the matches inside still use up part of the index.
                found += inside;
            }
        }
    }
    // Written only when nothing is returned; a negative index reports 0.
    if (count)
        *count = found;
    return {};
}

// A VERIFY payload counts only in last place; one further forward is ignored.
std::shared_ptr<Payload> Payloads::getVerify() const
{
    if (list_.empty() || list_.back()->type() != Payload::VERIFY)
        return {};
    return list_.back();
}

// Returns the address of the list's own pointer, or of nested for a payload inside CRYPTO. The
// result is therefore usable only while the list and nested stay unchanged. A search through a
// CRYPTO payload without a match leaves nested empty.
const std::shared_ptr<Payload>* Payloads::firstOfType(Payload::type_t type,
                                                      std::shared_ptr<Payload>& nested) const
{
    for (const auto& payload : list_) {
        if (payload->type() == type)
            return &payload;
        if (payload->type() == Payload::CRYPTO) {
            int inside = 0;
            nested = payload->getPayload(type, 0, inside);
            if (nested)
                return &nested;
        }
    }
    return nullptr;
}

std::ostream& operator<<(std::ostream& os, const Payloads& payloads)
{
    for (const auto& payload : payloads)
        payload->print(os);
    return os;
}

PayloadUnknown::PayloadUnknown(const IBuffer& body)
{
    body.read(body_, body.free());
    // Replaces the DECODE_ERROR of the default base constructor; isValid stays false unless the
    // state becomes DECODE_UNKNOWN_OPTIONAL.
    state_ = DECODE_UNKNOWN;
}

bool PayloadUnknown::isEncodable() const { return false; }
// Lets a list with an unknown optional payload pass Payloads::isValid, while any other unknown
// payload fails it.
bool PayloadUnknown::isValid() const { return state_ == DECODE_UNKNOWN_OPTIONAL; }
bool PayloadUnknown::encode(OBuffer&) const { return false; }

std::ostream& PayloadUnknown::print(std::ostream& os) const
{
    std::ostringstream name;
    // Built in a separate stream so that the hex base and zero fill do not carry over to os; type
    // 5 gives 0x05.
    name << "Unknown (0x" << std::hex << std::setw(2) << std::setfill('0') << unsigned(type_) << ")";
    printHeader(os, name.str());
    os << "Size         : " << body_.size() << "\n";
    os << "Data         : \n" << BufPH(body_.data(), body_.size(), 0);
    return os;
}

} // namespace zarvo
