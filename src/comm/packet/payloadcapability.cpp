/*
 * Carries a peer's capability type, bits and mask, followed by an optional counted list of
 * encryption codes. setCapability copies a set and recomputes the length, which must match what
 * encode later writes. The receiving constructor reads the same layout and reaches DECODED only if
 * the list agrees with its count.
 */
#include "comm/packet/payloadcapability.h"

#include "base/log.h"
#include "comm/packet/decode_log_scope.h"

ZARVO_LOG_MODULE(PROTOCOL);

namespace zarvo {

PayloadCapability::PayloadCapability()
    : Payload(CAPABILITY, optionalFlag, lengthFor(PeerCapability()), ENCODABLE)
{
}

PayloadCapability::PayloadCapability(const IBuffer& body)
{
    uint8_t type = 0;
    uint32_t bits = 0;
    uint32_t mask = 0;
    if (!(body.read(type) && body.read(bits) && body.read(mask))) {
        ZLOG_DECODE_AT(LogMask::user1) << "Can't read capabilities";
        return;
    }
    // For a type other than 0 the type and bits are kept as received, but the mask is cleared.
    if (type != 0) {
        mask = 0;
        ZLOG_DECODE_WARN << "Unknown capability flags: " << unsigned(type) << ":0x" << std::hex << bits
                  << "/0x" << mask;
    }
    capabilities_.set(type, bits, mask);
    uint16_t count = 0;
    if (body.read(count)) {
        uint16_t code = 0;
        // Codes are read until the body runs out, and count must then be exactly 0. A count of 3
        // with two codes ends at 1; a count of 1 with two codes wraps to 65535. Both are refused.
        while (body.read(code)) {
            capabilities_.addEncryptionCode(code);
            --count;
        }
        if (count != 0) {
            ZLOG_DECODE_ERROR << "Illegal encryption capability encoding";
            return;
        }
    }
    if (body.free() != 0)
        ZLOG_DECODE_WARN << "Unexpected bytes after encryption codes";
    state_ = DECODED;
}

size_t PayloadCapability::lengthFor(const PeerCapability& capabilities)
{
    // The 9 bytes are type (1), bits (4) and mask (4). Three codes add 2 for the count and 6 for
    // themselves; without codes the count is left out too.
    const size_t codeCount = capabilities.encryptionCodes().size();
    const size_t withoutCodes = headLength + 9;
    return codeCount == 0 ? withoutCodes : withoutCodes + 2 + 2 * codeCount;
}

void PayloadCapability::setCapability(const PeerCapability& capabilities)
{
    capabilities_ = capabilities;
    setLength(lengthFor(capabilities_));
}

bool PayloadCapability::encode(OBuffer& out) const
{
    const uint8_t* start = out.getPos();
    if (!(encodeHeader(out) && out.write(capabilities_.type()) &&
          out.write(capabilities_.bits()) && out.write(capabilities_.mask())))
        return rollBack(out, start);
    const std::vector<uint16_t>& codes = capabilities_.encryptionCodes();
    // No count of 0 is written, in step with lengthFor.
    if (codes.empty())
        return true;
    if (!out.write(static_cast<uint16_t>(codes.size())))
        return rollBack(out, start);
    for (uint16_t code : codes) {
        if (!out.write(code))
            return rollBack(out, start);
    }
    return true;
}

bool PayloadCapability::getCapabilities(PeerCapability& capabilities) const
{
    capabilities = capabilities_;
    return true;
}

std::ostream& PayloadCapability::print(std::ostream& os) const
{
    printHeader(os, "CAPABILITY");
    os << "Capabilities : ";
    return capabilities_.print(os) << "\n";
}

} // namespace zarvo
