// The header in front of every packet: session id, packet type, version,
// retransmission counter, flags, sequence number, total length and the
// optional controller part and tag.
#pragma once

#include "comm/packet/nsi.h"
#include "util/buffer.h"

#include <cstddef>
#include <cstdint>
#include <ostream>

namespace zarvo {

class Header
{
public:
    typedef uint8_t type_t;
    enum : type_t {
        SP_ATTACH = 1,
        SP_AUTH = 2,
        SP_ALIVE = 3,
        SP_DETACH = 4,
        CP_REQ_SP = 11,
        CP_CONN_SP = 12,
        CP_DISC_SP = 13,
        GW_CONN = 21,
        DATA = 22,
        GW_CONN_U = 23,
        PROBE = 30,
        STATS = 31,
        U_INVITE = 128,
        U_ATTACH = 129,
        U_ALIVE = 130,
        U_CONNECT = 131,
        U_DEBUG = 132,
        U_PUSH = 133,
        U_VERIFY_PSK = 134,
        U_CONNECT_PSK = 135
    };

    static constexpr uint8_t responseFlag = 0x01;
    static constexpr uint8_t exceptionFlag = 0x02;
    static constexpr uint8_t tagFlag = 0x40;
    static constexpr uint8_t coFlag = 0x80;

    static constexpr uint8_t currentVersion = 2;
    static constexpr size_t fixedLength = 16;

    // Every field zero. Inline: a header is made per received packet.
    Header() = default;
    // The header of an outgoing packet; the type decides whether it carries co or a tag.
    Header(type_t type, uint16_t sequence, uint8_t version, uint16_t tag);

    // Needs the reader to hold exactly this one packet; on false the reader is unchanged.
    bool decode(const IBuffer& in);
    // The optional fields follow the flags only.
    bool encode(OBuffer& out) const;
    size_t calculateHeaderLength() const;

    NSI& nsi() { return nsi_; }
    const NSI& nsi() const { return nsi_; }
    type_t type() const { return type_; }
    uint8_t version() const { return version_; }
    uint8_t flags() const { return flags_; }
    uint16_t sequence() const { return sequence_; }
    uint16_t tag() const { return tag_; }
    uint16_t length() const { return totalLength_; }

    uint8_t getRetrans() const { return retrans_ & retransCounterMask; }
    uint8_t retrans() const { return getRetrans(); }
    // The whole byte, reserved bits included.
    uint8_t retransByte() const { return retrans_; }
    void setVersion(uint8_t version) { version_ = version; }
    // Replaces the counter bits only; the reserved bits stay as they are.
    void setRetrans(uint8_t n)
    {
        retrans_ = uint8_t((retrans_ & ~retransCounterMask) | (n & retransCounterMask));
    }
    void setTotalLength(size_t length) { totalLength_ = static_cast<uint16_t>(length); }
    void modifyFlags(uint8_t set, uint8_t clear) { flags_ = uint8_t((flags_ & ~clear) | set); }
    void resetFlags(uint8_t value) { flags_ = value; }

    // "Unknown" for values without a name.
    static const char* typeName(type_t type);
    const char* strtype() const { return typeName(type_); }
    const char* strreqrsp() const { return (flags_ & responseFlag) ? "Response" : "Request"; }

    static bool isVersionValidInitiator(int version);
    static bool isVersionValidResponder(int version);
    static bool isVersionCurrent(int version) { return version == currentVersion; }

private:
    static constexpr uint8_t retransCounterMask = 0x07;

    NSI nsi_;
    type_t type_ = 0;
    uint8_t version_ = 0;
    uint8_t retrans_ = 0;
    uint8_t flags_ = 0;
    uint16_t sequence_ = 0;
    uint16_t totalLength_ = 0;
    uint16_t tag_ = 0;
};

// The long one-line form used by packet logs, without a line end.
std::ostream& operator<<(std::ostream& os, const Header& header);

} // namespace zarvo
