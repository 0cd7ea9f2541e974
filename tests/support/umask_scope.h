// Sets the process's umask for one scope, so that a test knows which modes a
// new file would get without being asked for one.
#pragma once

#include <sys/stat.h>

namespace zarvo {

class UmaskScope
{
public:
    explicit UmaskScope(mode_t mask) : saved_(::umask(mask)) {}
    ~UmaskScope() { ::umask(saved_); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t saved_;
};

} // namespace zarvo
