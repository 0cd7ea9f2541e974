/*
 * Turns an automata's id into readable text for logs and into a hash that depends on the order of
 * its three parts.
 */
#include "framework/automataid.h"

#include <sstream>

namespace {

void writeKind(std::ostream& os, uint32_t a)
{
    if (a >= 0x20 && a <= 0x7E) {
        os << static_cast<char>(a);
        return;
    }
    // Back to decimal, as asString writes b and c to the same stream: 31, 4 and 10 give
    // "0x1f:4:10".
    os << "0x" << std::hex << a << std::dec;
}

uint64_t combine(uint64_t seed, uint32_t value)
{
    return seed ^ (static_cast<uint64_t>(value) + 0x9e3779b9ULL + (seed << 6) + (seed >> 2));
}

} // namespace

std::string AutomataId::asString() const
{
    std::ostringstream os;
    writeKind(os, a_);
    os << ':' << b_ << ':' << c_;
    return os.str();
}

uint64_t AutomataId::hashValue() const { return combine(combine(combine(0, a_), b_), c_); }

std::ostream& operator<<(std::ostream& os, const AutomataId& id)
{
    return os << "AutomataId(" << id.asString() << ")";
}
