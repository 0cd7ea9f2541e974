// The three-part session id of a connection: the client's, the device's and
// the controller's part. All zero by default.
#pragma once

#include <cstdint>
#include <ostream>

namespace zarvo {

struct NSI
{
    uint32_t cp = 0;
    uint32_t sp = 0;
    uint64_t co = 0;
};

inline bool operator==(const NSI& a, const NSI& b)
{
    return a.cp == b.cp && a.sp == b.sp && a.co == b.co;
}

inline bool operator!=(const NSI& a, const NSI& b) { return !(a == b); }

// Prints "(cp.sp.co)" in decimal.
std::ostream& operator<<(std::ostream& os, const NSI& nsi);

} // namespace zarvo
