/*
 * Prints a session id in decimal and leaves the stream decimal.
 */
#include "comm/packet/nsi.h"

namespace zarvo {

std::ostream& operator<<(std::ostream& os, const NSI& nsi)
{
    return os << std::dec << "(" << nsi.cp << "." << nsi.sp << "." << nsi.co << ")";
}

} // namespace zarvo
