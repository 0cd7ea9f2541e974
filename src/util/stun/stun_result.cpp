#include "util/stun/stun_result.h"

namespace zarvo {
namespace stun {

namespace {

template <size_t N>
std::ostream& printName(std::ostream& os, const char* const (&names)[N], int value)
{
    if (value >= 1 && static_cast<size_t>(value) <= N)
        return os << names[value - 1];
    return os << value;
}

} // namespace

std::ostream& operator<<(std::ostream& os, StunMappingType type)
{
    static const char* const names[] = {"BLOCKED",     "NO_NAT",           "NAT",
                                        "INDEPENDENT", "ADDRESS_DEPENDENT", "PORT_DEPENDENT"};
    return printName(os, names, static_cast<int>(type));
}

std::ostream& operator<<(std::ostream& os, StunFilteringType type)
{
    static const char* const names[] = {"PENDING", "INDEPENDENT", "ADDRESS_DEPENDENT",
                                        "PORT_DEPENDENT"};
    return printName(os, names, static_cast<int>(type));
}

std::ostream& operator<<(std::ostream& os, Nat64Type type)
{
    static const char* const names[] = {"NOT_PRESENT", "UNPREDICTABLE", "PREDICTABLE"};
    return printName(os, names, static_cast<int>(type));
}

} // namespace stun
} // namespace zarvo
