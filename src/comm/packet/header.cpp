#include "comm/packet/header.h"

#include "base/configuration.h"

namespace zarvo {

namespace {

// Bit n is set for each packet type n up to 30 whose built header carries co.
constexpr uint32_t typesWithCo = 0x40A0381E;
constexpr Header::type_t lastTypeWithCoRule = 30;

bool carriesCo(Header::type_t type)
{
    return type <= lastTypeWithCoRule && ((typesWithCo >> type) & 1u) != 0;
}

bool matchesConfigured(int version, uint8_t configured)
{
    // 0 means "not configured": the current version applies.
    int expected = configured == 0 ? Header::currentVersion : configured;
    return version == expected;
}

} // namespace

Header::Header(type_t type, uint16_t sequence, uint8_t version, uint16_t tag)
    : type_(type), version_(version), sequence_(sequence)
{
    if (carriesCo(type)) {
        flags_ = coFlag;
    } else if (type == DATA && tag != 0) {
        tag_ = tag;
        flags_ = tagFlag;
    }
    setTotalLength(calculateHeaderLength());
}

size_t Header::calculateHeaderLength() const
{
    size_t length = fixedLength;
    if (flags_ & coFlag)
        length += sizeof(uint64_t);
    if (flags_ & tagFlag)
        length += sizeof(uint16_t);
    return length;
}

// Both codecs work through a reader or writer of their own over the caller's
// bytes and move the caller's cursor once at the end. A byte store can alias
// any object the compiler cannot see the whole of, so with the caller's
// object it reloads and stores the cursor around every field; a local one
// stays in a register. The caller's reader is left unchanged on failure
// without a step back.
bool Header::decode(const IBuffer& in)
{
    const IBuffer fields(in.getPos(), in.free());
    // One size check for the whole header, so that the per-packet path reads unchecked.
    if (fields.free() < fixedLength) {
        *this = Header();
        return false;
    }
    // Every other field is read below; these two only when the flags say so.
    nsi_.co = 0;
    tag_ = 0;
    fields.iRead(nsi_.cp);
    fields.iRead(nsi_.sp);
    fields.iRead(type_);
    fields.iRead(version_);
    fields.iRead(retrans_);
    fields.iRead(flags_);
    fields.iRead(sequence_);
    fields.iRead(totalLength_);
    if (totalLength_ != fields.size() || fields.free() < calculateHeaderLength() - fixedLength)
        return false;
    if (flags_ & coFlag)
        fields.iRead(nsi_.co);
    if (flags_ & tagFlag)
        fields.iRead(tag_);
    in.iSkip(fields.used());
    return true;
}

bool Header::encode(OBuffer& out) const
{
    const size_t length = calculateHeaderLength();
    if (out.free() < length)
        return false;
    OBuffer fields(out.getPos(), length);
    fields.iWrite(nsi_.cp);
    fields.iWrite(nsi_.sp);
    fields.iWrite(type_);
    fields.iWrite(version_);
    fields.iWrite(retrans_);
    fields.iWrite(flags_);
    fields.iWrite(sequence_);
    fields.iWrite(totalLength_);
    if (flags_ & coFlag)
        fields.iWrite(nsi_.co);
    if (flags_ & tagFlag)
        fields.iWrite(tag_);
    out.iSkip(length);
    return true;
}

const char* Header::typeName(type_t type)
{
    switch (type) {
    case SP_ATTACH: return "SP_ATTACH";
    case SP_AUTH: return "SP_AUTH";
    case SP_ALIVE: return "SP_ALIVE";
    case SP_DETACH: return "SP_DETACH";
    case CP_REQ_SP: return "CP_REQ_SP";
    case CP_CONN_SP: return "CP_CONN_SP";
    case CP_DISC_SP: return "CP_DISC_SP";
    case GW_CONN: return "GW_CONN";
    case DATA: return "DATA";
    case GW_CONN_U: return "GW_CONN_U";
    case PROBE: return "PROBE";
    case STATS: return "STATS";
    case U_INVITE: return "U_INVITE";
    case U_ATTACH: return "U_ATTACH";
    case U_ALIVE: return "U_ALIVE";
    case U_CONNECT: return "U_CONNECT";
    case U_DEBUG: return "U_DEBUG";
    case U_PUSH: return "U_PUSH";
    default: return "Unknown";
    }
}

bool Header::isVersionValidInitiator(int version)
{
    return matchesConfigured(version, Configuration::instance->protocolInitiatorVersion(false));
}

bool Header::isVersionValidResponder(int version)
{
    return matchesConfigured(version, Configuration::instance->protocolResponderVersion(false));
}

std::ostream& operator<<(std::ostream& os, const Header& header)
{
    os << "==== Packet  : " << header.strtype() << " " << header.strreqrsp() << " L=" << header.length()
       << " " << header.nsi() << " l=" << header.calculateHeaderLength()
       << " v=" << unsigned(header.version()) << " s=" << header.sequence();
    if (header.retransByte() != 0)
        os << " r=" << unsigned(header.getRetrans());
    const uint8_t flags = header.flags();
    os << " f=";
    if (flags & Header::responseFlag)
        os << "R";
    if (flags & Header::exceptionFlag)
        os << "E";
    if (flags & Header::tagFlag)
        os << "T";
    if (flags & Header::coFlag)
        os << "N";
    os << std::hex;
    if (flags & 0x3c)
        os << " 0x" << unsigned(flags);
    if (header.tag() != 0 || (flags & Header::tagFlag) || header.type() == Header::DATA)
        os << " t=0x" << header.tag();
    return os << std::dec;
}

} // namespace zarvo
