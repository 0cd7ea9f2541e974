/*
 * Writes a program's role and version as text for streams, with the role as a short code where one
 * is known.
 */
#include "util/program_version.h"

namespace zarvo {

std::string ProgramVersion::objectAsString() const
{
    switch (role_) {
    case CP: return "CP";
    case SP: return "SP";
    case CO: return "CO";
    case GW: return "GW";
    case UD: return "UD";
    }
    // Reached by values outside the enumerators, such as role 0 of the empty record, which gives
    // "0".
    return std::to_string(static_cast<uint32_t>(role_));
}

std::ostream& operator<<(std::ostream& os, const ProgramVersion& version)
{
    return os << version.objectAsString() << "-" << version.version();
}

} // namespace zarvo
