/*
 * Keeps 32 flags as two words, one with the values and one marking which values count, plus a list
 * of codes. Setters change both words, lookups ask the mask first, and update merges another set
 * into this one.
 */
#include "comm/packet/peercapability.h"

#include <algorithm>

namespace zarvo {

namespace {

// The position is the capability index, so the order must follow the enumeration.
const char* const abbreviations[] = {" Dir", " Fb",  " -Cr", " UD",  " Udp", " Tag",
                                     " FrC", " Prx", " Asy", " FbU", " ClU", " Fp"};
const size_t namedCapabilities = sizeof abbreviations / sizeof abbreviations[0];

} // namespace

void PeerCapability::set(uint8_t type, uint32_t bits, uint32_t mask)
{
    type_ = type;
    bits_ = bits;
    mask_ = mask;
}

void PeerCapability::setCapability(Capability_t index, bool on)
{
    if (on)
        bits_ |= bitOf(index);
    else
        bits_ &= ~bitOf(index);
    mask_ |= bitOf(index);
}

void PeerCapability::unsetCapability(Capability_t index) { mask_ &= ~bitOf(index); }

bool PeerCapability::getCapability(uint32_t index, bool& value) const
{
    if ((mask_ & bitOf(index)) == 0)
        return false;
    value = (bits_ & bitOf(index)) != 0;
    return true;
}

bool PeerCapability::hasCapability(uint32_t index) const
{
    return (mask_ & bits_ & bitOf(index)) != 0;
}

void PeerCapability::addEncryptionCode(uint16_t code) { codes_.push_back(code); }

bool PeerCapability::hasEncryptionCode(uint16_t code) const
{
    return std::find(codes_.begin(), codes_.end(), code) != codes_.end();
}

void PeerCapability::update(const PeerCapability& other)
{
    // Where the other mask has a 1 its bit wins, elsewhere the own bit stays: bits 0011 updated
    // with bits 0100 under mask 0110 give 0101.
    bits_ = (bits_ & ~other.mask_) | (other.bits_ & other.mask_);
    mask_ |= other.mask_;
    for (uint16_t code : other.codes_) {
        if (!hasEncryptionCode(code))
            codes_.push_back(code);
    }
}

std::ostream& PeerCapability::print(std::ostream& os) const
{
    os << "(" << unsigned(type_) << ":0x" << std::hex << bits_ << "/0x" << mask_ << std::dec << ")";
    for (uint32_t index = 0; index < 32; ++index) {
        // An index that is defined but off prints nothing; one that is on from 12 up prints " ?".
        if (hasCapability(index))
            os << (index < namedCapabilities ? abbreviations[index] : " ?");
    }
    if (!codes_.empty()) {
        os << " Code:" << std::hex;
        for (uint16_t code : codes_)
            os << " 0x" << code;
        // The hex setting sticks to the stream, so decimal is restored for the caller's next
        // number.
        os << std::dec;
    }
    return os;
}

} // namespace zarvo
