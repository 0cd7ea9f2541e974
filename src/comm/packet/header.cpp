/*
 * Decides which optional fields an outgoing header carries, checks protocol versions and prints
 * headers for the log. The constructor turns the packet type into flags, and the flags alone then
 * determine the header length.
 */
#include "comm/packet/header.h"

#include "base/configuration.h"

namespace zarvo {

namespace {

// Bit n is set for each packet type n up to 30 whose built header carries co.
constexpr uint32_t typesWithCo = 0x40A0381E;
constexpr Header::type_t lastTypeWithCoRule = 30;

bool carriesCo(Header::type_t type)
{
    // The range test must come first, because shifting a 32-bit value by 32 or more is undefined;
    // U_CONNECT (131) stops there. Within range, GW_CONN (21) finds its bit set and DATA (22) does
    // not.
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
    // Needs the flags in place: 16 bytes plain, 24 with co, 18 with a tag. Payloads are not
    // counted yet; Packet raises the total as they are added.
    setTotalLength(calculateHeaderLength());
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
    // Tests the whole byte but prints the counter, so a byte of 0x08 shows as r=0 and reveals that
    // a reserved bit is set.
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
    // The mask covers the four flag bits that have no letter above; if one is set, the whole flag
    // byte is printed.
    if (flags & 0x3c)
        os << " 0x" << unsigned(flags);
    // DATA shows its tag even when it is zero. Hex output is still on here, and the return
    // restores decimal.
    if (header.tag() != 0 || (flags & Header::tagFlag) || header.type() == Header::DATA)
        os << " t=0x" << header.tag();
    return os << std::dec;
}

} // namespace zarvo
