/*
 * Moves a program version to and from its wire form: fixed numbers followed by a free-length text
 * tail. The sending constructor computes the length from the same tail that encode writes, so a
 * tail of 4 characters gives headLength + 18.
 */
#include "comm/packet/payloadversion.h"

#include "base/log.h"
#include "comm/packet/decode_log_scope.h"

ZARVO_LOG_MODULE(PROTOCOL);

namespace zarvo {

namespace {
// Role (u16) and major, minor, patch (u32 each).
const size_t fixedBody = 14;
} // namespace

PayloadVersion::PayloadVersion(const ProgramVersion& version)
    : Payload(VERSION, optionalFlag,
              headLength + fixedBody + version.version().prereleaseAndBuildInfo().size(),
              ENCODABLE),
      version_(version)
{
}

// version_ needs some value before the body is read; this role 0 placeholder stays when decoding
// fails, and getVersion still returns true then.
PayloadVersion::PayloadVersion(const IBuffer& body)
    : version_(static_cast<ProgramVersion::version_t>(0))
{
    uint16_t role = 0;
    uint32_t major = 0, minor = 0, patch = 0;
    if (!(body.read(role) && body.read(major) && body.read(minor))) {
        ZLOG_DECODE_AT(LogMask::user1) << "Can't read Version";
        return;
    }
    std::string tail;
    // Ten bytes, for role, major and minor, are enough to decode. The tail is tried only after a
    // patch number, since it follows that field on the wire.
    if (body.read(patch))
        body.readRestAsString(tail);
    version_ = ProgramVersion(static_cast<ProgramVersion::version_t>(role),
                              Version(major, minor, patch, tail));
    state_ = DECODED;
}

bool PayloadVersion::encode(OBuffer& out) const
{
    const uint8_t* start = out.getPos();
    const Version& v = version_.version();
    if (encodeHeader(out) && out.write(static_cast<uint16_t>(version_.role())) &&
        out.write(v.getMajor()) && out.write(v.getMinor()) && out.write(v.getPatch()) &&
        out.write(v.prereleaseAndBuildInfo()))
        return true;
    return rollBack(out, start);
}

bool PayloadVersion::getVersion(ProgramVersion& version) const
{
    version = version_;
    return true;
}

std::ostream& PayloadVersion::print(std::ostream& os) const
{
    printHeader(os, "VERSION");
    return os << "Version      : " << version_ << "\n";
}

} // namespace zarvo
