// The header in front of every packet: session id, packet type, version,
// retransmission counter, flags, sequence number, total length and the
// optional controller part and tag.
#pragma once

#include "comm/packet/nsi.h"
#include "util/buffer.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <type_traits>

#include <boost/endian/conversion.hpp>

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
    // Inline, with encode: both run for every packet.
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
    void setSequence(uint16_t sequence) { sequence_ = sequence; }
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
    // Type to flags, then sequence and total length: the eight bytes between
    // the session ids and the optional fields.
    static constexpr size_t wordFieldsLength = 8;

    void readWordFields(const uint8_t* wire);
    void writeWordFields(uint8_t* wire) const;

    NSI nsi_;
    type_t type_ = 0;
    uint8_t version_ = 0;
    uint8_t retrans_ = 0;
    uint8_t flags_ = 0;
    uint16_t sequence_ = 0;
    uint16_t totalLength_ = 0;
    uint16_t tag_ = 0;
};

inline size_t Header::calculateHeaderLength() const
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
inline bool Header::decode(const IBuffer& in)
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
    readWordFields(fields.getPos());
    fields.iSkip(wordFieldsLength);
    if (totalLength_ != fields.size() || fields.free() < calculateHeaderLength() - fixedLength)
        return false;
    if (flags_ & coFlag)
        fields.iRead(nsi_.co);
    if (flags_ & tagFlag)
        fields.iRead(tag_);
    in.iSkip(fields.used());
    return true;
}

inline bool Header::encode(OBuffer& out) const
{
    const size_t length = calculateHeaderLength();
    if (out.free() < length)
        return false;
    OBuffer fields(out.getPos(), length);
    fields.iWrite(nsi_.cp);
    fields.iWrite(nsi_.sp);
    writeWordFields(fields.getPos());
    fields.iSkip(wordFieldsLength);
    if (flags_ & coFlag)
        fields.iWrite(nsi_.co);
    if (flags_ & tagFlag)
        fields.iWrite(tag_);
    out.iSkip(length);
    return true;
}

// The four one-byte fields lie in the object in wire order, and the two
// 16-bit fields side by side: each group moves as one word, through the
// object's bytes. Moved field by field, the compiler merges the reads of
// encode into words that straddle the narrower writes of decode, and the
// processor stalls on each of them.
inline void Header::readWordFields(const uint8_t* wire)
{
    uint8_t* const object = reinterpret_cast<uint8_t*>(this);
    std::memcpy(object + offsetof(Header, type_), wire, 4);
    uint16_t words[2];
    std::memcpy(words, wire + 4, sizeof words);
    for (uint16_t& word : words)
        boost::endian::big_to_native_inplace(word);
    std::memcpy(object + offsetof(Header, sequence_), words, sizeof words);
}

inline void Header::writeWordFields(uint8_t* wire) const
{
    static_assert(std::is_trivially_copyable<Header>::value &&
                      offsetof(Header, flags_) == offsetof(Header, type_) + 3 &&
                      offsetof(Header, totalLength_) == offsetof(Header, sequence_) + 2,
                  "the grouped fields must be adjacent bytes of the object");
    const uint8_t* const object = reinterpret_cast<const uint8_t*>(this);
    std::memcpy(wire, object + offsetof(Header, type_), 4);
    uint16_t words[2];
    std::memcpy(words, object + offsetof(Header, sequence_), sizeof words);
    for (uint16_t& word : words)
        boost::endian::native_to_big_inplace(word);
    std::memcpy(wire + 4, words, sizeof words);
}

// The long one-line form used by packet logs, without a line end.
std::ostream& operator<<(std::ostream& os, const Header& header);

} // namespace zarvo
